// Helpers shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "arx/arx.h"

namespace kavra::test {

// Runs stmt and expects a CArxException carrying code.
#define EXPECT_ARX_THROW(stmt, code)                                              \
    do {                                                                          \
        bool thrown_ = false;                                                     \
        try {                                                                     \
            stmt;                                                                 \
        } catch (const ARX::CArxException& e_) {                                  \
            thrown_ = true;                                                       \
            EXPECT_EQ(static_cast<long>(e_), static_cast<long>(code)) << #stmt;   \
        }                                                                         \
        EXPECT_TRUE(thrown_) << #stmt << " did not throw";                        \
    } while (0)

// A private temporary directory set as KAVRA_RUNTIME_DIR for the test's lifetime.
class RuntimeDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable buffer. The
    // earlier KAVRA_RUNTIME_DIR value is remembered before it is overwritten, so the destructor
    // can put it back.
    RuntimeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "arx-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
        const char* old = std::getenv("KAVRA_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("KAVRA_RUNTIME_DIR", path_.c_str(), 1);
    }
    // The variable is restored as it was, or unset when it had no value before. The directory is
    // then removed with everything in it, and errors go into ec so the destructor never throws.
    ~RuntimeDir() {
        if (hadOld_) setenv("KAVRA_RUNTIME_DIR", old_.c_str(), 1);
        else unsetenv("KAVRA_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is barred, so exactly one object restores the variable and removes the directory.
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    const std::string& path() const { return path_; }
    // This only builds the path inside the directory; the file need not exist.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Points a category at a file of its own for the lifetime of the guard and restores it.
class CategoryRedirect {
public:
    // saved_ copies the category before SetFile and SetLevel change it. file_ owns the string
    // whose c_str() is handed to SetFile and lives as long as the guard.
    CategoryRedirect(ARX::CTraceCategory& cat, const std::string& file, std::uint32_t level)
        : cat_(cat), saved_(cat), file_(file) {
        cat_.SetFile(file_.c_str());
        cat_.SetLevel(level);
    }
    // Assigning the saved copy back undoes both the file and the level change.
    ~CategoryRedirect() { cat_ = saved_; }
    CategoryRedirect(const CategoryRedirect&) = delete;
    CategoryRedirect& operator=(const CategoryRedirect&) = delete;

private:
    ARX::CTraceCategory& cat_;
    ARX::CTraceCategory saved_;
    std::string file_;
};

}  // namespace kavra::test
