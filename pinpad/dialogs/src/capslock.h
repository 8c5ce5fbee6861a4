// The Caps Lock state of the X server's core keyboard.
#pragma once

namespace kavra::dialogs {

// Opens the display named by DISPLAY, waits 150 ms (so a Caps Lock press just made has
// reached the server's indicator), and reads the indicator state: bit 0 is Caps Lock.
// When the display or the state cannot be read the answer is "on".
bool CapsLockOn();

}  // namespace kavra::dialogs
