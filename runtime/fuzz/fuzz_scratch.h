// A private scratch directory for a fuzz target's files and sockets, made once per
// process. It lies on a memory file system when there is one (/dev/shm): a target that
// writes and syncs a file for every input would otherwise wait for the disk. The
// directories go when the process exits normally, so repeated runs do not fill the memory
// file system; a crash leaves its directory behind to be looked at.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavra::fuzz {

inline std::vector<std::string>& ScratchDirs() {
    static auto* dirs = new std::vector<std::string>;  // outlives every static destructor
    return *dirs;
}

inline std::string MakeScratchDir() {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/kavra-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    if (ScratchDirs().empty()) {
        std::atexit([] {
            for (const std::string& dir : ScratchDirs()) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
    }
    ScratchDirs().push_back(tmpl);
    return tmpl;
}

}  // namespace kavra::fuzz
