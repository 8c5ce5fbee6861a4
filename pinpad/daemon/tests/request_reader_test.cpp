// The daemon's request reader over real socket pairs: the record, the passed descriptor
// and the signature-data blocks, and every way a client can cut a request short.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kavra/pinpad_client.h"
#include "request_reader.h"

namespace {

using kavra::pinpad::daemon::ReadOutcome;
using kavra::pinpad::daemon::ReadRequest;
using kavra::pinpad::daemon::ReceivedRequest;
using kavra::pinpad::daemon::SocketSource;
using Bytes = std::vector<uint8_t>;

// A connected Unix stream pair: the test writes as the client end and the reader under test reads
// the server end; the destructor closes whichever ends are still open.
struct Pair {
    int client = -1, server = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client = sv[0];
        server = sv[1];
    }
    ~Pair() {
        if (client >= 0) ::close(client);
        ::close(server);
    }
    // Asserts that Writen reports all n bytes written, so a test never goes on with a partial
    // request by accident.
    void send(const void* data, size_t n) const { ASSERT_EQ(Writen(client, data, n), static_cast<ssize_t>(n)); }
    void send(const Bytes& b) const { send(b.data(), b.size()); }
    // Closing the client makes the server end see end of stream, so a read of a cut-short request
    // ends instead of blocking; client becomes -1 so the destructor does not close it a second
    // time.
    void closeClient() {
        ::close(client);
        client = -1;
    }
    // Each read wraps the server end in a fresh SocketSource.
    ReadOutcome read(ReceivedRequest& out) const {
        SocketSource source(server);
        return ReadRequest(source, out);
    }
};

// The pointer fields hold arbitrary addresses and nonzero lengths, so the tests can check that the
// reader never keeps values that only meant something in the sender's process.
tagPinpadDaemonParam Request(uint32_t function, uint32_t padType, bool shareFd = false) {
    tagPinpadDaemonParam r;
    r.padParam.nUseType = padType;
    r.padParam.nSlotID = 7;
    r.nPadType = padType;
    r.nFunctionType = function;
    r.bShareSocketFd = shareFd ? 1 : 0;
    // Pointers of the sender's address space.
    r.padParam.pPinpadData = reinterpret_cast<_S_KAVRA_PINPADDATA*>(0x7fff12345678);
    r.padParam.pbInsRecv = reinterpret_cast<uint8_t*>(0x7fff00001000);
    r.padParam.nInsRecvLen = 16;
    r.padParam.pbFontMap = reinterpret_cast<uint8_t*>(0x7fff00002000);
    r.padParam.nFontMapLen = 8;
    return r;
}

// The records are packed: compare copies of their fields, never references.
template <typename T>
T Val(T v) {
    return v;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 4-byte length word in host byte order, then the data: {1, 2, 3} becomes 03 00 00 00 01 02 03
// on a little-endian host.
Bytes Block(const Bytes& data) {
    Bytes out(4);
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::memcpy(out.data(), &n, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(RequestReader, PlainRequestKeepsItsFieldsAndDropsTheSendersPointers) {
    Pair p;
    auto r = Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN);
    p.send(&r, sizeof r);
    ReceivedRequest got;
    ASSERT_EQ(p.read(got), ReadOutcome::kComplete);
    EXPECT_EQ(Val(got.request.nFunctionType), FUNC_PINPAD);
    EXPECT_EQ(Val(got.request.nPadType), PAD_USE_TYPE_VERIFYPIN);
    EXPECT_EQ(Val(got.request.padParam.nSlotID), 7u);
    // bShareSocketFd was 0, so no descriptor is looked for and the field stays -1.
    EXPECT_EQ(got.shareSocketFd, -1);
    EXPECT_EQ(Val(got.request.padParam.pPinpadData), nullptr);
    EXPECT_EQ(Val(got.request.padParam.pbInsRecv), nullptr);
    // Lengths are zeroed together with their pointers, so no length describes memory the daemon
    // does not have.
    EXPECT_EQ(Val(got.request.padParam.nInsRecvLen), 0u);
    EXPECT_EQ(Val(got.request.padParam.pbFontMap), nullptr);
    EXPECT_EQ(Val(got.request.padParam.nFontMapLen), 0u);
}

TEST(RequestReader, PassedDeviceSocketIsKept) {
    Pair p;
    int dev[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dev), 0);
    auto r = Request(FUNC_CONFIRM, CONFIRM_BUTTON, true);
    p.send(&r, sizeof r);
    ASSERT_EQ(sendShareSocketFd(p.client, dev[0]), 0);
    ReceivedRequest got;
    ASSERT_EQ(p.read(got), ReadOutcome::kComplete);
    ASSERT_GE(got.shareSocketFd, 0);
    // The received descriptor is a new number in this process, because dev[0] is still open when
    // it arrives.
    EXPECT_NE(got.shareSocketFd, dev[0]);
    // The received descriptor reaches the same peer.
    ASSERT_EQ(::write(got.shareSocketFd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(dev[1], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(got.shareSocketFd);
    ::close(dev[0]);
    ::close(dev[1]);
}

// A descriptor that is no Unix stream socket, or a data byte without any descriptor,
// leaves the request without a device socket; the request itself still counts.
TEST(RequestReader, WrongDescriptorCountsAsNone) {
    struct Case {
        const char* name;
        int (*make)();
    };
    const Case cases[] = {
        {"regular file", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
        {"pipe", [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[1]);
             return fds[0];
         }},
        {"datagram socket", [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }},
        {"no descriptor", [] { return -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto r = Request(FUNC_CONFIRM, CONFIRM_BUTTON, true);
        p.send(&r, sizeof r);
        // A make of -1 stands for the case without a descriptor; the pipe case hands over only the
        // read end, after closing the write end.
        const int fd = c.make();
        if (fd >= 0) {
            ASSERT_EQ(sendShareSocketFd(p.client, fd), 0);
            ::close(fd);
        } else {
            // After a record that asks for a shared descriptor the reader expects one data byte;
            // here that byte comes with no descriptor attached.
            p.send("\0", 1);
        }
        ReceivedRequest got;
        EXPECT_EQ(p.read(got), ReadOutcome::kComplete);
        EXPECT_EQ(got.shareSocketFd, -1);
    }
}

TEST(RequestReader, SignatureBlocksArriveAndTheRecordPointsAtThem) {
    Pair p;
    auto r = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    const Bytes ins = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes font = {0xAA, 0xBB};
    p.send(&r, sizeof r);
    p.send(Block(ins));
    p.send(Block(font));
    ReceivedRequest got;
    ASSERT_EQ(p.read(got), ReadOutcome::kComplete);
    EXPECT_EQ(got.sigInsRecv, ins);
    EXPECT_EQ(got.sigFontMap, font);
    // The record's pointers point into got's own vectors, so they are valid only while got lives
    // and those vectors are not changed.
    EXPECT_EQ(Val(got.request.padParam.pbInsRecv), got.sigInsRecv.data());
    EXPECT_EQ(Val(got.request.padParam.nInsRecvLen), ins.size());
    EXPECT_EQ(Val(got.request.padParam.pbFontMap), got.sigFontMap.data());
    EXPECT_EQ(Val(got.request.padParam.nFontMapLen), font.size());
    EXPECT_EQ(Val(got.request.padParam.pPinpadData), nullptr);
}

TEST(RequestReader, EmptySignatureBlocksAreFourZeroBytesEach) {
    Pair p;
    auto r = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    p.send(&r, sizeof r);
    // Eight zero bytes are two zero length words; an empty block leaves its pointer null instead
    // of pointing at an empty vector.
    p.send(Bytes(8, 0));
    ReceivedRequest got;
    ASSERT_EQ(p.read(got), ReadOutcome::kComplete);
    EXPECT_EQ(Val(got.request.padParam.pbInsRecv), nullptr);
    EXPECT_EQ(Val(got.request.padParam.nInsRecvLen), 0u);
    EXPECT_EQ(Val(got.request.padParam.pbFontMap), nullptr);
}

// Other signature kinds carry no blocks: what follows the record is not read.
TEST(RequestReader, OnlyKind204ReadsBlocks) {
    Pair p;
    auto r = Request(FUNC_CONFIRM, 201);
    p.send(&r, sizeof r);
    p.send(Block({1, 2, 3}));
    ReceivedRequest got;
    ASSERT_EQ(p.read(got), ReadOutcome::kComplete);
    EXPECT_TRUE(got.sigInsRecv.empty());
    char buf[16];
    // The unread block is 7 bytes (a 4-byte length and 3 data bytes), still waiting in the socket;
    // MSG_DONTWAIT keeps this check from blocking.
    EXPECT_EQ(::recv(p.server, buf, sizeof buf, MSG_DONTWAIT), 7);
}

TEST(RequestReader, CutShortRequestsEndWithoutAHandOver) {
    // The full record asks for a descriptor and for signature blocks, so after it come one
    // descriptor byte and then two blocks. Each case below cuts the stream at a different point:
    // anything before the whole record gives kShortRecord, anything after it gives kShortData.
    const auto full = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA, true);
    const auto* raw = reinterpret_cast<const uint8_t*>(&full);
    struct Case {
        const char* name;
        Bytes bytes;
        ReadOutcome expected;
    };
    Bytes record(raw, raw + sizeof full);
    auto with = [&](Bytes tail) {
        Bytes b = record;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes hugeLength(4);
    // A length near 4 GiB, far above the block limit.
    const uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(hugeLength.data(), &huge, 4);
    Bytes longLength(4);
    const uint32_t promised = 5000;
    std::memcpy(longLength.data(), &promised, 4);
    // The length promises 5000 bytes, but only 10 follow before the client closes.
    longLength.insert(longLength.end(), 10, 0x55);
    const Case cases[] = {
        {"nothing", {}, ReadOutcome::kShortRecord},
        {"half a record", Bytes(raw, raw + 128), ReadOutcome::kShortRecord},
        {"256 bytes", Bytes(raw, raw + 256), ReadOutcome::kShortRecord},
        {"no descriptor byte", record, ReadOutcome::kShortData},
        {"no blocks", with({0}), ReadOutcome::kShortData},
        {"length word cut", with({0, 5, 0}), ReadOutcome::kShortData},
        {"length word above the data", with(Cat({0}, longLength)), ReadOutcome::kShortData},
        {"length word above the limit", with(Cat({0}, hugeLength)), ReadOutcome::kShortData},
        {"second block missing", with({0, 0, 0, 0, 0}), ReadOutcome::kShortData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        // Nothing is written for the empty case; in every case the client then closes, so the
        // reader meets end of stream.
        if (!c.bytes.empty()) p.send(c.bytes);
        p.closeClient();
        ReceivedRequest got;
        EXPECT_EQ(p.read(got), c.expected);
        // Whatever the failure point, the request keeps no descriptor and no pointer.
        EXPECT_EQ(got.shareSocketFd, -1);
        EXPECT_EQ(Val(got.request.padParam.pbInsRecv), nullptr);
        EXPECT_EQ(Val(got.request.padParam.pPinpadData), nullptr);
    }
}

// A length word beyond the limit ends the request at once, without waiting for data.
TEST(RequestReader, OversizedBlockIsRefusedWhileTheClientWaits) {
    // The client stays open here. A reader that waited for the promised bytes would hang, so
    // passing shows that the length is checked before any data is read.
    Pair p;
    auto r = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    p.send(&r, sizeof r);
    // The smallest length that is refused.
    const uint32_t huge = kavra::pinpad::daemon::kMaxSignatureBlock + 1;
    p.send(&huge, 4);
    ReceivedRequest got;
    EXPECT_EQ(p.read(got), ReadOutcome::kShortData);
}

// With a receive time-out on the connection (as the daemon sets it), a client that
// stalls inside its request ends the read.
TEST(RequestReader, StalledClientEndsWithTheReceiveTimeout) {
    Pair p;
    // 200 ms receive time-out. The client promises 100 bytes, sends 3 and stays open, so the next
    // receive times out.
    timeval tv{0, 200000};
    ASSERT_EQ(::setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    auto r = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    p.send(&r, sizeof r);
    const uint32_t promised = 100;
    p.send(&promised, 4);
    p.send("abc", 3);
    ReceivedRequest got;
    EXPECT_EQ(p.read(got), ReadOutcome::kShortData);
}

}  // namespace
