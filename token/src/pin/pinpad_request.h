// The token library's requests to the pinpad daemon: the shared request builder of the
// pinpad client.
#pragma once

#include "kavra/pinpad_request.h"

namespace Kavra {

using CPinpadRequest = kavra::pinpad::Request;

// Sends a request with an optional device socket (-1: none) and returns its 32-bit result.
inline uint32_t SendPinpadRequest(int shareSocketFd, CPinpadRequest& request) { return request.Send(shareSocketFd); }

}  // namespace Kavra
