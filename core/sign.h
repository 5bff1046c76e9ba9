// Signatures, digests and sealing of the peer protocol, and the one table of
// fixed labels both computers put in front of every signed text and every
// derived key. Nothing else in the program spells a label out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

namespace labels {
// Route labels of signed texts.
inline constexpr std::string_view info = "info|";
inline constexpr std::string_view msg = "msg|";
inline constexpr std::string_view stream = "stream|";
inline constexpr std::string_view drop = "drop|";
inline constexpr std::string_view dragout = "dragout|";
inline constexpr std::string_view shell = "shell|";
inline constexpr std::string_view file = "file|";
// Kind labels: the picture and update routes are signed as messages of these kinds.
inline constexpr std::string_view clipImage = "clipimg";
inline constexpr std::string_view updateArtifact = "updateArtifact";
// Key derivations: SHA-256 of the label and the key text.
inline constexpr std::string_view credKey = "tesmora-cred-v1|";
inline constexpr std::string_view sealKey = "tesmora-seal-v1|";
inline constexpr std::string_view codeKey = "tesmora-code-v1|";
inline constexpr std::string_view pairKeyFor = "tesmora-pair-v1|";
// Long-lived links.
inline constexpr std::string_view shellLink = "pcshell";
inline constexpr std::string_view macWindowStream = "macwindowstream";
inline constexpr std::string_view macFrameSeal = sealKey;
inline constexpr std::string_view macFrame = "tesmora-frame-v1|";
inline constexpr std::string_view macInput = "tesmora-inpt-v1|";

struct entry {
  std::string_view name;
  std::string_view value;
};
// Every label but macFrameSeal (which is the seal label by design).
inline constexpr std::array<entry, 17> all{{
    {"info", info},
    {"msg", msg},
    {"stream", stream},
    {"drop", drop},
    {"dragout", dragout},
    {"shell", shell},
    {"file", file},
    {"clipImage", clipImage},
    {"updateArtifact", updateArtifact},
    {"credKey", credKey},
    {"sealKey", sealKey},
    {"codeKey", codeKey},
    {"pairKeyFor", pairKeyFor},
    {"shellLink", shellLink},
    {"macWindowStream", macWindowStream},
    {"macFrame", macFrame},
    {"macInput", macInput},
}};
}  // namespace labels

// HMAC-SHA-256 keyed with the bytes of the key text, lower-case hex.
std::string sign(std::string_view key, std::string_view text);
// SHA-256 as 64 lower-case hex digits.
std::string sha(std::string_view text);

// X-TQ-TS as the receiver reads it: a signed decimal 64-bit number; anything
// missing, malformed or out of range is 0 (and so never inside a window).
long long parseTS(std::string_view text);
// Whether ts lies within window seconds of now in either direction. The
// distance is computed without overflow for every pair of 64-bit values.
bool inWindow(long long ts, long long now, long long window, bool inclusive);

// A signature check of a route: time in the window, then the signature
// compared in constant time after a length check. An empty key never passes.
bool validSigned(std::string_view key, std::string_view tsText, std::string_view sig, std::string_view signedText,
                 long long now, long long window, bool inclusive);

// A route the paired Mac signs: its label, how far, in seconds either way,
// the signed time may lie from ours (the bound itself passes), and whether
// a request may come again (a read that then changes nothing).
struct signedRoute {
  std::string_view label;
  long long window = 0;
  bool repeatable = false;
};
namespace macRoutes {
inline constexpr signedRoute info{labels::info, 600, true};
inline constexpr signedRoute stream{labels::stream, 600};
inline constexpr signedRoute file{labels::file, 300};
inline constexpr signedRoute shell{labels::shell, 120};
inline constexpr signedRoute drop{labels::drop, 600};
inline constexpr signedRoute dragout{labels::dragout, 600};
}  // namespace macRoutes

inline constexpr long long msgWindow = 600;

// The message signature over label, kind, ts and the body's digest.
std::string msgSig(std::string_view key, std::string_view kind, std::string_view ts, std::string_view body);
// Time less than 600 s from now, and the signature matches.
bool validMsg(std::string_view key, std::string_view kind, std::string_view ts, std::string_view sig,
              std::string_view body, long long now);

// Single sealed fields: AES-256-GCM under SHA-256(seal label + key), nonce
// first, standard Base64. An empty text when the cipher fails.
std::string seal(std::string_view key, std::string_view text);
std::optional<std::string> unseal(std::string_view key, std::string_view text);
// seal() with a nonce taken from the text under a key only the two sides
// hold, so the PC can tell, from the value alone and with nothing kept, that
// it sealed it: a value it handed out that comes back as the Mac's is known
// for what it is. The same text gives the same value, which tells an
// onlooker only that two answers were alike.
std::string sealOwn(std::string_view key, std::string_view text);
// Whether text opens under key and was made by sealOwn.
bool sealedOwn(std::string_view key, std::string_view text);
// The same cipher and key over raw bytes, for bodies too big for Base64:
// nonce, ciphertext and tag as they are.
std::string sealBytes(std::string_view key, std::string_view bytes);
std::optional<std::string> unsealBytes(std::string_view key, std::string_view sealed);

// The 32-byte key of a Mac window stream's frames and input: SHA-256 of the
// frame seal label, the key text and the frame label.
std::string macFrameKey(std::string_view key);

// The sharing account's credentials sealed for the peer; empty when any part is empty.
std::string encryptCred(std::string_view pairKey, std::string_view user, std::string_view password);
struct sharedCred {
  std::string user, password;
};
std::optional<sharedCred> decryptCred(std::string_view pairKey, std::string_view text);

}  // namespace kv
