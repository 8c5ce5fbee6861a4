// Timer values of the dialogs, and the one setting through which tests shorten them.
//
// KAVRA_DIALOG_TIME_SCALE (read with kavra::Setting: environment, then kavra.conf) is a
// factor applied to every dialog timer: unset or "1" keeps the product's values (60 s
// countdown, 9 s and 10 s prompts, 500 ms polls, 1.5 s progress, 200 ms strength meter);
// "0.01" makes the 60 s countdown last 0.6 s. Values outside (0, 1] are ignored.
// Every dialog of this library takes its intervals through ScaledMs().
#pragma once

#include <cstdlib>
#include <string>

#include "kavra/settings.h"

namespace kavra::dialogs {

inline constexpr const char* kTimeScaleSetting = "KAVRA_DIALOG_TIME_SCALE";

inline constexpr int kPollIntervalMs = 500;        // key-button polls
inline constexpr int kCountdownTickMs = 1000;      // confirmation countdown, one second
inline constexpr int kCountdownSeconds = 60;
inline constexpr int kDownClientCloseMs = 9000;    // download prompt closes itself
inline constexpr int kOpenClientCloseMs = 10000;   // open-client prompt closes itself
inline constexpr int kProgressCloseMs = 1500;      // progress dialog of type 0

// The factor of KAVRA_DIALOG_TIME_SCALE, 1.0 when unset or not a number in (0, 1].
inline double TimeScale() {
    const std::string text = kavra::Setting(kTimeScaleSetting, "1");
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(v > 0.0) || v > 1.0) return 1.0;
    return v;
}

// `ms` scaled by TimeScale(), never below 1 ms.
inline int ScaledMs(int ms) {
    const double v = ms * TimeScale();
    return v < 1.0 ? 1 : static_cast<int>(v + 0.5);
}

}  // namespace kavra::dialogs
