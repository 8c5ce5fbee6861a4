#include "capslock.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <QThread>

namespace kavra::dialogs {

bool CapsLockOn() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return true;
    QThread::msleep(150);
    unsigned int state = 0;
    const bool ok = XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success;
    XCloseDisplay(display);
    return ok ? (state & 1u) != 0 : true;
}

}  // namespace kavra::dialogs
