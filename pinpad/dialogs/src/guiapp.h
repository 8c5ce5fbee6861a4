// Where the dialogs run. A host process may have no QApplication (pkcs11-tool loading the
// PKCS#11 module), may own one on another thread (the daemon, the key manager), or may
// have no X display at all. RunWithApplication handles all of them without ever aborting
// the host.
#pragma once

#include <cstdint>
#include <functional>

#include "resultcodes.h"

namespace kavra::dialogs {

// True when an X display can be opened (DISPLAY names a reachable server).
bool DisplayUsable();

// Runs `body` on the thread of the process's QApplication and returns its result:
// - the calling thread owns the QApplication: runs it directly;
// - no application exists: without a usable display returns 0xE011FFFF at once; otherwise
//   creates a QApplication for the call (installing the pinpad translation when
//   `installTranslation`), runs `body`, removes the translation and destroys the
//   application again;
// - another thread owns the application: hands `body` to that thread and waits for it;
//   when that thread does not take it up within a few seconds (its event loop is not
//   running), returns 0xE011FFFF and `body` never runs;
// - the application is not a widgets application: 0xE011FFFF.
// An exception from `body` reaches the caller (also from the other thread): the exported
// entry points turn it into their result.
//
// True while the calling code runs inside an application made for one call (it is
// destroyed when the call ends, so nothing may outlive the call).
bool RunningInOwnApplication();

uint32_t RunWithApplication(const std::function<uint32_t()>& body, bool installTranslation = true);

}  // namespace kavra::dialogs
