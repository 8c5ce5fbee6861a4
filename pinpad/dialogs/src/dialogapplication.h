// Running a dialog call from a library that lives in someone else's process.
//
// The host may have no QApplication (pkcs11-tool loading the PKCS#11 module), or may call
// from a worker thread while its QApplication runs on another thread. RunDialogCall
// handles the three cases:
// - no QApplication: when a usable display exists (QT_QPA_PLATFORM unset or "xcb": an X
//   display must open; another platform plugin is taken as given), create one (argc 1),
//   call `setUp`, run `call`, call `tearDown`, destroy the application; no display ->
//   false, nothing shown;
// - a QApplication owned by this thread: run `call` directly;
// - a QApplication owned by another thread: post `call` to that thread and wait; when
//   the GUI thread does not start it within a few seconds (blocked, no event loop) the
//   call is withdrawn and the answer is false.
// Exceptions thrown by `call` are caught (answer false). Used by the confirmation calls
// and available to every entry point that has to show a dialog.
#pragma once

#include <functional>

namespace kavra::dialogs {

// True when `call` ran to its end.
bool RunDialogCall(const std::function<void()>& call, const std::function<void()>& setUp = {},
                   const std::function<void()>& tearDown = {});

// True when a QApplication could be created in this process (the display test above).
bool DisplayUsable();

}  // namespace kavra::dialogs
