// Client module of the pinpad daemon protocol.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "arx/arxtrace.h"
#include "kavra/button_poll.h"
#include "kavra/pinpad_client.h"
#include "kavra/pinpad_loader.h"
#include "kavra/settings.h"
#include "kavra/user_dirs.h"

namespace kavra::pinpad {

// Trace of the pinpad client: level 0, so nothing is written unless the level is raised.
constinit ARX::CTraceCategory g_PinpadTrace(0x14, 0, "PINPAD", kLogName);

// The three paths differ only in the entry name. The socket path must also fit in
// sockaddr_un::sun_path with its terminator, or tryToConnectToServer gives up without trying.
std::string SocketPath() { return kavra::UserRuntimePath(kSocketName); }
std::string LockPath() { return kavra::UserRuntimePath(kLockName); }
std::string LogPath() { return kavra::UserRuntimePath(kLogName); }

namespace {

// A descriptor closed at the end of its scope.
class UniqueFd {
public:
    // The default of -1 means the object owns nothing and its destructor closes nothing.
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Hands ownership to the caller, so the destructor no longer closes the descriptor.
    // tryToConnectToServer uses this to return a checked connection while every failed attempt is
    // still closed.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// memcpy reads a host-order field at any address, because fields of the packed record are
// misaligned.
uint32_t GetU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Byte order does not depend on the host. For example, bytes 90 00 00 01 give 0x90000001.
uint32_t BigEndian32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Reads the 32-bit field at offset 252 of the raw 257-byte request; PadType below reads offset
// 248.
uint32_t FunctionType(const unsigned char* request) {
    return GetU32(request + offsetof(tagPinpadDaemonParam, nFunctionType));
}
uint32_t PadType(const unsigned char* request) {
    return GetU32(request + offsetof(tagPinpadDaemonParam, nPadType));
}

// The peer of a daemon connection must run as this user (or as root).
bool PeerIsTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short or failed SO_PEERCRED answer is refused rather than trusted. Only the same effective
    // uid, or uid 0, is accepted.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

// Deletes the pinpad log once it exceeds its size limit (only while tracing).
void CheckLogSize() {
    // At the default trace level 0 this returns at once. lstat keeps a symbolic link at the log
    // path from being followed or removed; only a regular file over 31457280 bytes is unlinked.
    if (!g_PinpadTrace.IsEnabled(3)) return;
    struct stat st {};
    const std::string path = LogPath();
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogSizeLimit)
        ::unlink(path.c_str());
}

// Runs the request in this process through the dialogs library.
uint32_t RunInProcess(int shareSocketFd, const unsigned char* request) {
    // Only the first 248 bytes (padParam) go into the dialogs, and nPadType becomes CreateKey's
    // kind. The stack copy is wiped because the record may carry typed PINs, and the pinpad wipes
    // its own copy when destroyed. A shareSocketFd of -1 arrives as handle 0xFFFFFFFF. If the
    // library cannot be loaded, CreateKey returns 0xE011FFFF.
    CKavraPinpad pad(kDialogsLibraryName);
    tagPADPARAM param;
    std::memcpy(&param, request, sizeof param);
    pad.SetParam(param);
    OPENSSL_cleanse(&param, sizeof param);
    return pad.CreateKey(static_cast<uint32_t>(shareSocketFd), reinterpret_cast<void*>(&X_ButtonCoordinate),
                         PadType(request), nullptr);
}

// The common part of a request: connect, read the work number, send or run in process.
// reply/replyLength receive the daemon's reply (zero-filled, up to 1024 bytes).
uint32_t Exchange(int shareSocketFd, unsigned char* request, unsigned char* reply,
                  unsigned int* replyLength) {
    // Close-on-exec is set on the shared socket before anything else, and its outcome is ignored.
    // The connection is closed by conn on every return path.
    CheckLogSize();
    *replyLength = 0;
    if (shareSocketFd != -1) setFileFdNoInherit(shareSocketFd);
    UniqueFd conn(tryToConnectToServer());
    // A failed connection and an unreadable or negative work number both become -1, which is
    // treated as no daemon.
    const int work = conn.get() >= 0 ? getWorkNum(conn.get()) : -1;
    if (work == 0) return sendInfo(conn.get(), shareSocketFd, request, reply, replyLength);
    if (work > 0) {
        ARX_TRACE(g_PinpadTrace, 3, "daemon busy (work %d): running in process\n", work);
        return handleInfoFromWorkNum(shareSocketFd, request);
    }
    // No daemon answered: only a confirmation can still be shown here.
    ARX_TRACE(g_PinpadTrace, 3, "no pinpad daemon answered\n");
    if (FunctionType(request) == FUNC_CONFIRM) return handleInfoFromWorkNum(shareSocketFd, request);
    return kResultGeneralFailure;
}

}  // namespace
}  // namespace kavra::pinpad

using namespace kavra::pinpad;

// Short reads are continued until count bytes arrive; EINTR is retried. End of stream (0) and any
// other error give -1. A count of 0 returns 0 without reading.
ssize_t Readn(int fd, void* buffer, size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

ssize_t Writen(int fd, const void* buffer, size_t count) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::send(fd, p + done, count - done, MSG_NOSIGNAL);
        // ENOTSOCK falls back to write, so descriptors that are not sockets still work.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

namespace {

// A message of one data byte with room for one passed descriptor.
struct FdMessage {
    // The single data byte is there because SCM_RIGHTS control data on a stream socket must travel
    // with at least one byte of ordinary data. The control buffer is aligned for cmsghdr and has
    // room for exactly one int.
    unsigned char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

int sendShareSocketFd(int fd, int descriptor) {
    FdMessage m;
    msghdr& msg = m.msg;
    msg.msg_controllen = CMSG_LEN(sizeof(int));  // 20
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &descriptor, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Success means exactly the one data byte went out together with the descriptor.
    return n == 1 ? 0 : -1;
}

int recvShareSocketFd(int fd, int* descriptor) {
    if (!descriptor) return -1;
    FdMessage m;
    msghdr& msg = m.msg;
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor as it arrives.
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // End of stream brings no control data, so it also fails this length check. The value of the
    // data byte is not checked.
    if (n < 0 || msg.msg_controllen < CMSG_LEN(sizeof(int))) return -1;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (!cmsg || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
        cmsg->cmsg_len < CMSG_LEN(sizeof(int)))
        return -1;
    std::memcpy(descriptor, CMSG_DATA(cmsg), sizeof(int));
    return 0;
}

int setFileFdNoInherit(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    // The existing descriptor flags are kept; only FD_CLOEXEC is added.
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

int connectToServer(int fd, sockaddr* address, int length) {
    if (!address || length <= 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, address, static_cast<socklen_t>(length));
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int tryToConnectToServer() {
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that would be cut off could name a different socket, so no connection is tried.
    if (path.size() >= sizeof addr.sun_path) return -1;  // would be cut: another socket
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A new socket is made for each attempt. With a 0.3 s pause between attempts and none after
    // the last, ten refusals wait about 2.7 s in total.
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return -1;
        int one = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return -1;
        if (connectToServer(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!PeerIsTrusted(fd.get())) {
                ARX_TRACE(g_PinpadTrace, 3, "pinpad socket served by another user: refused\n");
                // A peer that fails the check ends the whole attempt at once, without retrying.
                return -1;
            }
            return fd.release();
        }
        if (attempt < kConnectAttempts) ::usleep(kConnectPauseMicros);
    }
    return -1;
}

int getWorkNum(int fd) {
    int32_t work = -1;
    // The work number is 4 bytes in host byte order; a short read or a negative value gives -1.
    if (Readn(fd, &work, sizeof work) != static_cast<ssize_t>(sizeof work) || work < 0) return -1;
    return work;
}

uint32_t handleInfoFromWorkNum(int shareSocketFd, const unsigned char* request) {
    // A null request fails before the dialogs library is loaded.
    if (!request) return kResultGeneralFailure;
    return RunInProcess(shareSocketFd, request);
}

// The pointers belong to the sender's address space, so the bytes they point to are sent instead.
// For example, pbInsRecv with length 10 and a null pbFontMap write a length of 10, the 10 bytes,
// and then a length of 0.
int sendSigInfo(int fd, const unsigned char* request) {
    tagPADPARAM param;
    std::memcpy(&param, request, sizeof param);
    // A block whose pointer is missing travels as an empty block.
    const uint32_t insLen = param.pbInsRecv ? param.nInsRecvLen : 0;
    const uint32_t fontLen = param.pbFontMap ? param.nFontMapLen : 0;
    if (Writen(fd, &insLen, 4) != 4) return -1;
    if (insLen && Writen(fd, param.pbInsRecv, insLen) != static_cast<ssize_t>(insLen)) return -1;
    if (Writen(fd, &fontLen, 4) != 4) return -1;
    if (fontLen && Writen(fd, param.pbFontMap, fontLen) != static_cast<ssize_t>(fontLen)) return -1;
    return 0;
}

int ReadResultFromPinpadDaemon(int fd, unsigned char* reply, unsigned int* replyLength) {
    // The whole 1024-byte buffer is cleared first, and replyLength stays 0 on any failure.
    std::memset(reply, 0, kReplyBufferSize);
    *replyLength = 0;
    uint32_t n = 0;
    if (Readn(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    const uint32_t keep = n < kReplyBufferSize ? n : static_cast<uint32_t>(kReplyBufferSize);
    if (keep && Readn(fd, reply, keep) != static_cast<ssize_t>(keep)) return -1;
    // The rest of an oversized reply is read and dropped.
    unsigned char sink[256];
    // For example, a length of 1500 keeps 1024 bytes and drains 476 more as 256 and 220, so the
    // full reply is consumed.
    for (uint32_t left = n - keep; left > 0;) {
        uint32_t chunk = left < sizeof sink ? left : static_cast<uint32_t>(sizeof sink);
        if (Readn(fd, sink, chunk) != static_cast<ssize_t>(chunk)) return -1;
        left -= chunk;
    }
    *replyLength = keep;
    return 0;
}

uint32_t sendInfo(int fd, int shareSocketFd, unsigned char* request, unsigned char* reply,
                  unsigned int* replyLength) {
    // Descriptor 0 is never passed, because only values greater than 0 count. Byte 256 is written
    // into the caller's buffer itself.
    const bool passFd = shareSocketFd > 0;
    request[offsetof(tagPinpadDaemonParam, bShareSocketFd)] = passFd ? 1 : 0;
    // A failed write returns 0xFFFFFFFF, which is distinct from the 0xE011FFFF of a bad reply.
    if (Writen(fd, request, kRequestSize) != static_cast<ssize_t>(kRequestSize)) return 0xFFFFFFFFu;
    if (passFd) sendShareSocketFd(fd, shareSocketFd);  // a failure shows on the daemon's side
    if (FunctionType(request) == FUNC_CONFIRM && PadType(request) == CONFIRM_SIGN_INFO_WITH_DATA)
        sendSigInfo(fd, request);
    if (ReadResultFromPinpadDaemon(fd, reply, replyLength) != 0) return kResultGeneralFailure;
    // Only a reply of exactly 4 bytes counts; it is read big-endian, so 00 00 00 00 gives 0.
    return *replyLength == 4 ? BigEndian32(reply) : kResultGeneralFailure;
}

uint32_t sendToAndRecvFromPinpadDaemon(int shareSocketFd, unsigned char* request, unsigned int length) {
    try {
        // Bytes beyond the first 257 are ignored. The catch turns any exception, such as one from
        // building a path string, into 0xE011FFFF.
        if (!request || length < kRequestSize) return kResultGeneralFailure;
        unsigned char reply[kReplyBufferSize];
        unsigned int replyLength = 0;
        return Exchange(shareSocketFd, request, reply, &replyLength);
    } catch (...) {
        return kResultGeneralFailure;
    }
}

int sendToAndRecvFromPinpadDaemonForChooseFile(unsigned char* request, unsigned int length, char* path) {
    try {
        if (!request || length < kRequestSize) return 0;
        unsigned char reply[kReplyBufferSize] = {};
        unsigned int replyLength = 0;
        // Exchange's result is ignored. A reply run in process or a failed one leaves reply
        // zeroed, so 0 is returned. For example, the reply 01 followed by "/tmp" (length 5) copies
        // 4 bytes and returns 1; at most 1023 bytes are copied.
        Exchange(-1, request, reply, &replyLength);
        if (reply[0] && path && replyLength > 1) std::memcpy(path, reply + 1, replyLength - 1);
        return reply[0];
    } catch (...) {
        return 0;
    }
}

int sendToPinpadDaemonForOpenWaitDlg(unsigned char* request, unsigned int length) {
    if (!request || length == 0) return -1;
    UniqueFd conn(tryToConnectToServer());
    if (conn.get() < 0) return -1;
    // The work number is read and then ignored: the request is written whether or not the daemon
    // is busy, and no reply is read. Byte 256 is not set here.
    getWorkNum(conn.get());
    return Writen(conn.get(), request, length) == static_cast<ssize_t>(length) ? static_cast<int>(length) : -1;
}

namespace kavra::pinpad {
namespace {

// One exchange; serviceError tells whether the status is an error code of the device
// service (a 6-byte reply ending FF FF) rather than a card status word.
uint32_t DeviceExchange(int fd, const unsigned char* command, unsigned int commandLength,
                        unsigned char* response, unsigned int* responseLength, bool* serviceError) {
    // The outcome of the write is not checked; a failure shows up as a short or failed read.
    if (command && commandLength) Writen(fd, command, commandLength);  // outcome shows in the read
    unsigned char buf[kReplyBufferSize] = {};
    ssize_t n;
    for (;;) {
        // One read of up to 1024 bytes is taken as the whole reply. EINTR is retried, and EAGAIN
        // waits in poll without a time limit before reading again.
        n = ::read(fd, buf, sizeof buf);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
    }
    uint32_t status;
    size_t dataLength;
    *serviceError = false;
    // Exactly 6 bytes ending FF FF are a service error: the first 4 bytes, read big-endian, are
    // the code, and all 6 count as data. Otherwise the last two bytes are the status word, so 4
    // data bytes followed by 90 00 give 0x9000 with 4 data bytes. Fewer than 2 bytes, or an error,
    // gives 0xFFFFFFFF and no data.
    if (n == 6 && buf[4] == 0xFF && buf[5] == 0xFF) {
        status = BigEndian32(buf);
        dataLength = 6;
        *serviceError = true;
    } else if (n >= 2) {
        status = static_cast<uint32_t>(buf[n - 2]) << 8 | buf[n - 1];
        dataLength = static_cast<size_t>(n) - 2;
    } else {
        status = 0xFFFFFFFFu;
        dataLength = 0;
    }
    if (responseLength) {
        if (response) {
            // The copy is limited to the capacity. For example, 10 data bytes with a capacity of 4
            // copy 4 and report 4.
            size_t copy = dataLength < *responseLength ? dataLength : *responseLength;
            if (copy) std::memcpy(response, buf, copy);
            dataLength = copy;
        }
        *responseLength = static_cast<unsigned int>(dataLength);
    }
    return status;
}

}  // namespace
}  // namespace kavra::pinpad

uint32_t sendToAndRecvFromSocket(int fd, unsigned char* command, unsigned int commandLength,
                                 unsigned char* response, unsigned int* responseLength) {
    bool serviceError = false;
    // The service-error flag is dropped, so callers see only the status.
    return DeviceExchange(fd, command, commandLength, response, responseLength, &serviceError);
}

uint32_t X_ButtonCoordinate(unsigned int handle, unsigned char* /*buffer*/, unsigned int /*length*/) {
    // buffer and length are unused; handle is taken as the device socket descriptor.
    unsigned char command[sizeof kButtonPollCommand];
    std::memcpy(command, kButtonPollCommand, sizeof command);
    unsigned int length = 0;
    bool serviceError = false;
    const uint32_t status = DeviceExchange(static_cast<int>(handle), command, sizeof command, nullptr,
                                           &length, &serviceError);
    // The failed exchange is told apart before mapping, because ButtonPollResult would turn
    // 0xFFFFFFFF into 0xE011FFFF. For example, status 0x63C5 masks to 0x63C0 and gives 0, but with
    // serviceError set it falls through the switch to 0xE011FFFF.
    if (status == 0xFFFFFFFFu) return kResultPollExchangeFailed;
    return ButtonPollResult(status, serviceError);
}
