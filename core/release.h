// The program's releases as the maker's account service publishes them: the
// signed manifest of the stable release, and the plain GETs of the service
// (no client header, no token) that read it and download its files.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace kv {

// One file of a release: a bare file name, fetched as the service's "/dl/"
// plus that name, and its SHA-256 as 64 hexadecimal digits.
struct updateArtifact {
  std::string File;    // "file"
  std::string SHA256;  // "sha256"
  bool operator==(const updateArtifact&) const = default;
};

// {"version", "artifacts": {platform name: updateArtifact}}.
struct updateRelease {
  std::string Version;
  std::map<std::string, updateArtifact> Artifacts;
};

namespace releaseTexts {
inline constexpr const char* noRelease = "no release";
inline constexpr const char* unsigned_ = "The update manifest isn’t signed by Kelvara";
}  // namespace releaseTexts

// A URL path segment: every byte but the unreserved ones escaped.
std::string escapeSegment(std::string_view s);

// The key the maker signs manifests with (Ed25519, 32 bytes as hex), a
// setting of the build like the service's address.
#ifndef KELVARA_RELEASE_KEY
#define KELVARA_RELEASE_KEY "f2b5c2695faf2a5ad1dd3ef95469b525e134692b765054371c0407aa0f00ba75"
#endif
// The built-in key's 32 bytes.
std::string releasePublicKey();

// An updateRelease object; a wrong type or shape is an error.
result<updateRelease> parseUpdateRelease(std::string_view manifest);

// A plain GET of base + path on the account service: https verified against
// the system's trust store, plain http only to this computer. Redirects are
// followed, at most 10 and never from https to plain http. The reply's
// body is read whole (at most maxReply bytes) unless to has a body sink.
result<httpClientResponse> accountGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxReply,
                                      const httpReplySink& to = {});

// Where the manifest comes from and whose key must have signed it; empty
// fields mean accountAPI() and the built-in key.
struct releaseCheck {
  std::string base;
  std::string publicKey;  // 32 bytes
};

// GET "/v1/updates/stable": a 200 answer holding {"manifest", "sig"} (at most
// 256 KiB), "sig" the standard Base64 of an Ed25519 signature of the
// manifest's text. Errors: the request's own, "no release", the unsigned
// text, or the manifest's parse error.
result<updateRelease> serverRelease(const releaseCheck& c = {});

}  // namespace kv
