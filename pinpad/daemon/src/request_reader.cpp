#include "request_reader.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kavra/pinpad_client.h"

namespace kavra::pinpad::daemon {

namespace {

// Reads a length word and that many bytes, growing the buffer as data arrives, so a
// length word that promises more than is sent costs no large allocation.
bool ReadBlock(ByteSource& source, std::vector<uint8_t>& block) {
    block.clear();
    uint32_t length = 0;
    if (!source.ReadExact(&length, sizeof length)) return false;
    if (length > kMaxSignatureBlock) return false;
    constexpr uint32_t kChunk = 64 * 1024;
    while (block.size() < length) {
        const size_t take = std::min<size_t>(kChunk, length - block.size());
        const size_t at = block.size();
        block.resize(at + take);
        if (!source.ReadExact(block.data() + at, take)) return false;
    }
    return true;
}

}  // namespace

bool CarriesSignatureData(const tagPinpadDaemonParam& request) {
    return request.nFunctionType == FUNC_CONFIRM && request.nPadType == CONFIRM_SIGN_INFO_WITH_DATA;
}

void ReceivedRequest::AttachSignatureBlocks() {
    tagPADPARAM& p = request.padParam;
    p.pPinpadData = nullptr;
    if (CarriesSignatureData(request)) {
        p.pbInsRecv = sigInsRecv.empty() ? nullptr : sigInsRecv.data();
        p.nInsRecvLen = static_cast<uint32_t>(sigInsRecv.size());
        p.pbFontMap = sigFontMap.empty() ? nullptr : sigFontMap.data();
        p.nFontMapLen = static_cast<uint32_t>(sigFontMap.size());
    } else {
        p.pbInsRecv = nullptr;
        p.nInsRecvLen = 0;
        p.pbFontMap = nullptr;
        p.nFontMapLen = 0;
    }
}

ReadOutcome ReadRequest(ByteSource& source, ReceivedRequest& out) {
    out.request = tagPinpadDaemonParam{};
    out.sigInsRecv.clear();
    out.sigFontMap.clear();
    if (!source.ReadExact(&out.request, sizeof out.request)) {
        out.request = tagPinpadDaemonParam{};
        return ReadOutcome::kShortRecord;
    }
    if (out.request.bShareSocketFd) {
        int fd = -1;
        if (!source.ReceiveDescriptor(&fd)) {
            out.AttachSignatureBlocks();
            return ReadOutcome::kShortData;
        }
        out.shareSocketFd = fd;
    }
    if (CarriesSignatureData(out.request)) {
        if (!ReadBlock(source, out.sigInsRecv) || !ReadBlock(source, out.sigFontMap)) {
            out.sigInsRecv.clear();
            out.sigFontMap.clear();
            out.AttachSignatureBlocks();
            return ReadOutcome::kShortData;
        }
    }
    // Pointers sent by the client belong to its address space: never hand them on.
    out.AttachSignatureBlocks();
    return ReadOutcome::kComplete;
}

bool IsUnixStreamSocket(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    return addr.ss_family == AF_UNIX;
}

bool SocketSource::ReadExact(void* buffer, size_t count) {
    return Readn(fd_, buffer, count) == static_cast<ssize_t>(count);
}

bool SocketSource::ReceiveDescriptor(int* descriptor) {
    *descriptor = -1;
    int fd = -1;
    if (recvShareSocketFd(fd_, &fd) != 0) {
        // Either the data byte came without a descriptor, or nothing came at all. Tell
        // them apart by whether the connection still delivers: a plain byte was consumed
        // by recvmsg in the first case, so only end of stream counts as cut short.
        char probe;
        const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        return n != 0;
    }
    if (!IsUnixStreamSocket(fd)) {
        ::close(fd);
        return true;
    }
    *descriptor = fd;
    return true;
}

}  // namespace kavra::pinpad::daemon
