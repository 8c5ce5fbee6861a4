/*
 * Drives the windows of a process under test through the xdotool command line. Run executes a
 * shell command and collects what it prints; WindowsOf turns that output into the set of visible
 * window ids of a pid. WaitNewWindow and WaitGone poll that set every 50 ms until a deadline.
 * TypeInto, KeyInto and ClickInto focus or locate a window and then send input. A caller keeps one
 * seen set across WaitNewWindow calls, so each window is reported once.
 */
#include "x_driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace daemontest {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Only standard output is collected; if popen fails the result is empty.
std::string Run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

std::set<std::string> WindowsOf(pid_t pid) {
    std::set<std::string> ids;
    // Errors are discarded; each output line is one window id.
    std::istringstream in(Run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.insert(line);
    return ids;
}

// The returned id joins seen, so the next call waits for a different window; the result is "" on
// time-out.
std::string WaitNewWindow(pid_t pid, std::set<std::string>& seen, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        for (const auto& id : WindowsOf(pid))
            if (!seen.count(id)) {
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
        if (!WindowsOf(pid).count(window)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TypeInto(const std::string& window, const std::string& text) {
    Run("xdotool windowfocus --sync " + window + " 2>/dev/null");
    // The text is put inside single quotes in the shell command; empty text still focuses the
    // window but types nothing.
    if (!text.empty()) Run("xdotool type --delay 30 '" + text + "'");
}
void KeyInto(const std::string& window, const std::string& keys) {
    Run("xdotool windowfocus --sync " + window + " 2>/dev/null");
    Run("xdotool key --delay 30 " + keys);
}
void ClickInto(const std::string& window, int x, int y) {
    int width = 0;
    const std::string geo = Run("xdotool getwindowgeometry " + window);
    const auto at = geo.find("Geometry: ");
    // Reads the width from "Geometry: WxH"; atoi stops at the 'x'. If the line is missing, the
    // width stays 0.
    if (at != std::string::npos) width = std::atoi(geo.c_str() + at + 10);
    // A negative x counts from the right edge: -20 on a 400-wide window clicks at 380.
    if (x < 0) x += width;
    Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

}  // namespace daemontest
