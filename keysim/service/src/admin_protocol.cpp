/*
 * Frames the service's admin exchange over its Unix socket. A request body is the three-byte
 * magic, a version byte, a 16-bit big-endian argument count, then each argument as a 32-bit
 * big-endian length followed by its bytes. A reply body is the magic, the version, a status byte
 * (0 for success) and free text. WriteMessage and ReadMessage wrap either body in a 4-byte
 * big-endian length prefix on the socket, with ReadMessage refusing prefixes over kMaxBody. Call
 * chains the steps: it connects to the admin path, writes the encoded request, then reads and
 * decodes one reply, throwing on a failed connection or an unusable reply.
 */
#include "admin_protocol.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "wire.h"

namespace kavra::keysim::service::admin {

namespace {
constexpr uint8_t kMagic[3] = {'K', 'S', 'A'};

// Four bytes are required so that callers can read the version at index 3. Each caller still
// checks its own longer minimum.
bool HasHeader(std::span<const uint8_t> body) {
    return body.size() >= 4 && std::memcmp(body.data(), kMagic, 3) == 0;
}
}  // namespace

// The total is computed before filling. For example, args {"ab"} gives 6 + 4 + 2 = 12 bytes, and p
// ends exactly at out.end().
std::vector<uint8_t> EncodeRequest(const std::vector<std::string>& args) {
    // Sized once and filled by index (GCC 12 misreads growing inserts at -O3).
    size_t total = 6;
    for (const auto& a : args) total += 4 + a.size();
    std::vector<uint8_t> out(total);
    uint8_t* p = out.data();
    std::memcpy(p, kMagic, 3);
    p[3] = kVersion;
    // The count is written most significant byte first, matching GetBe16 in DecodeRequest.
    p[4] = static_cast<uint8_t>(args.size() >> 8);
    p[5] = static_cast<uint8_t>(args.size());
    p += 6;
    for (const auto& a : args) {
        const uint32_t n = static_cast<uint32_t>(a.size());
        p[0] = static_cast<uint8_t>(n >> 24);
        p[1] = static_cast<uint8_t>(n >> 16);
        p[2] = static_cast<uint8_t>(n >> 8);
        p[3] = static_cast<uint8_t>(n);
        // memcpy is skipped for an empty argument, so an empty string still costs its four length
        // bytes.
        if (n) std::memcpy(p + 4, a.data(), n);
        p += 4 + n;
    }
    return out;
}

// The checks run in an order that keeps every read inside body: magic and four bytes first, then
// the version, then six bytes before the count. Each argument's length is checked against what
// remains before it is read.
std::optional<std::vector<std::string>> DecodeRequest(std::span<const uint8_t> body, std::string& error) {
    if (!HasHeader(body)) {
        error = "not an admin request";
        return std::nullopt;
    }
    if (body[3] != kVersion) {
        error = "unsupported admin protocol version " + std::to_string(body[3]);
        return std::nullopt;
    }
    if (body.size() < 6) {
        error = "truncated request";
        return std::nullopt;
    }
    // A request with zero arguments is refused, as is one with more than kMaxArgs.
    size_t argc = GetBe16(body.data() + 4);
    if (argc == 0 || argc > kMaxArgs) {
        error = "bad argument count";
        return std::nullopt;
    }
    std::vector<std::string> args;
    size_t pos = 6;
    for (size_t i = 0; i < argc; ++i) {
        // The remaining size is computed by subtraction. This holds because pos never passes
        // body.size(), since every advance is checked first.
        if (body.size() - pos < 4) {
            error = "truncated request";
            return std::nullopt;
        }
        size_t len = GetBe32(body.data() + pos);
        pos += 4;
        // Comparing len with the bytes left, rather than computing pos + len, means a huge length
        // cannot wrap around and pass.
        if (len > body.size() - pos) {
            error = "truncated request";
            return std::nullopt;
        }
        args.emplace_back(reinterpret_cast<const char*>(body.data() + pos), len);
        pos += len;
    }
    // The body must be consumed exactly. For example, a valid request with one extra byte is
    // refused.
    if (pos != body.size()) {
        error = "trailing bytes after the request";
        return std::nullopt;
    }
    return args;
}

// For example, ok with text "hi" gives the magic, the version, 0x00 and "hi", 7 bytes in all.
std::vector<uint8_t> EncodeReply(bool ok, const std::string& text) {
    std::vector<uint8_t> out(5 + text.size());
    std::memcpy(out.data(), kMagic, 3);
    out[3] = kVersion;
    out[4] = ok ? 0 : 1;
    if (!text.empty()) std::memcpy(out.data() + 5, text.data(), text.size());
    return out;
}

// This returns false only when the body is not a reply at all. A version mismatch is instead
// reported as a failed reply whose text names the service's version, so Call returns it rather
// than throwing.
bool DecodeReply(std::span<const uint8_t> body, bool& ok, std::string& text) {
    if (!HasHeader(body) || body.size() < 5) return false;
    if (body[3] != kVersion) {
        ok = false;
        text = "the service speaks admin protocol version " + std::to_string(body[3]);
        return true;
    }
    // Any nonzero status byte counts as failure.
    ok = body[4] == 0;
    text.assign(reinterpret_cast<const char*>(body.data() + 5), body.size() - 5);
    return true;
}

bool WriteMessage(int fd, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> msg(4 + body.size());
    const uint32_t n = static_cast<uint32_t>(body.size());
    msg[0] = static_cast<uint8_t>(n >> 24);
    msg[1] = static_cast<uint8_t>(n >> 16);
    msg[2] = static_cast<uint8_t>(n >> 8);
    msg[3] = static_cast<uint8_t>(n);
    if (n) std::memcpy(msg.data() + 4, body.data(), n);
    return WriteAll(fd, msg.data(), msg.size());
}

// An oversized length is refused before the resize, so a bad prefix never causes a large
// allocation.
bool ReadMessage(int fd, std::vector<uint8_t>& body, int timeoutMs) {
    uint8_t hdr[4];
    if (!ReadExact(fd, hdr, 4, timeoutMs)) return false;
    uint32_t len = GetBe32(hdr);
    if (len > kMaxBody) return false;
    body.resize(len);
    // A zero length succeeds without a second read and leaves body empty.
    return len == 0 || ReadExact(fd, body.data(), len, timeoutMs);
}

Result Call(const std::string& runtimeDir, const std::vector<std::string>& args) {
    Fd fd = ConnectUnix(AdminPath(runtimeDir));
    if (!fd)
        throw std::runtime_error("no virtual key service running in " + runtimeDir + " (" +
                                 std::strerror(errno) + ")");
    // A refusing service answers before reading: its reply is read even when our
    // write failed.
    bool sent = WriteMessage(fd.get(), EncodeRequest(args));
    std::vector<uint8_t> body;
    Result r;
    // The reply is read whether or not the write succeeded. Only the wording of the thrown error
    // depends on sent.
    if (!ReadMessage(fd.get(), body, -1) || !DecodeReply(body, r.ok, r.text))
        throw std::runtime_error(sent ? "no valid reply from the virtual key service"
                                      : "lost the connection to the virtual key service");
    return r;
}

}  // namespace kavra::keysim::service::admin
