// An in-process stand-in for the device service's sockets. A target that links
// in_process_socket.cpp gets its own definition of the token library's ClientSocket (the
// library's static archive then leaves its own out): every connection the library opens
// to the service is answered by the handler set here, in the calling thread, without
// sockets or a server thread. Everything above the socket (sessions, exchanges, status
// words, change events) runs unchanged. Endpoints are told apart by their file name:
// slot 0 is the control endpoint, slot 1 the key.
#pragma once

#include <cstdint>
#include <functional>

#include "fake_device.h"

namespace kavra::fuzz {

// Sets the handler of every request (nullopt or an empty reply ends the connection) and
// the handler of every connection's end; either may be empty.
void SetInProcessHandler(Handler handler, std::function<void(uint64_t)> onClose = {});

}  // namespace kavra::fuzz
