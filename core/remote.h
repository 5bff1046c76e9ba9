// Peer messages: the body format, the kinds the agent answers, and the
// limits of sending one. The App methods (requestPeer, peerSend, hMsg,
// processMsgs, dispatch, takeOutbox) are declared with the App.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {

// A message body as the receiver reads it: the text values of a JSON
// object, by key; anything else (not JSON, not an object) reads as no
// values, and a value that is not text is left out (it reads as empty).
using msgValues = std::unordered_map<std::string, std::string>;
msgValues decodeMsgBody(std::string_view body);

// The 34 kinds dispatch answers.
const std::vector<std::string>& messageKinds();

inline constexpr std::chrono::seconds peerRequestTimeout{40};
inline constexpr std::size_t peerReplyLimit = 32 << 20;
inline constexpr std::size_t peerMsgBodyLimit = 4 << 20;

}  // namespace kv
