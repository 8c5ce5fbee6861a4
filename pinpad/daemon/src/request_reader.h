// Reading one pinpad request on the daemon's side: the 257-byte record, the passed
// device socket when the record announces one, and the two signature-data blocks of a
// signature-information confirmation. Qt-free, so the fuzz target links it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavra/pinpad_types.h"

namespace kavra::pinpad::daemon {

// Largest signature-data block accepted; a longer length word ends the request.
inline constexpr uint32_t kMaxSignatureBlock = 1u << 20;

// Where the request bytes come from: a client socket, or memory in the fuzz target.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly count bytes, or false (end of stream, failure, time-out).
    virtual bool ReadExact(void* buffer, size_t count) = 0;
    // The descriptor that travels with one data byte. Returns false when the byte did
    // not arrive (the request is then cut short); true with *descriptor -1 when the byte
    // came without a usable descriptor.
    virtual bool ReceiveDescriptor(int* descriptor) = 0;
};

enum class ReadOutcome {
    kComplete,    // a whole request: hand it over
    kShortRecord, // fewer than 257 bytes before the end: no answer
    kShortData,   // the descriptor byte or a signature block was cut short or too long
};

// One request as received. The pointer fields of the record never point into the
// sender's address space: the signature blocks point at sigInsRecv/sigFontMap (for the
// signature confirmation that carries them), every other pointer is null.
struct ReceivedRequest {
    tagPinpadDaemonParam request;
    int shareSocketFd = -1;          // owned by the receiver of the request
    std::vector<uint8_t> sigInsRecv;
    std::vector<uint8_t> sigFontMap;

    // Points the record's signature fields at the blocks held here (after a move or copy).
    void AttachSignatureBlocks();
};

// Whether a request of this kind carries the two signature-data blocks.
bool CarriesSignatureData(const tagPinpadDaemonParam& request);

// Reads one request. On any outcome the caller owns out.shareSocketFd (it may be set
// even when the request was cut short afterwards).
ReadOutcome ReadRequest(ByteSource& source, ReceivedRequest& out);

// The socket side: reads from a connected client descriptor. A received descriptor is
// kept only when it is a connected Unix stream socket (the device connection that the
// key-button poll talks to); anything else is closed and counts as none.
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(int fd) : fd_(fd) {}
    bool ReadExact(void* buffer, size_t count) override;
    bool ReceiveDescriptor(int* descriptor) override;

private:
    int fd_;
};

// True when fd is a Unix-domain stream socket.
bool IsUnixStreamSocket(int fd);

}  // namespace kavra::pinpad::daemon
