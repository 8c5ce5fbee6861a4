// The admin endpoint, the command-line program, persistence, fault injection and
// resistance to random input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "admin_protocol.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/test/raw_key_ops.h"
#include "wire.h"

namespace {

using kavra::test::KeySim;
using namespace kavra::test;
namespace admin = kavra::keysim::service::admin;
using kavra::keysim::service::Fd;

// These build the same names as ControlPath, AdminPath and KeyPath in wire.cpp, and the tests rely
// on the two matching.
std::string Control(const KeySim& sim) { return sim.runtimeDir() + "/.CRV_ORBA_XJ.sock"; }
std::string Admin(const KeySim& sim) { return sim.runtimeDir() + "/.CRV_ORBA_XJ.admin.sock"; }
std::string KeyEp(const KeySim& sim, uint32_t slot) {
    return sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock";
}
// A challenge asking for 8 bytes. A good answer is 10 bytes: the 8 bytes plus a two-byte status,
// which the size checks below expect.
const Bytes kChallenge = Hex("00 84 00 00 08");

// Sends one framed admin body and returns the reply body.
std::optional<Bytes> AdminRaw(const KeySim& sim, const Bytes& body) {
    // Each call uses a fresh admin connection. The result is nullopt if connecting or writing
    // fails, or if no reply arrives within 20000 ms.
    Raw a(Admin(sim));
    if (!a.connected() || !admin::WriteMessage(a.fd(), body)) return std::nullopt;
    Bytes reply;
    if (!admin::ReadMessage(a.fd(), reply, 20000)) return std::nullopt;
    return reply;
}

// ---- admin endpoint ----------------------------------------------------------------

TEST(AdminEndpoint, IsPrivateAndVersioned) {
    KeySim sim;
    struct stat st {};
    // The admin and control sockets must be open to their owner only, and the state directory must
    // be private to its owner.
    ASSERT_EQ(::stat(Admin(sim).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Control(sim).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(sim.stateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A well-formed hello gets a reply decoded as good, and its text carries the protocol line
    // that is checked below.
    auto ok = AdminRaw(sim, admin::EncodeRequest({"hello"}));
    ASSERT_TRUE(ok);
    bool good = false;
    std::string text;
    ASSERT_TRUE(admin::DecodeReply(*ok, good, text));
    EXPECT_TRUE(good);
    EXPECT_NE(text.find("kavra-keysim admin 1"), std::string::npos);

    // Each malformed body must still get a reply decoded as not good, whose text holds the reason.
    // Read against the reasons, the fourth byte is the version, the next two bytes an argument
    // count, then a 4-byte length before each argument. "argument past the end" claims 0x1000 =
    // 4096 bytes and sends one. "trailing bytes" claims one and sends two. "other version" is
    // refused for its version before its argument is looked at.
    struct Case {
        const char* name;
        Bytes body;
        const char* reason;
    } cases[] = {
        {"other version", Hex("4B 53 41 07 00 01 00 00 00 05") , "version 7"},
        {"no magic", Hex("00 00 00 00"), "not an admin request"},
        {"argument past the end", Hex("4B 53 41 01 00 01 00 00 10 00 41"), "truncated"},
        {"trailing bytes", Hex("4B 53 41 01 00 01 00 00 00 01 41 42"), "trailing"},
        {"no arguments", Hex("4B 53 41 01 00 00"), "argument count"},
    };
    // All cases share one service, so each bad request must leave the endpoint answering the next
    // one.
    for (const auto& c : cases) {
        auto r = AdminRaw(sim, c.body);
        ASSERT_TRUE(r) << c.name;
        ASSERT_TRUE(admin::DecodeReply(*r, good, text)) << c.name;
        EXPECT_FALSE(good) << c.name;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    }
    // A length prefix beyond the limit ends the connection.
    Raw a(Admin(sim));
    // Read big-endian, the prefix 7F FF FF FF is 2147483647 bytes. The service ends the connection
    // instead of answering.
    a.send(Hex("7F FF FF FF 4B 53 41 01"));
    EXPECT_TRUE(a.closedByPeer());
}

TEST(AdminEndpoint, RefusesAnotherUser) {
    // The uid switch in the child needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    KeySim sim;
    // Open the socket's mode so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(Admin(sim).c_str(), 0666), 0);
    ASSERT_EQ(::chmod(sim.runtimeDir().c_str(), 0755), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child switches to uid and gid 65534 before calling. Its exit code tells the parent
        // the outcome: 3 if the switch failed, 2 if Call threw, 1 for any reply other than the
        // refusal, and 0 for the expected refusal. _exit keeps the child from running exit
        // handlers inherited from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            admin::Result r = admin::Call(sim.runtimeDir(), {"list"});
            ::_exit(!r.ok && r.text == "permission denied" ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int st = 0;
    // The test passes only if the child exited normally with status 0.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// RunRaw is declared here because the shared-directory test below calls it before its definition
// in the command-line section.
std::pair<int, std::string> RunRaw(const std::vector<std::string>& args);

// ---- a directory shared by the users of the machine ----------------------------------

// The device service's sockets are one set per machine. In a sticky shared directory,
// another user's service (here root's) that holds them, or that left them behind, is
// named with its file and owner, and this user's service starts not and touches nothing.
TEST(SharedDirectory, AnotherUsersServiceAndItsLeftoversAreNamedAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // setpriv is what starts the service as another user.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    kavra::test::TempDir dir;
    // The directory is world-writable and sticky, like a shared directory, where each user may
    // remove only their own files.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string control = dir.path() + "/.CRV_ORBA_XJ.sock";
    // Root binds the control path itself and keeps it owner-only, so it looks like a service of
    // root's answering there.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(control.c_str(), 0600), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // kavra-keysim serve as nobody; its exit status and what it said.
    auto serveAsNobody = [&] {
        // Runs serve in the foreground as uid and gid 65534 with no supplementary groups, with
        // stderr merged into the captured text. It returns the exit status, or -1 if the program
        // did not exit normally, together with that text.
        const std::string cmd = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                kavra::test::KeySimBinary() + " --runtime-dir '" + dir.path() +
                                "' serve --foreground 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int st = ::pclose(p);
        return std::pair<int, std::string>{WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    };
    struct stat st {};
    {
        SCOPED_TRACE("a service of root answers there");
        auto [rc, out] = serveAsNobody();
        // The service is refused with exit 1. The message names the path plus its owner's name and
        // uid, and the socket file stays root's.
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find(control + " is served by a device service of root (uid 0)"), std::string::npos) << out;
        ASSERT_EQ(::lstat(control.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // Closing the listener does not unlink the bound path, so the file stays behind with nothing
    // listening on it.
    listener = Fd();  // root's service was killed: its socket file stays
    {
        SCOPED_TRACE("root's service left its socket");
        auto [rc, out] = serveAsNobody();
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find(control + " is left over from a device service of root (uid 0)"), std::string::npos) << out;
        // The refusal tells the user the command that removes the leftovers rather than removing
        // them itself.
        EXPECT_NE(out.find("rm -f " + dir.path() + "/.CRV_ORBA_XJ*.sock"), std::string::npos) << out;
        EXPECT_EQ(::lstat(control.c_str(), &st), 0) << "another user's file was removed";
    }
    // Its own user (here root) serves over its leftover; the refusals left nothing behind.
    auto [rc, out] = RunRaw({"--runtime-dir", dir.path(), "serve"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(RunRaw({"--runtime-dir", dir.path(), "stop"}).first, 0);
}

// ---- command-line program ----------------------------------------------------------

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    // This is a substring searched for in the merged output. An empty string is found in any
    // output, which the success cases that print nothing rely on.
    const char* message;   // expected in stderr (or stdout for success)
};

// Runs the program with the given arguments (no --runtime-dir added).
std::pair<int, std::string> RunRaw(const std::vector<std::string>& args) {
    std::string cmd = kavra::test::KeySimBinary();
    // Each argument is wrapped in single quotes for the shell. stderr is merged into the output so
    // a message is found wherever it was written.
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    // The status is -1 when the program did not exit normally, so it never equals an expected
    // code.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, ExitCodesAndMessages) {
    KeySim sim;
    const std::string dir = sim.runtimeDir();
    // A real key file and a text file that is not a database give the insert and create cases
    // something to refuse.
    const std::string key = sim.createKey({}, "a.db");
    kavra::test::TempDir empty;
    const std::string text = dir + "/text.db";
    { FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not a key file, certainly not a database", f); std::fclose(f); }

    // Order matters. The "insert" case puts the key in slot 1, which "insert twice" and the press,
    // auto, status and fault cases after it need, and "remove" comes last.
    const CliCase cases[] = {
        {"help", {"--help"}, 0, "usage: kavra-keysim"},
        {"help after a verb", {"insert", "--help"}, 0, "usage: kavra-keysim"},
        {"no verb", {"--runtime-dir", dir}, 2, "missing verb"},
        {"unknown verb", {"--runtime-dir", dir, "frobnicate"}, 2, "unknown verb"},
        {"no service", {"--runtime-dir", empty.path(), "list"}, 1, "no virtual key service running"},
        {"unknown slot", {"--runtime-dir", dir, "remove", "7"}, 1, "no key in slot 7"},
        {"bad slot", {"--runtime-dir", dir, "status", "x"}, 1, "bad slot number"},
        {"missing file", {"--runtime-dir", dir, "insert", dir + "/nope.db"}, 1, "No such file"},
        {"not a key file", {"insert", text, "--runtime-dir", dir}, 1, "not a virtual key file"},
        {"create over a file", {"key", "create", key}, 1, "exists"},
        {"bad model", {"key", "create", dir + "/m.db", "--model", "Q999"}, 2, "unknown model"},
        {"bad confirm", {"key", "create", dir + "/m.db", "--confirm", "maybe"}, 2, "--confirm"},
        {"bad memory", {"key", "create", dir + "/m.db", "--public-memory", "-5"}, 2, "bad memory size"},
        {"insert", {"insert", key, "--runtime-dir", dir}, 0, "1\n"},
        {"bad press", {"--runtime-dir", dir, "press", "1", "maybe"}, 1, "ok or cancel"},
        {"bad auto", {"--runtime-dir", dir, "auto", "1", "sometimes"}, 1, "ok, cancel or none"},
        {"bad fault", {"--runtime-dir", dir, "fault", "1", "explode"}, 1, "unknown fault kind"},
        {"insert twice", {"--runtime-dir", dir, "insert", key}, 1, "already inserted in slot 1"},
        {"list", {"--runtime-dir=" + dir, "list"}, 0, "a.db"},
        {"press", {"--runtime-dir", dir, "press", "1", "ok"}, 0, ""},
        {"auto", {"--runtime-dir", dir, "auto", "1", "cancel", "--delay-ms", "5"}, 0, ""},
        {"status", {"status", "1", "--runtime-dir", dir}, 0, "{"},
        {"fault", {"--runtime-dir", dir, "fault", "1", "status", "6A82", "--match", "0084"}, 0, ""},
        {"fault list", {"--runtime-dir", dir, "fault", "1", "list"}, 0, "status 6A82 --match 0084"},
        {"fault clear", {"--runtime-dir", dir, "fault", "1", "clear"}, 0, ""},
        {"remove", {"--runtime-dir", dir, "remove", "1"}, 0, ""},
    };
    for (const auto& c : cases) {
        auto [code, out] = RunRaw(c.args);
        EXPECT_EQ(code, c.exit) << c.name << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        // A failure must print exactly one line: the output starts with the program's prefix and
        // its only newline is the last byte.
        if (c.exit != 0) {
            // One clear line.
            EXPECT_EQ(out.find("kavra-keysim: "), 0u) << c.name << ": " << out;
            EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name << ": " << out;
        }
    }
}

TEST(Cli, ServeDetachesAndStopEndsIt) {
    kavra::test::TempDir dir;
    // A shared runtime directory keeps its mode; only the state directory is made private.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // serve has already returned 0 here, and the connection below is made at once.
    auto [code, out] = RunRaw({"serve", "--runtime-dir", dir.path()});
    ASSERT_EQ(code, 0) << out;
    struct stat dst {};
    ASSERT_EQ(::stat(dir.path().c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((dir.path() + "/keysim-state").c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 0777, 0700u);
    Raw c(dir.path() + "/.CRV_ORBA_XJ.sock");
    ASSERT_TRUE(c.connected());
    // A list request on a fresh service gets a zero-length list and status 90 00.
    EXPECT_EQ(c.call(Hex("00 00 02 FF FF")), Hex("00 00 00 90 00"));
    // A second service in the same place is refused.
    auto [code2, out2] = RunRaw({"serve", "--runtime-dir", dir.path()});
    EXPECT_EQ(code2, 1);
    EXPECT_NE(out2.find("already"), std::string::npos) << out2;
    auto [code3, out3] = RunRaw({"stop", "--runtime-dir", dir.path()});
    EXPECT_EQ(code3, 0) << out3;
    // stop must close open control connections and remove the control socket file.
    EXPECT_TRUE(c.closedByPeer());
    struct stat st {};
    EXPECT_NE(::stat((dir.path() + "/.CRV_ORBA_XJ.sock").c_str(), &st), 0);
}

TEST(Cli, SigtermStopsCleanly) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    Raw k(KeyEp(sim, slot));
    // The key answers before the signal, so this connection is being served, not queued.
    EXPECT_EQ(k.call(kChallenge)->size(), 10u);
    Raw waiter(Control(sim));
    // This wait request has now = 0 and offset 00 00 10 00 = 4096, which is far past a new
    // service's offsets, so the waiter stays blocked until the service stops.
    ASSERT_TRUE(waiter.send(Hex("04 00 09 00 00 00 00 00 00 00 10 00")));
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    // After SIGTERM the service exits with status 0.
    EXPECT_EQ(sim.waitExit(), 0);
    // Open connections are ended and the endpoints removed.
    EXPECT_TRUE(k.closedByPeer());
    EXPECT_TRUE(waiter.closedByPeer());
    for (const std::string& p : {Control(sim), Admin(sim), KeyEp(sim, slot)}) {
        struct stat st {};
        EXPECT_NE(::stat(p.c_str(), &st), 0) << p;
    }
}

// ---- persistence -------------------------------------------------------------------

Bytes Update(size_t off, uint32_t value) {
    // Builds a command that writes the 4-byte big-endian value at offset off of the selected file.
    // Update(8, 0x01020304) gives 00 D6 00 08 04 01 02 03 04.
    Bytes r = {0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), 0x04};
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(value >> s));
    return r;
}
// Selects A312, the file that the persistence tests write and read.
const Bytes kSelectA312 = Hex("00 A4 00 00 02 A3 12");

// Reads len bytes from offset 0 of A312 on a fresh connection and returns them without the status,
// or empty on a short reply. len has to fit the one-byte length field; 200 is the largest used.
Bytes ReadA312(const KeySim& sim, uint32_t slot, size_t len) {
    Raw k(KeyEp(sim, slot));
    EXPECT_EQ(k.call(kSelectA312), Hex("90 00"));
    Bytes req = {0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(len)};
    auto r = k.call(req);
    EXPECT_TRUE(r && r->size() == len + 2 && Sw(*r) == 0x9000);
    if (!r || r->size() != len + 2) return {};
    return Bytes(r->begin(), r->end() - 2);
}

TEST(Persistence, KeysAndTheirFilesSurviveARestart) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    uint32_t slot2 = sim.createAndInsert();
    // This key is removed before the restart, so the list after the restart must hold one slot
    // only.
    sim.remove(slot2);   // not inserted any more: stays out after the restart
    {
        Raw k(KeyEp(sim, slot));
        ASSERT_EQ(k.call(kSelectA312), Hex("90 00"));
        ASSERT_EQ(k.call(Update(8, 0x01020304)), Hex("90 00"));
    }
    // Opens a context and returns its starting offset: bytes 3 to 6 of the 9-byte reply read
    // big-endian, or 0 on a bad reply.
    auto offsetNow = [&] {
        Raw c(Control(sim));
        auto r = c.call(Hex("07 00 02 FF FF"));
        EXPECT_TRUE(r && r->size() == 9);
        return r && r->size() == 9 ? (uint32_t{(*r)[3]} << 24) | (uint32_t{(*r)[4]} << 16) | (uint32_t{(*r)[5]} << 8) | (*r)[6] : 0u;
    };
    const uint32_t before = offsetNow();
    sim.stop();
    sim.start();
    // Offsets go on above those clients of the previous service hold.
    EXPECT_GT(offsetNow(), before);
    Raw c(Control(sim));
    auto list = c.call(Hex("00 00 02 FF FF"));
    ASSERT_TRUE(list);
    // The list reply is 3 header bytes, one 4-byte slot and the 2-byte status, so only the first
    // key came back.
    EXPECT_EQ(list->size(), 3u + 4 + 2) << ToHex(*list);
    Bytes a312 = ReadA312(sim, slot, 12);
    // Offsets 0 to 7 stay zero, and the value written at offset 8 is read back after the restart.
    EXPECT_EQ(a312, Hex("00000000 00000000 01020304"));
}

TEST(Persistence, EveryAcknowledgedWriteSurvivesKill9) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    // Word w lives at A312 offset 4*w. Fifty words make 200 bytes, which one read below returns.
    constexpr size_t kWords = 50;   // A312 offsets 0..199
    std::vector<uint32_t> acked(kWords, 0);
    std::atomic<uint32_t> count{0};
    std::thread writer([&] {
        Raw k(KeyEp(sim, slot));
        if (k.call(kSelectA312) != Hex("90 00")) return;
        // Write i goes to word i % 50. Each word is rewritten every 50 writes, and acked[w] holds
        // the latest acknowledged i for that word.
        for (uint32_t i = 1;; ++i) {
            size_t w = i % kWords;
            auto r = k.call(Update(w * 4, i), 5000);
            if (!r || *r != Hex("90 00")) return;   // the service was killed
            acked[w] = i;
            count = i;
        }
    });
    while (count < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After the kill, the writer's next call fails, either on the closed connection or at its 5000
    // ms time-out, and the thread returns.
    sim.kill9();
    writer.join();
    ASSERT_GE(count.load(), 300u);
    sim.start();
    Bytes a312 = ReadA312(sim, slot, kWords * 4);
    ASSERT_EQ(a312.size(), kWords * 4);
    for (size_t w = 0; w < kWords; ++w) {
        uint32_t v = (uint32_t{a312[w * 4]} << 24) | (uint32_t{a312[w * 4 + 1]} << 16) |
                     (uint32_t{a312[w * 4 + 2]} << 8) | a312[w * 4 + 3];
        // The last acknowledged value, or the one in flight when the service died.
        EXPECT_TRUE(v == acked[w] || v == acked[w] + kWords) << "word " << w << ": " << v << " acked " << acked[w];
    }
}

// ---- faults --------------------------------------------------------------------------

TEST(Faults, StatusDelayDropAndRemove) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    // The rule lets the first matching command through (--after 1) and then acts once, on commands
    // starting 00 84 only.
    sim.fault(slot, {"status", "6A82", "--match", "0084", "--after", "1"});
    {
        Raw k(KeyEp(sim, slot));
        EXPECT_EQ(k.call(kChallenge)->size(), 10u);          // let through once
        EXPECT_EQ(k.call(kChallenge), Hex("6A 82"));          // then answered by the rule
        EXPECT_EQ(k.call(kChallenge)->size(), 10u);          // once only
        EXPECT_EQ(k.call(Hex("11 11 00"))->size(), 6u);      // other commands untouched
    }
    // Both delayed commands still get full answers. Once the rule is used up it is gone from the
    // fault list, which is checked below.
    sim.fault(slot, {"delay", "50", "--times", "2"});
    {
        Raw k(KeyEp(sim, slot));
        EXPECT_EQ(k.call(kChallenge)->size(), 10u);
        EXPECT_EQ(k.call(kChallenge)->size(), 10u);
    }
    EXPECT_EQ(sim.cli({"fault", std::to_string(slot), "list"}), "");
    // This rule matches the 11 11 service requests only, and the dropped request closes the
    // connection without a reply.
    sim.fault(slot, {"drop", "--match", "11 11"});
    {
        Raw k(KeyEp(sim, slot));
        EXPECT_EQ(k.call(kChallenge)->size(), 10u);
        ASSERT_TRUE(k.send(Hex("11 11 00")));
        EXPECT_TRUE(k.closedByPeer());
    }
    // --times 0 leaves this rule in force with no limit. The clear has to remove it, or the
    // challenges below would be answered 6F 00.
    sim.fault(slot, {"status", "6F00", "--times", "0"});
    sim.fault(slot, {"clear"});
    // Removal in the middle of an operation: two more commands, then the key is gone.
    sim.fault(slot, {"remove", "--after", "2"});
    Raw k(KeyEp(sim, slot));
    EXPECT_EQ(k.call(kChallenge)->size(), 10u);
    EXPECT_EQ(k.call(kChallenge)->size(), 10u);
    // Once the two allowed commands have passed, the key is removed. The connection stays open and
    // every request gets the removed-key error.
    EXPECT_EQ(k.call(kChallenge), Hex("80 10 00 2E FF FF"));
    EXPECT_EQ(k.call(kChallenge), Hex("80 10 00 2E FF FF"));
    Raw c(Control(sim));
    // The control list is empty again, and status for the slot fails with exit 1.
    EXPECT_EQ(c.call(Hex("00 00 02 FF FF")), Hex("00 00 00 90 00"));
    int code = 0;
    sim.cli({"status", std::to_string(slot)}, &code);
    EXPECT_EQ(code, 1);
}

// ---- random input --------------------------------------------------------------------

TEST(Robustness, RandomBytesOnEveryEndpoint) {
    // The 200 ms idle time-out lets the service close junk connections that stall mid-request
    // without holding up the later rounds.
    KeySim sim({"--idle-timeout-ms", "200"});
    uint32_t slot = sim.createAndInsert();
    // The fixed seed makes a failing round reproducible.
    std::mt19937 rng(20261213);
    const std::vector<std::string> endpoints = {Control(sim), KeyEp(sim, slot), Admin(sim)};
    for (int round = 0; round < 300; ++round) {
        const std::string& ep = endpoints[round % endpoints.size()];
        Raw r(ep);
        ASSERT_TRUE(r.connected()) << ep << " round " << round;
        // Each junk message is 1 to 40 bytes long, or 1 to 4000 bytes every tenth round.
        size_t len = 1 + rng() % (round % 10 == 0 ? 4000 : 40);
        Bytes junk(len);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        // Bias towards the real headers so that the deeper parsers are reached.
        if (round % 3 == 0 && len > 2) junk[0] = std::array<uint8_t, 6>{0x00, 0x04, 0x06, 0x07, 0x11, 0xE0}[rng() % 6];
        if (round % 3 == 1 && len > 3) { junk[0] = 0x00; junk[1] = 0x00; junk[2] = static_cast<uint8_t>(len - 3); }
        r.send(junk);
        // Any reply is read but not checked. A 300 ms wait every seventh round gives slower
        // answers time to arrive.
        r.reply(round % 7 == 0 ? 300 : 5);
    }
    // Still answering on every endpoint.
    Raw c(Control(sim));
    auto list = c.call(Hex("00 00 02 FF FF"));
    ASSERT_TRUE(list);
    EXPECT_EQ(Sw(*list), 0x9000);
    Raw k(KeyEp(sim, slot));
    auto ch = k.call(kChallenge);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->size(), 10u);
    // The command-line list output starts with the slot number followed by a tab.
    EXPECT_EQ(sim.cli({"list"}).substr(0, 2), std::to_string(slot) + "\t");
}

}  // namespace

// ---- buttons ---------------------------------------------------------------------------

namespace buttons {

// Confirmed signature of `text` with pair 1; returns the status of the last chunk.
uint16_t SendForConfirmation(Raw& k, const std::string& text) {
    // Sets up a signature with pair 1 that asks for confirmation, then sends the text to display
    // as one extended-length command. The function returns 0 when no reply came.
    Must(k, Hex("E0 22 41 E6 03 01 22 00"), "confirmed signature set-up");
    Bytes data(text.begin(), text.end());
    auto r = k.call(Extended(Hex("E0 C2 00 03"), data));
    return r ? Sw(*r) : 0;
}

uint16_t Poll(Raw& k) {
    // Polls the pending confirmation. As the checks below show, the answer is 90 01 while it
    // waits, 90 00 after OK and 90 0C after cancel.
    auto r = k.call(Hex("FD 00 00 00 00"));
    return r ? Sw(*r) : 0;
}

TEST(Buttons, PressAndAutomaticPolicyThroughTheAdminEndpoint) {
    KeySim sim;
    kavra::test::KeyOptions o;
    // This key asks for confirmation when it signs.
    o.confirm = "sign";
    uint32_t slot = sim.createAndInsert(o);
    Raw k(KeyEp(sim, slot));
    // Generating a pair needs the verified state; the restart test below shows the same command
    // refused with 69 82 without it.
    ASSERT_EQ(VerifyPin(k, "271828"), 0x9000);
    Must(k, Hex("E0 46 02 01 02 01 10"), "generate RSA-1024 pair 1");

    // Waits until OK is pressed through the admin endpoint; the display is readable there.
    EXPECT_EQ(SendForConfirmation(k, "Pay 1.00"), 0x9001);
    EXPECT_EQ(Poll(k), 0x9001);
    std::string status = sim.status(slot);
    // While the confirmation waits, the status JSON shows the displayed text and the pending flag.
    EXPECT_NE(status.find("\"displayText\":\"Pay 1.00\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"pendingConfirmation\":true"), std::string::npos) << status;
    sim.press(slot, true);
    EXPECT_EQ(Poll(k), 0x9000);
    auto sig = k.call(Hex("E0 2A EE 9A 00"));
    ASSERT_TRUE(sig);
    // The reply is a 128-byte RSA-1024 signature (1024 bits) plus the status.
    EXPECT_EQ(sig->size(), 128u + 2);
    EXPECT_EQ(Sw(*sig), 0x9000);

    // Cancel.
    EXPECT_EQ(SendForConfirmation(k, "Pay 2.00"), 0x9001);
    sim.press(slot, false);
    EXPECT_EQ(Poll(k), 0x900C);
    // After a cancel, fetching the signature is refused with 69 85.
    EXPECT_EQ(k.call(Hex("E0 2A EE 9A 00")), Hex("69 85"));

    // The automatic policy presses by itself.
    sim.setAuto(slot, "ok", 0);
    EXPECT_EQ(SendForConfirmation(k, "Pay 3.00"), 0x9001);
    EXPECT_EQ(Poll(k), 0x9000);
    EXPECT_EQ(Sw(*k.call(Hex("E0 2A EE 9A 00"))), 0x9000);

    // The client gives up: the pending confirmation is cancelled.
    sim.setAuto(slot, "none", 0);
    EXPECT_EQ(SendForConfirmation(k, "Pay 4.00"), 0x9001);
    // The FD request itself is answered 90 00, and status then shows the pending flag cleared.
    EXPECT_EQ(k.call(Hex("FD 09 1B 00 00")), Hex("90 00"));
    EXPECT_NE(sim.status(slot).find("\"pendingConfirmation\":false"), std::string::npos) << sim.status(slot);
}

// A restart ends the verified state (and so does a removal).
TEST(Buttons, RestartEndsTheVerifiedState) {
    KeySim sim;
    uint32_t slot = sim.createAndInsert();
    {
        Raw k(KeyEp(sim, slot));
        ASSERT_EQ(VerifyPin(k, "271828"), 0x9000);
    }
    // Status shows verified after the PIN. After stop and start the key returns in the same slot
    // but is no longer verified, so pair generation is refused.
    EXPECT_NE(sim.status(slot).find("\"verified\":true"), std::string::npos);
    sim.stop();
    sim.start();
    EXPECT_NE(sim.status(slot).find("\"verified\":false"), std::string::npos) << sim.status(slot);
    Raw k(KeyEp(sim, slot));
    EXPECT_EQ(k.call(Hex("E0 46 02 01 02 01 10")), Hex("69 82"));
}

}  // namespace buttons
