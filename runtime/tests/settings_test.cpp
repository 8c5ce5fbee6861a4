/*
 * Tests the settings lookup and the per-user directory helpers against the real process
 * environment. EnvGuard and ScratchDir are scoped guards: each test sets or clears the variables
 * it needs, and the guards restore them and delete scratch directories on scope exit, so tests do
 * not affect each other. A setting is taken from the environment first, then from kavra.conf in
 * the install directory, and finally from a default. UserRuntimeDir picks one directory per user,
 * and PrepareDir creates or vets it.
 */
#include "kavra/settings.h"
#include "kavra/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

struct EnvGuard {
    std::string name;
    std::string old;
    bool had;
    // A null value unsets the variable. The earlier value, if any, is kept for the destructor.
    EnvGuard(const char* n, const char* v) : name(n) {
        const char* o = std::getenv(n);
        had = o != nullptr;
        if (had) old = o;
        if (v) setenv(n, v, 1); else unsetenv(n);
    }
    ~EnvGuard() { if (had) setenv(name.c_str(), old.c_str(), 1); else unsetenv(name.c_str()); }
};

TEST(Settings, DefaultsWhenUnset) {
    EnvGuard r(kavra::kRuntimeDirVar, nullptr), i(kavra::kInstallDirVar, nullptr);
    // With both variables unset the built-in defaults apply.
    EXPECT_EQ(kavra::RuntimeDir(), "/tmp");
    EXPECT_EQ(kavra::RuntimePath("Kavra_ORBA_XJ.log"), "/tmp/Kavra_ORBA_XJ.log");
    EXPECT_EQ(kavra::InstallDir(), "/opt/apps/com.crv.orba/files/bin/");
}

TEST(Settings, EnvironmentOverridesAndSlashesAreNormalised) {
    // A doubled trailing slash is collapsed and a missing one is added, so both joins produce a
    // single slash.
    EnvGuard r(kavra::kRuntimeDirVar, "/run/x//"), i(kavra::kInstallDirVar, "/opt/y");
    EXPECT_EQ(kavra::RuntimePath(".CRV_ORBA_XJ.sock"), "/run/x/.CRV_ORBA_XJ.sock");
    EXPECT_EQ(kavra::InstallPath("PNG/a.png"), "/opt/y/PNG/a.png");
}

TEST(Settings, TraceLevelIsANumberElseZero) {
    const struct {
        const char* value;
        unsigned level;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"5", 5}, {"9", 9}, {"abc", 0}, {"-3", 0}, {"4x", 0},
                 {"99999999999999999999", 1000}};
    for (const auto& c : cases) {
        // The install directory points nowhere, so no settings file can supply a level.
        EnvGuard level(kavra::kTraceLevelVar, c.value), install(kavra::kInstallDirVar, "/nonexistent-kavra/");
        EXPECT_EQ(kavra::TraceLevel(), c.level) << (c.value ? c.value : "(unset)");
    }
}

TEST(Settings, SettingFileIsReadAfterEnvironment) {
    // The pid in the name keeps concurrent test processes apart.
    auto dir = std::filesystem::temp_directory_path() / ("kavra-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "kavra.conf");
        // A '#' line is a comment, and entries are written as NAME=value.
        f << "# comment\nKAVRA_TEST_VALUE=from-file\n";
    }
    EnvGuard i(kavra::kInstallDirVar, dir.c_str());
    {
        EnvGuard v("KAVRA_TEST_VALUE", nullptr);
        // With the variable unset the file's value is used, and a key missing from both falls back
        // to the default.
        EXPECT_EQ(kavra::Setting("KAVRA_TEST_VALUE", "default"), "from-file");
        EXPECT_EQ(kavra::Setting("KAVRA_OTHER_VALUE", "default"), "default");
    }
    {
        EnvGuard v("KAVRA_TEST_VALUE", "from-env");
        // The environment wins over the file.
        EXPECT_EQ(kavra::Setting("KAVRA_TEST_VALUE", "default"), "from-env");
    }
    std::filesystem::remove_all(dir);
}


// A fresh directory of this process, removed at the end.
struct ScratchDir {
    std::filesystem::path path;
    // Any leftover with the same name is removed first. Mode 0700 makes the directory count as
    // private to this user.
    explicit ScratchDir(const char* tag) {
        path = std::filesystem::temp_directory_path() /
               ("kavra-userdir-" + std::string(tag) + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Our own files go to one directory per user: the chosen runtime directory, else the
// session's runtime directory when it is private to this user, else /tmp/kavra-<uid>.
TEST(UserDirs, ChosenThenSessionThenPerUserFallback) {
    ScratchDir chosen("chosen"), session("session"), open("open");
    ::chmod(open.path.c_str(), 0755);
    const std::string fallback = "/tmp/kavra-" + std::to_string(::geteuid());
    const bool runUserExists = ::access(("/run/user/" + std::to_string(::geteuid())).c_str(), F_OK) == 0;
    const struct {
        const char* name;
        const char* runtime;
        std::string xdg;
        std::string want;
    } cases[] = {
        {"runtime directory named", chosen.path.c_str(), session.path.string(), chosen.path.string()},
        {"private session directory", nullptr, session.path.string() + "/", session.path.string()},
        {"session directory open to others", nullptr, open.path.string(), fallback},
        {"relative session directory", nullptr, "run/user", fallback},
        {"no session directory", nullptr, "", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.want == fallback && runUserExists) continue;  // /run/user/<uid> would be taken
        // An empty xdg string means XDG_RUNTIME_DIR is unset for that case.
        EnvGuard r(kavra::kRuntimeDirVar, c.runtime), x("XDG_RUNTIME_DIR", c.xdg.empty() ? nullptr : c.xdg.c_str());
        EXPECT_EQ(kavra::UserRuntimeDir(), c.want);
        EXPECT_EQ(kavra::UserRuntimePath("Keystead_ORBA_XJ"), c.want + "/Keystead_ORBA_XJ");
        // The device service's sockets stay where they always were.
        EXPECT_EQ(kavra::RuntimeDir(), c.runtime ? chosen.path.string() : "/tmp");
    }
}

TEST(UserDirs, PrepareMakesAPrivateDirectoryAndRefusesOneOfAnotherUser) {
    ScratchDir base("prepare");
    const std::string fresh = (base.path / "fresh").string();
    // An empty result means success, and any other result is the reason for refusal. A missing
    // directory is created with mode 0700.
    EXPECT_EQ(kavra::detail::PrepareDir(fresh, false), "");
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing one of this user, opened up: closed again.
    ::chmod(fresh.c_str(), 0755);
    EXPECT_EQ(kavra::detail::PrepareDir(fresh, false), "");
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file or a symbolic link in its place is never used.
    const std::string file = (base.path / "file").string();
    std::ofstream(file) << "x";
    EXPECT_NE(kavra::detail::PrepareDir(file, false).find("is not a directory"), std::string::npos);
    const std::string link = (base.path / "link").string();
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    // lstat shows a link, so it is refused even though it points at a good directory.
    EXPECT_NE(kavra::detail::PrepareDir(link, false).find("is not a directory"), std::string::npos);
    // A directory the user named is used as it is, mode and all.
    ::chmod(fresh.c_str(), 0755);
    // With the second argument true the directory is accepted without its mode being changed.
    EXPECT_EQ(kavra::detail::PrepareDir(fresh, true), "");
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Giving a directory to another owner with chown needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
    // Made by another user (here: nobody) before this user's first start: refused, named.
    const std::string squatted = (base.path / "squatted").string();
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    const std::string why = kavra::detail::PrepareDir(squatted, false);
    EXPECT_NE(why.find("belongs to"), std::string::npos) << why;
    // The refusal names the owning user id.
    EXPECT_NE(why.find("65534"), std::string::npos) << why;
}

}  // namespace
