// The per-program form of KAVRA_PROTECTED_AUTH_PATH, on the parser alone.
#include <gtest/gtest.h>

#include "auth_path.h"

namespace kavra::p11 {
namespace {

// "1", "yes" and an empty setting turn the path on; "0" turns it off even with surrounding spaces.
// The "except:" list is split on commas, items are trimmed, empty items are skipped and only whole
// names match. An empty list matches nothing. The prefix is case-sensitive, so "EXCEPT:" falls
// back to on for everyone.
TEST(ProtectedPathFor, ChoosesPerProgram) {
    const std::vector<std::string> chromium{"chromium"};
    const std::vector<std::string> firefox{"firefox-esr"};
    const std::vector<std::string> wrapper{"python3", "chromium"};  // exe, started name
    const struct {
        const char* setting;
        const std::vector<std::string>& names;
        bool expected;
    } cases[] = {
        {"1", chromium, true},
        {"0", firefox, false},
        {" 0 ", firefox, false},
        {"yes", firefox, true},
        {"", chromium, true},
        {kDefaultProtectedAuthPath, chromium, false},
        {kDefaultProtectedAuthPath, firefox, true},
        {kDefaultProtectedAuthPath, wrapper, false},
        {"except:chromium", chromium, false},
        {"except: chrome , chromium ", chromium, false},
        {"except:chromium,,", chromium, false},
        {"except:chrom", chromium, true},           // whole names only
        {"except:chromium-x", chromium, true},
        {"except:", chromium, true},
        {"except:,", chromium, true},
        {"EXCEPT:chromium", chromium, true},         // not the list form: on for everyone
        {"except:firefox-esr", chromium, true},
    };
    for (const auto& c : cases) {
        std::string names;
        // The names are joined only for the failure message.
        for (const auto& n : c.names) names += n + " ";
        EXPECT_EQ(c.expected, ProtectedPathFor(c.setting, c.names)) << "'" << c.setting << "' for " << names;
    }
}

TEST(ProgramNames, NameTheRunningProgram) {
    const auto& names = ProgramNames();
    ASSERT_FALSE(names.empty());
    // The first name is the running executable, so this passes only when the test binary is built
    // as p11_auth_path_test.
    EXPECT_EQ("p11_auth_path_test", names.front());
}

}  // namespace
}  // namespace kavra::p11
