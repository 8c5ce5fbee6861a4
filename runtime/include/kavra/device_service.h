// Where the device service listens, and whether it does: lets a program tell "the device
// service is not running" apart from "no key is inserted". Also used for the other local
// services a program depends on.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kavra/settings.h"

namespace kavra {

// True when something accepts connections on the Unix socket at path. Sends nothing.
inline bool SocketListening(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The device service's control endpoint in the runtime directory.
inline std::string DeviceServicePath() { return RuntimePath(".CRV_ORBA_XJ.sock"); }

inline bool DeviceServiceRunning() { return SocketListening(DeviceServicePath()); }

// The message a program shows when the device service does not answer.
inline std::string DeviceServiceNotRunningText() {
    return "the device service is not running (nothing listens on " + DeviceServicePath() + ")";
}

}  // namespace kavra
