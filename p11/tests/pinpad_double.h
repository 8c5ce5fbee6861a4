// Shared between the module's tests and their stand-in for the pinpad dialogs library
// (pinpad_double.cpp, built as libV8Pinpad_ORBA_XJ.so in a directory of its own).
//
// The stand-in shows nothing. Its PIN dialog takes what the "user" does from the
// environment variable below, one entry per dialog shown, separated by commas: a PIN is
// typed and confirmed, "cancel" (or an empty entry, or no entry left) closes the dialog.
// What it was asked and what it would have shown is counted in PinpadDoubleState, which a
// test reads by loading the same library file itself.
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

inline constexpr const char* kPinpadEntriesVar = "KAVRA_TEST_PINPAD_ENTRIES";
inline constexpr const char* kPinpadDoubleLibrary = "libV8Pinpad_ORBA_XJ.so";

struct PinpadDoubleState {
    int indicatorCalls = 0;
    int paramCalls = 0;
    uint32_t language = 0xFFFFFFFFu;
    tagPADPARAM request{};          // the record as the caller handed it over
    bool callbackGiven = false;
    int pinDialogs = 0;             // PIN dialogs shown
    int wrongPinPrompts = 0;        // "wrong PIN, n tries left" prompts
    uint32_t lastTriesShown = 0;    // the n of the last of them
    int lockedPrompts = 0;          // "PIN locked" prompts
    int successPrompts = 0;         // result dialogs after a verified PIN
    uint32_t lastCallbackResult = 0;
};

using PinpadDoubleStateFn = PinpadDoubleState* (*)();
