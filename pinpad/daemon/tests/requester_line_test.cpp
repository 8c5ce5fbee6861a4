// The line that names a client's program in the daemon's dialogs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

#include "requester_line.h"

namespace {

using namespace kavra::pinpad::daemon;

std::string OwnExecutableName() {
    // The kernel's short name of this process, on the first line of the file.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;  // at most 15 characters: a prefix of the executable's name
}

TEST(RequesterLine, NamesThisProcessByItsExecutable) {
    const std::string name = ProgramName(::getpid());
    ASSERT_FALSE(name.empty());
    // rfind at position 0 is a starts-with test, because the comm name may be a truncated prefix
    // of the full name.
    EXPECT_EQ(name.rfind(OwnExecutableName(), 0), 0u) << name;
    // A bare name, never a path.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(RequesterLine(::getpid()), "请求程序：" + name + " (进程 " + std::to_string(::getpid()) + ")");
}

TEST(RequesterLine, UnknownProcessesGiveNoLine) {
    EXPECT_EQ(RequesterLine(0), "");  // peer in another pid namespace
    EXPECT_EQ(RequesterLine(-1), "");
    // A process that has ended (reaped, so its id is free).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child without running the test framework's exit handlers or flushing
    // buffers inherited from the parent.
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(RequesterLine(child), "");
}

struct SanitizeCase {
    const char* what;
    std::string raw;
    std::string clean;
};

class SanitizeProgramNameTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeProgramNameTest, KeepsOnePlainLine) { EXPECT_EQ(SanitizeProgramName(GetParam().raw), GetParam().clean); }

// Each case maps a raw name to its cleaned form. Control bytes, NUL, direction overrides,
// zero-width marks, a BOM, invalid or overlong UTF-8 and four-byte characters are dropped;
// surrounding spaces are trimmed; the result is cut to 64 bytes. In "a\xFF\xC3(b\xE4\xB8", \xFF is
// invalid, \xC3 has no continuation byte and \xE4\xB8 is an incomplete sequence, leaving "a(b".
// The controls case gives length 15, which also takes the literal's terminating NUL, and that NUL
// is dropped too.
INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeProgramNameTest,
    ::testing::Values(
        SanitizeCase{"plain", "firefox-esr", "firefox-esr"},
        SanitizeCase{"Chinese", "网上银行", "网上银行"},
        SanitizeCase{"controls and newline", std::string("bank\n\r\t\x1b[31mx\x7f", 15), "bank[31mx"},
        SanitizeCase{"nul inside", std::string("ab\0cd", 5), "abcd"},
        SanitizeCase{"right-to-left override", "bank\xE2\x80\xAE" "exe.txt", "bankexe.txt"},
        SanitizeCase{"zero-width and bom", "a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", "abc"},
        SanitizeCase{"invalid UTF-8", "a\xFF\xC3(b\xE4\xB8", "a(b"},
        SanitizeCase{"overlong slash", "a\xC0\xAF" "b", "ab"},
        SanitizeCase{"emoji", "x\xF0\x9F\x98\x80y", "xy"},
        SanitizeCase{"spaces trimmed", "  name  ", "name"},
        SanitizeCase{"only controls", "\x01\x02", ""},
        SanitizeCase{"ascii cut at 64", std::string(100, 'a'), std::string(64, 'a')},
        // 22 three-byte characters are 66 bytes: 21 fit, never half of one.
        SanitizeCase{"cut at a character", [] {
                         // Each of these characters is 3 bytes: 21 make 63 bytes, and a 22nd would
                         // pass the 64-byte cap.
                         std::string s;
                         for (int i = 0; i < 22; ++i) s += "银";
                         return s;
                     }(),
                     [] {
                         std::string s;
                         for (int i = 0; i < 21; ++i) s += "银";
                         return s;
                     }()}),
    [](const ::testing::TestParamInfo<SanitizeCase>& p) {
        // Parameter names may hold only letters, digits and underscores, so every other character
        // becomes '_'.
        std::string n = p.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
