/*
 * Sends the request's fixed-size buffer to the pinpad daemon and returns the daemon's 32-bit
 * result.
 */
#include "pin/pinpad_request.h"

#include "kavra/pinpad_client.h"

namespace Kavra {

uint32_t SendPinpadRequest(int shareSocketFd, CPinpadRequest& request) {
    return sendToAndRecvFromPinpadDaemon(shareSocketFd, request.data(), CPinpadRequest::kSize);
}

}  // namespace Kavra
