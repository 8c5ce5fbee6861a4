#include "pin/pinpad_request.h"

#include "kavra/token_types.h"

#if __has_include("kavra/pinpad_client.h")
#include "kavra/pinpad_client.h"
#define KAVRA_HAVE_PINPAD_CLIENT 1
#endif

namespace Kavra {

uint32_t SendPinpadRequest(int shareSocketFd, CPinpadRequest& request) {
#ifdef KAVRA_HAVE_PINPAD_CLIENT
    return sendToAndRecvFromPinpadDaemon(shareSocketFd, request.data(), CPinpadRequest::kSize);
#else
    (void)shareSocketFd;
    (void)request;
    return static_cast<uint32_t>(KAVRA_ERR_GENERAL);
#endif
}

}  // namespace Kavra
