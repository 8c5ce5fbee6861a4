// Helpers the service's endpoints share: service error replies, one-write replies and the
// idle time-out of a connection.
#pragma once

#include <cstdint>
#include <string>

#include "card.h"

namespace kavra::keysim::service {

// "<what>: <strerror(errno)>"
std::string Errno(const std::string& what);

// The 6-byte service error reply: code(4, big-endian) FF FF.
Bytes ErrorReply(uint32_t code);

// One write per reply: the client takes the reply from a single read. False on failure.
bool SendReply(int fd, const Bytes& reply);

// The idle time-out of a connection: a client that stops reading its replies is dropped
// after it, and with `receive` so is one that sends nothing.
void SetIdleTimeout(int fd, int idleMs, bool receive = true);

}  // namespace kavra::keysim::service
