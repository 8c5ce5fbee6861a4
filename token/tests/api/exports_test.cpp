// The shared library exports the documented entry points and nothing of its insides.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kavra/token_api.h"

namespace {

// $KAVRA_BUILD_LIB, else the build tree's lib/ next to this program's bin/.
std::string LibraryPath() {
    // A set but empty KAVRA_BUILD_LIB counts as unset.
    if (const char* dir = std::getenv("KAVRA_BUILD_LIB"); dir && *dir) return std::string(dir) + "/libV8Token_ORBA_XJ.so";
    // /proc/self/exe resolves to this test program, so the library is looked up in lib/ beside the
    // program's bin/ directory.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "lib" / "libV8Token_ORBA_XJ.so").string();
}

TEST(Exports, DocumentedNamesOnly) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call.
    void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name : {"KavraT_ContextInit", "KavraT_GetFunctionList", "KavraT_GetSlotList",
                             "KavraT_GetDeviceInfo", "KavraT_WaitForEventEx", "KavraT_ReadObjectEx",
                             "KavraT_DeleteObject", "KavraT_GetDevName"})
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    // These names must stay hidden: an internal function and mangled C++ names from the Kavra
    // namespace.
    for (const char* name : {"KavraP_FindObjects", "_ZN5Kavra15CKavraSocketIns7ExecuteEPKhj",
                             "_ZN5Kavra16g_u32EventOffsetE", "_ZN5Kavra12g_TokenTraceE"})
        EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
    auto getList = reinterpret_cast<KAVRA_RV (*)(KAVRA_FUNCTION_LIST**)>(::dlsym(lib, "KavraT_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    KAVRA_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(getList(&list), 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version[3], 3);
    // The function table must point at the same exported function, not at a private copy.
    EXPECT_EQ(reinterpret_cast<void*>(list->KavraT_GetSlotList), ::dlsym(lib, "KavraT_GetSlotList"));
    ::dlclose(lib);
}

}  // namespace
