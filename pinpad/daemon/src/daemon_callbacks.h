// Process-wide state of the daemon shared by its threads, and the two poll callbacks
// it hands to the dialogs library. Qt-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavra::pinpad::daemon {

// Requests handed to the GUI thread and not yet answered; the work number every new
// connection receives first.
std::atomic<int>& WorkCounter();

// Set by a wait-dialog request, cleared by the request that ends the long operation.
std::atomic<bool>& LongOperationFlag();

// How long one key-button poll waits for the device service's reply (milliseconds).
inline constexpr int kButtonPollReplyTimeoutMs = 5000;

}  // namespace kavra::pinpad::daemon

// One key-button poll (FD 00 00 00 00) over the passed device socket, with the status
// mapping of the client's X_ButtonCoordinate. A reply that does not come within
// kButtonPollReplyTimeoutMs counts as a failed exchange (0xA0120008), so a descriptor
// that never answers cannot hold the GUI thread.
extern "C" uint32_t X_ButtonCoordinate_V7_4_Series(unsigned int handle, unsigned char* buffer, unsigned int length);

// 1 when no long operation runs, 0 while one runs.
extern "C" uint32_t X_IsLongTimeProcessingEnd(unsigned int handle, unsigned char* buffer, unsigned int length);
