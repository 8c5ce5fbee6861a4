// The programs as a user meets them first: --help and --version answered without a
// display, a key or a running service, and a missing device service named as such.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavra/test/keysim_fixture.h"
#include "kavra/version.h"

// Runs each program built here as a child process, with DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
// and KAVRA_RUNTIME_DIR removed from the environment and the runtime directory pointed at a fresh
// temporary one, and checks exactly what it prints on stdout and stderr and how it exits. The
// program list comes from KAVRA_PROGRAMS, and the enrol check is compiled only when the build
// defines both KAVRA_ENROL and KAVRA_TEST_MODULE. RunProgram is the only way the tests start a
// program, so every check sees the same stripped environment.
extern char** environ;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which comes once every writer has closed the pipe. An interrupted read
// is retried; any other error ends the text early with what was read so far.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Runs the program with no display in the environment and the runtime directory given.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& runtimeDir) {
    // True when the entry starts with one of the names; rfind at position 0 is a prefix test.
    auto dropped = [](const std::string& entry) {
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "KAVRA_RUNTIME_DIR=", "QT_QPA_PLATFORM="}) {
            if (entry.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!dropped(*e)) env.push_back(*e);
    }
    // Added after the filtering, so the child sees exactly one KAVRA_RUNTIME_DIR.
    env.push_back("KAVRA_RUNTIME_DIR=" + runtimeDir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvStrings = {program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // Both pipes close on exec, so the child keeps only the copies dup2 makes on descriptors 1 and
    // 2. When a pipe cannot be made, the default Outcome comes back with exitCode -1.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    o.out = ReadAll(out[0]);  // the outputs are small: stderr fits its pipe meanwhile
    o.err = ReadAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed child reports 128 plus its signal, as a shell would: a SIGSEGV gives 139.
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

struct Program {
    std::string name;
    std::string path;
};

// The programs of this build ("name=path|..." from the build system).
std::vector<Program> Programs() {
    std::vector<Program> list;
    const std::string all = KAVRA_PROGRAMS;
    // An entry is taken only when a '|' follows it, so every entry, the last one included, must
    // end in '|'. Entries without '=' are skipped.
    for (size_t start = 0, end; (end = all.find('|', start)) != std::string::npos; start = end + 1) {
        const std::string entry = all.substr(start, end - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) list.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
    }
    return list;
}

TEST(Programs, AnswerHelpAndVersionWithoutDisplayKeyOrService) {
    kavra::test::TempDir runtime;  // no service listens here
    const std::vector<Program> programs = Programs();
    // Guards against an empty list, which would let the loop below pass without checking anything.
    ASSERT_FALSE(programs.empty());
    for (const Program& p : programs) {
        for (const char* help : {"--help", "-h"}) {
            const Outcome o = RunProgram(p.path, {help}, runtime.path());
            EXPECT_EQ(o.exitCode, 0) << p.name << " " << help << "\n" << o.err;
            // The help must start with "usage: " and the program's own name, and must name both
            // options on their own indented lines.
            EXPECT_EQ(o.out.rfind("usage: " + p.name, 0), 0u) << p.name << "\n" << o.out;
            EXPECT_NE(o.out.find("\n  -h, --help "), std::string::npos) << p.name;
            EXPECT_NE(o.out.find("\n  --version "), std::string::npos) << p.name;
            EXPECT_EQ(o.out.back(), '\n') << p.name;
        }
        const Outcome v = RunProgram(p.path, {"--version"}, runtime.path());
        EXPECT_EQ(v.exitCode, 0) << p.name << "\n" << v.err;
        // The whole version output must be exactly the name, one space, the build's version and a
        // newline.
        EXPECT_EQ(v.out, p.name + " " + kavra::kVersion + "\n") << p.name;
    }
}

#if defined(KAVRA_ENROL) && defined(KAVRA_TEST_MODULE)
// kavra-enrol names a device service that is not running, and where it looked, and fails;
// with the service running and no key it says that no key is inserted.
TEST(Programs, EnrolTellsAMissingServiceFromAMissingKey) {
    kavra::test::TempDir runtime;
    // The socket path the error message must name: the temporary runtime directory, where nothing
    // listens.
    const std::string socket = runtime.path() + "/.CRV_ORBA_XJ.sock";
    const std::vector<std::vector<std::string>> verbs = {
        {"list"}, {"enrol"}, {"cert", "--id", "01", "--out", runtime.path() + "/c.pem"}};
    for (const auto& verb : verbs) {
        std::vector<std::string> args = {"--module", KAVRA_TEST_MODULE};
        args.insert(args.end(), verb.begin(), verb.end());
        const Outcome o = RunProgram(KAVRA_ENROL, args, runtime.path());
        EXPECT_NE(o.exitCode, 0) << verb[0];
        EXPECT_NE(o.err.find("the device service is not running"), std::string::npos) << verb[0] << "\n" << o.err;
        EXPECT_NE(o.err.find(socket), std::string::npos) << verb[0] << "\n" << o.err;
        // Without a service, the program must not mistake the missing connection for a missing
        // key.
        EXPECT_EQ(o.err.find("no key is inserted"), std::string::npos) << verb[0];
    }

    // With the simulated key service running in its own runtime directory, listing succeeds and
    // reports no key, while asking for a certificate fails with that reason.
    kavra::test::KeySim sim;
    const Outcome list = RunProgram(KAVRA_ENROL, {"--module", KAVRA_TEST_MODULE, "list"}, sim.runtimeDir());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "No key is inserted.\n");
    const Outcome cert = RunProgram(KAVRA_ENROL,
                             {"--module", KAVRA_TEST_MODULE, "cert", "--id", "01", "--out", sim.runtimeDir() + "/c.pem"},
                             sim.runtimeDir());
    EXPECT_NE(cert.exitCode, 0);
    EXPECT_NE(cert.err.find("no key is inserted"), std::string::npos) << cert.err;
}
#endif

}  // namespace
