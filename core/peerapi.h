// What the peer protocol adds to its records (core/wire.h): the outbox of
// messages waiting for the other computer's next poll, and errQueued.
// Light on purpose: headers of other subsystems include it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/wire.h"

namespace kv {

// The outbox: signed messages for the other computer, oldest first. Not
// locked: App.mu guards it like every App field.
inline constexpr std::size_t outboxLimit = 50;

// The most of a /v1/info answer either computer reads; queued messages
// reach the other side inside one.
inline constexpr std::size_t infoReplyLimit = 256 << 10;

// Drops the messages the receiver would refuse by now (600 s old or more),
// then files m. False when live messages fill the outbox.
bool fileOutbox(std::vector<peerMsg>& outbox, peerMsg m, long long now);

// What requestPeer returns when the message went into the outbox; callers
// that allow queueing treat it as sent.
const Error& errQueued();
bool isQueued(const Error& e);

}  // namespace kv
