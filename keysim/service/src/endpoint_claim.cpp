#include "endpoint_claim.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kavra/user_dirs.h"
#include "wire.h"

namespace kavra::keysim::service {

namespace {

constexpr unsigned long kListeningFlag = 0x00010000;  // __SO_ACCEPTCON

bool IsEndpointName(const std::string& name) {
    static const std::string prefix = ".CRV_ORBA_XJ", suffix = ".sock";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Endpoint {
    std::string path;
    uid_t owner = 0;
    bool live = false;
};

// Whether something listens on the socket file. Another user's socket (mode 0600) does
// not let us connect, so the kernel's list of listening sockets decides then.
bool Listens(const std::string& path, const std::optional<std::set<std::string>>& listening) {
    if (ConnectUnix(path)) return true;
    if (errno != EACCES && errno != EPERM) return false;  // refused: nobody listens
    return listening ? listening->count(path) != 0 : true;  // cannot tell: assume it is in use
}

}  // namespace

std::optional<std::set<std::string>> ListeningSocketPaths() {
    std::ifstream in("/proc/net/unix");
    if (!in) return std::nullopt;
    std::set<std::string> paths;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, proto, flags, type, state, inode, path;
        if (!(fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path)) continue;
        if (std::strtoul(flags.c_str(), nullptr, 16) & kListeningFlag) paths.insert(path);
    }
    return paths;
}

void ClaimEndpoints(const std::string& runtimeDir) {
    std::vector<Endpoint> found;
    if (DIR* d = ::opendir(runtimeDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (!IsEndpointName(e->d_name)) continue;
            const std::string path = runtimeDir + "/" + e->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            found.push_back({path, st.st_uid, false});
        }
        ::closedir(d);
    }
    if (found.empty()) return;
    // The control endpoint first: the file a message names is the one users know.
    std::stable_sort(found.begin(), found.end(), [&](const Endpoint& a, const Endpoint& b) {
        return a.path == ControlPath(runtimeDir) && b.path != ControlPath(runtimeDir);
    });
    const auto listening = ListeningSocketPaths();
    for (Endpoint& e : found) {
        e.live = Listens(e.path, listening);
        if (!e.live) continue;
        if (e.owner == ::geteuid()) throw std::runtime_error("a device service is already running in " + runtimeDir);
        throw std::runtime_error(
            e.path + " is served by a device service of " + kavra::DescribeUser(e.owner) +
            " (its virtual key service or the device service itself); the device service is one per machine, "
            "so this one does not start. Stop that one first, or serve in a directory of your own with "
            "--runtime-dir DIR and give the programs that use it KAVRA_RUNTIME_DIR=DIR");
    }
    for (const Endpoint& e : found) {
        if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) continue;
        const int err = errno;
        throw std::runtime_error(
            e.path + " is left over from a device service of " + kavra::DescribeUser(e.owner) +
            " that did not stop cleanly (nothing answers on it), and this user cannot remove it (" +
            std::strerror(err) + "). That user or root must remove it: rm -f " + runtimeDir +
            "/.CRV_ORBA_XJ*.sock; or serve in a directory of your own with --runtime-dir DIR");
    }
}

}  // namespace kavra::keysim::service
