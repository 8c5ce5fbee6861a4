// Driving the daemon's windows on the X display like a user: find a process's visible
// windows, wait for a new one, type and click into it (xdotool).
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "kavra/test/keysim_fixture.h"

namespace daemontest {

// Empty when the daemon can run the real dialogs library here; else why not (no X
// display, the library not built, no xdotool to type with).
std::string RealDialogsProblem();

// The environment of a daemon with the real dialogs library: the fonts of the build, and
// the dialogs' timers at half their length. Polls and prompts stay short, while a
// confirmation's countdown (30 s) leaves a test on a loaded machine the time to look at
// the dialog and press the key's button.
std::vector<std::string> RealDialogsDaemonEnv();

// Tests of the daemon with the real dialogs library: a virtual key service of the test's
// own, then the daemon (RealDialogsDaemonEnv), with this process's
// installation directory at the same library, which processes that find the daemon busy
// load. Skipped where RealDialogsProblem() says why.
class RealDialogsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs between the start of the key service and that of the daemon.
    virtual void BeforeDaemon() {}

    std::unique_ptr<kavra::test::KeySim> sim;
    std::unique_ptr<DaemonProcess> daemon;
    std::set<std::string> seen;  // the daemon's windows already looked at
};

// Runs a shell command; its standard output.
std::string Run(const std::string& command);
// Visible windows of a process (their _NET_WM_PID).
std::set<std::string> WindowsOf(pid_t pid);
// Waits for a visible window of pid that is not in `seen`; empty on time-out.
std::string WaitNewWindow(pid_t pid, std::set<std::string>& seen, int timeoutMs = 40000);
bool WaitGone(const std::string& window, pid_t pid, int timeoutMs = 10000);
// Gives the window the input focus; false when it does not hold it then (it closed).
bool FocusWindow(const std::string& window);
// Real key events into the window: focus it, then type through XTest. Nothing is typed
// when the window cannot take the focus (false): the keys would reach another window.
bool TypeInto(const std::string& window, const std::string& text);
bool KeyInto(const std::string& window, const std::string& keys);
// Presses keys into a window of pid that they close, again while it stays open (a key
// that comes before the window is ready to take it is lost); whether it closed.
bool PressUntilGone(const std::string& window, pid_t pid, const std::string& keys, int attempts = 5);
// Types a PIN and Return into a PIN dialog of pid; while the dialog stays open (a key came
// before it could take it, and a PIN dialog takes no short PIN), clears the field and
// types again. Whether it closed.
bool EnterPinUntilGone(const std::string& window, pid_t pid, const std::string& pin, int attempts = 3);
// Clicks at (x, y) of the window, from its right edge when x is negative.
void ClickInto(const std::string& window, int x, int y);

}  // namespace daemontest
