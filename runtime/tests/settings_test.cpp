#include "kavra/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

struct EnvGuard {
    std::string name;
    std::string old;
    bool had;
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
    EXPECT_EQ(kavra::RuntimeDir(), "/tmp");
    EXPECT_EQ(kavra::RuntimePath("Kavra_ORBA_XJ.log"), "/tmp/Kavra_ORBA_XJ.log");
    EXPECT_EQ(kavra::InstallDir(), "/opt/apps/com.crv.orba/files/bin/");
}

TEST(Settings, EnvironmentOverridesAndSlashesAreNormalised) {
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
        EnvGuard level(kavra::kTraceLevelVar, c.value), install(kavra::kInstallDirVar, "/nonexistent-kavra/");
        EXPECT_EQ(kavra::TraceLevel(), c.level) << (c.value ? c.value : "(unset)");
    }
}

TEST(Settings, SettingFileIsReadAfterEnvironment) {
    auto dir = std::filesystem::temp_directory_path() / ("kavra-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "kavra.conf");
        f << "# comment\nKAVRA_TEST_VALUE=from-file\n";
    }
    EnvGuard i(kavra::kInstallDirVar, dir.c_str());
    {
        EnvGuard v("KAVRA_TEST_VALUE", nullptr);
        EXPECT_EQ(kavra::Setting("KAVRA_TEST_VALUE", "default"), "from-file");
        EXPECT_EQ(kavra::Setting("KAVRA_OTHER_VALUE", "default"), "default");
    }
    {
        EnvGuard v("KAVRA_TEST_VALUE", "from-env");
        EXPECT_EQ(kavra::Setting("KAVRA_TEST_VALUE", "default"), "from-env");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
