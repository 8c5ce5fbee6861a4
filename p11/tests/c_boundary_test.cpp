// Runs the plain C caller (c_boundary.c) against the module and the token library with a
// virtual key of its own: absurd lengths and null pointers must come back as result
// codes, never as an exception that ends the calling program.
#include <gtest/gtest.h>
#include <kavra/test/keysim_fixture.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the program; returns its exit status (128 + signal when a signal ended it) and
// its output.
int RunProgram(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) *output += buffer;
    const int status = pclose(pipe);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CBoundary, AbsurdLengthsAndNullPointersGiveResultCodes) {
    kavra::test::KeySim sim;
    const uint32_t slot = sim.createAndInsert();
    // A request the allocator cannot meet throws std::bad_alloc in production; under the
    // address sanitizer it would end the program instead, so the child is told to behave
    // as production does.
    std::string asan = "allocator_may_return_null=1";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    std::string output;
    const int status = RunProgram("ASAN_OPTIONS='" + asan + "' '" + KAVRA_C_BOUNDARY_PATH + "' '" +
                               KAVRA_P11_MODULE_PATH + "' " + std::to_string(slot) + " 271828 2>&1",
                           &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("0 failure(s)")) << output;
}

}  // namespace
