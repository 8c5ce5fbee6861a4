// Fuzz target of the daemon's request reader: the bytes a client sends after the work
// number (the 257-byte record, the descriptor's data byte, the signature-data blocks).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "request_reader.h"

namespace {

// Bytes from memory. A descriptor arrives with its data byte when that byte is odd (a
// descriptor of /dev/null stands in for the passed socket), so both paths are covered.
class MemorySource final : public kavra::pinpad::daemon::ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ReadExact(void* buffer, size_t count) override {
        if (count > size_ - at_) return false;
        if (count) std::memcpy(buffer, data_ + at_, count);
        at_ += count;
        return true;
    }
    bool ReceiveDescriptor(int* descriptor) override {
        *descriptor = -1;
        if (at_ >= size_) return false;
        if (data_[at_++] & 1) *descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kavra::pinpad::daemon;
    MemorySource source(data, size);
    ReceivedRequest received;
    const ReadOutcome outcome = ReadRequest(source, received);
    if (received.shareSocketFd >= 0) ::close(received.shareSocketFd);

    const tagPADPARAM& p = received.request.padParam;
    // Whatever came in, no pointer of the sender is handed on.
    if (p.pPinpadData != nullptr) std::abort();
    const bool sig = CarriesSignatureData(received.request);
    if (outcome == ReadOutcome::kComplete && sig) {
        if (p.nInsRecvLen != received.sigInsRecv.size() || p.nFontMapLen != received.sigFontMap.size()) std::abort();
        if (p.nInsRecvLen && p.pbInsRecv != received.sigInsRecv.data()) std::abort();
        if (p.nFontMapLen && p.pbFontMap != received.sigFontMap.data()) std::abort();
        if (received.sigInsRecv.size() > kMaxSignatureBlock || received.sigFontMap.size() > kMaxSignatureBlock)
            std::abort();
    } else if (p.pbInsRecv != nullptr || p.pbFontMap != nullptr || p.nInsRecvLen || p.nFontMapLen) {
        std::abort();
    }
    if (outcome == ReadOutcome::kShortRecord && size >= sizeof(tagPinpadDaemonParam)) std::abort();
    return 0;
}
