/*
 * Each call opens its own X connection and closes it before returning, so no state is kept between
 * calls.
 */
#include "capslock.h"

#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kavra::dialogs {

bool CapsLockOn() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return true;
    ::usleep(150 * 1000);
    unsigned int state = 0;
    const bool ok = XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success;
    XCloseDisplay(display);
    return ok ? (state & 1u) != 0 : true;
}

}  // namespace kavra::dialogs
