// Every result code the dialogs library returns or looks at, in one place. The values are
// the token library's own (kavra/token_types.h) and those of the pinpad protocol
// (kavra/pinpad_types.h); only the dialogs' own answers (1 and 2 of the PIN and
// signature dialogs) are defined here.
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"
#include "kavra/token_types.h"

namespace kavra::dialogs {

inline constexpr uint32_t kGeneralFailure = static_cast<uint32_t>(KAVRA_ERR_GENERAL);
inline constexpr uint32_t kCancelled = static_cast<uint32_t>(KAVRA_ERR_USER_CANCEL);
inline constexpr uint32_t kTimedOut = static_cast<uint32_t>(KAVRA_ERR_CONFIRM_TIMEOUT);

// A refused PIN: the tries-left base plus the tries left; no tries left is the lock.
inline constexpr uint32_t kPinLocked = static_cast<uint32_t>(KAVRA_ERR_PIN_TRIES_BASE);
inline constexpr uint32_t kWrongPinFirst = kPinLocked + 1;   // one try left
inline constexpr uint32_t kWrongPinLast = kPinLocked + 14;   // fourteen tries left
inline constexpr bool IsWrongPin(uint32_t code) { return code >= kWrongPinFirst && code <= kWrongPinLast; }

// The key's own "wrong, n tries left" status words (63C1..63CF) during initialisation.
inline constexpr uint32_t kInitWrongFirst = static_cast<uint32_t>(KAVRA_ERR_SW_BASE) + 0x63C1u;
inline constexpr uint32_t kInitWrongLast = static_cast<uint32_t>(KAVRA_ERR_SW_BASE) + 0x63CFu;

// Key-button polls and confirmations.
inline constexpr uint32_t kWaitCode = kavra::pinpad::kResultPollNoButton;        // no button pressed yet
inline constexpr uint32_t kConfirmRejected = kavra::pinpad::kResultPollCancel;   // dialog closed / C pressed
inline constexpr uint32_t kConfirmTimedOut = kavra::pinpad::kResultPollTimeout;  // countdown reached 0
static_assert(kConfirmRejected == KAVRA_ERR_CONFIRM_F001 && kConfirmTimedOut == KAVRA_ERR_CONFIRM_F002);
static_assert(kGeneralFailure == kavra::pinpad::kResultGeneralFailure && kCancelled == kavra::pinpad::kResultCancelled);

// Answers of the dialogs themselves.
inline constexpr uint32_t kPinEntered = 1;            // PIN dialog: the PIN(s) were written
inline constexpr uint32_t kPinDialogCancelled = 2;    // PIN dialog: closed
inline constexpr uint32_t kSignatureRejected = 2;     // signature dialog closed

}  // namespace kavra::dialogs
