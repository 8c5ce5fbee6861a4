/*
 * Gets the real dialogs library running under a test daemon, then finds, focuses, types into and
 * clicks the daemon's windows by running xdotool through the shell. RealDialogsTest::SetUp is
 * skipped early when RealDialogsProblem reports a missing prerequisite. Otherwise it starts the
 * key service, then the BeforeDaemon hook, then the daemon, and records the windows already open.
 * The seen set it fills is what WaitNewWindow compares against, so each window is handed out once.
 */
#include "x_driver.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace daemontest {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::string RealDialogsProblem() {
    const std::string display = DisplayProblem();
    if (!display.empty()) return "the dialogs need an X display: " + display;
    // Checked in order: an X display, the library file readable in the build's dialogs directory,
    // and xdotool found through the shell's command -v.
    if (::access(KAVRA_REAL_DIALOGS_DIR "libV8Pinpad_ORBA_XJ.so", R_OK) != 0)
        return "the dialogs library is not built in " KAVRA_REAL_DIALOGS_DIR;
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) return "xdotool is not installed";
    return "";
}

std::vector<std::string> RealDialogsDaemonEnv() {
    return {"KAVRA_DIALOG_TIME_SCALE=0.5", "FONTCONFIG_FILE=" KAVRA_REAL_DIALOGS_DIR "fonts/fonts.conf"};
}

void RealDialogsTest::SetUp() {
    const std::string problem = RealDialogsProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    sim = std::make_unique<kavra::test::KeySim>();
    BeforeDaemon();
    // A fatal failure in BeforeDaemon leaves the daemon unstarted; TearDown still runs and copes
    // with a null daemon.
    if (HasFatalFailure()) return;
    ::setenv("KAVRA_INSTALL_DIR", KAVRA_REAL_DIALOGS_DIR, 1);
    daemon = std::make_unique<DaemonProcess>(KAVRA_REAL_DIALOGS_DIR, RealDialogsDaemonEnv());
    ASSERT_TRUE(daemon->waitReady()) << daemon->log();
    // Windows the daemon shows at start count as seen, so WaitNewWindow reports only later ones.
    for (const auto& id : WindowsOf(daemon->pid())) seen.insert(id);
}

void RealDialogsTest::TearDown() {
    // The daemon is stopped first, with SIGTERM and then SIGKILL, while the key service still
    // runs; the service goes with the fixture.
    daemon.reset();
    ::unsetenv("KAVRA_INSTALL_DIR");
}

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    // The command's exit status is ignored. An empty string comes back when popen fails or the
    // command prints nothing.
    return out;
}

std::set<std::string> WindowsOf(pid_t pid) {
    std::set<std::string> ids;
    // xdotool prints one window id per line. Its stderr is discarded, so a search with no match
    // yields an empty set.
    std::istringstream in(Run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.insert(line);
    return ids;
}

std::string WaitNewWindow(pid_t pid, std::set<std::string>& seen, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        for (const auto& id : WindowsOf(pid))
            if (!seen.count(id)) {
                // Marked as seen before returning, so a later call waits for yet another window.
                seen.insert(id);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));  // mapped and painted
                return id;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

bool WaitGone(const std::string& window, pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // True as soon as the window is no longer among the process's visible windows, whether it
        // was closed or unmapped.
        if (!WindowsOf(pid).count(window)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool FocusWindow(const std::string& window) {
    // Bounded: a window that closed meanwhile never takes the focus.
    Run("timeout 20 xdotool windowfocus --sync " + window + " 2>/dev/null");
    std::string focused = Run("xdotool getwindowfocus -f 2>/dev/null");
    while (!focused.empty() && std::isspace(static_cast<unsigned char>(focused.back()))) focused.pop_back();
    return focused == window;
}

bool TypeInto(const std::string& window, const std::string& text) {
    if (!FocusWindow(window)) return false;
    // The text is passed inside single quotes. Empty text only focuses the window.
    if (!text.empty()) Run("xdotool type --delay 30 '" + text + "'");
    return true;
}
bool KeyInto(const std::string& window, const std::string& keys) {
    if (!FocusWindow(window)) return false;
    Run("xdotool key --delay 30 " + keys);
    return true;
}
bool PressUntilGone(const std::string& window, pid_t pid, const std::string& keys, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        KeyInto(window, keys);
        // Each attempt waits up to 2 s for the window to close before pressing again.
        if (WaitGone(window, pid, 2000)) return true;
    }
    return false;
}
bool EnterPinUntilGone(const std::string& window, pid_t pid, const std::string& pin, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            std::string clear;
            // 16 BackSpace presses clear a field holding up to 16 characters before the PIN is
            // typed again.
            for (int k = 0; k < 16; ++k) clear += " BackSpace";
            KeyInto(window, clear);
        }
        TypeInto(window, pin);
        KeyInto(window, "Return");
        // The check of the PIN runs while the dialog is open: give it time before typing again.
        if (WaitGone(window, pid, 10000)) return true;
    }
    return false;
}
void ClickInto(const std::string& window, int x, int y) {
    int width = 0;
    const std::string geo = Run("xdotool getwindowgeometry " + window);
    const auto at = geo.find("Geometry: ");
    // atoi stops at the 'x' of "WIDTHxHEIGHT". A width of 400 with x = -30 clicks at 370. If no
    // geometry is found, the width stays 0 and a negative x is passed on unchanged.
    if (at != std::string::npos) width = std::atoi(geo.c_str() + at + 10);
    if (x < 0) x += width;
    Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

}  // namespace daemontest
