// A private scratch directory for a fuzz target's files and sockets, made once per
// process. It lies on a memory file system when there is one (/dev/shm): a target that
// writes and syncs a file for every input would otherwise wait for the disk.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavra::fuzz {

inline std::string MakeScratchDir() {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/kavra-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

}  // namespace kavra::fuzz
