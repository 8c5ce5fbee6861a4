// keystead_module_probe NAME: loads the PKCS#11 module as the key manager does and prints
// "rv=<result in hex> path=<file the loader opened>" (the path empty when nothing loaded).
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "p11inter.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keystead_module_probe NAME\n");
        return 2;
    }
    CP11Inter p11;
    const uint32_t rv = p11.Init(argv[1]);
    std::string path;
    Dl_info info{};
    if (rv == 0 && dladdr(reinterpret_cast<void*>(p11.functionList()->C_Initialize), &info) != 0) {
        path = std::filesystem::path(info.dli_fname).lexically_normal().string();
    }
    std::printf("rv=%x path=%s\n", rv, path.c_str());
    return 0;
}
