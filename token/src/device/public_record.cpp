/*
 * Stores and loads one record file per key, holding a byte copy of the device information, an
 * optional A310 block and the transport key's modulus and exponent. Save merges the given record
 * with any valid existing file, encodes it, writes a temporary file and renames it over the old
 * one. Load reads the file only when its ownership and permissions pass; Decode then rejects it
 * unless the stored device information matches byte for byte and every length fits. Load, Save and
 * Forget each catch all exceptions and fail quietly.
 */
#include "device/public_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kavra/user_dirs.h"

namespace Kavra::publicrecord {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'P', 'U', 'B', 'R', 'C', '1'};
constexpr std::size_t kMaxModulus = 512;
constexpr std::size_t kMaxExponent = 16;
// The largest valid encoding is the fixed part plus the longest modulus and exponent; ReadOwnFile
// refuses anything bigger before reading.
constexpr std::size_t kMaxFile = sizeof kMagic + sizeof(_S_DEV_INFO) + 1 + sizeof(_S_DEV_A310) + 4 + kMaxModulus +
                                 kMaxExponent;

std::string PathFor(const _S_DEV_INFO& devInfo) {
    static const char kHex[] = "0123456789abcdef";
    std::string name = ".kavra-key-";
    // Each serial byte becomes two lowercase hex digits, so any byte value gives a usable name;
    // bytes 1A 02 give "1a02".
    for (unsigned char c : devInfo.serial) {
        name += kHex[c >> 4];
        name += kHex[c & 15];
    }
    return kavra::UserRuntimePath(name + ".pub");
}

// File layout: magic, device information, flags (bit 0: A310 follows), A310, modulus
// length (16-bit), exponent length (16-bit), modulus, exponent.
std::vector<uint8_t> Encode(const _S_DEV_INFO& devInfo, const Record& r) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    const auto* d = reinterpret_cast<const uint8_t*>(&devInfo);
    out.insert(out.end(), d, d + sizeof devInfo);
    // Without an A310 the flag is 0, but a zeroed A310 block is still written so the layout keeps
    // a fixed size.
    out.push_back(r.a310 ? 1 : 0);
    _S_DEV_A310 a310{};
    if (r.a310) a310 = *r.a310;
    const auto* a = reinterpret_cast<const uint8_t*>(&a310);
    out.insert(out.end(), a, a + sizeof a310);
    for (std::size_t n : {r.modulus.size(), r.exponent.size()}) {
        // Each length is written as 16 bits, high byte first; a 256-byte modulus gives 01 00.
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), r.modulus.begin(), r.modulus.end());
    out.insert(out.end(), r.exponent.begin(), r.exponent.end());
    return out;
}

std::optional<Record> Decode(const std::vector<uint8_t>& in, const _S_DEV_INFO& devInfo) {
    // fixed is the size with both lengths zero; shorter input cannot even hold the header.
    const std::size_t fixed = sizeof kMagic + sizeof devInfo + 1 + sizeof(_S_DEV_A310) + 4;
    if (in.size() < fixed || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    std::size_t at = sizeof kMagic;
    // The whole struct is compared as raw bytes, so the record only counts for the exact
    // device-information reply it was saved with.
    if (std::memcmp(in.data() + at, &devInfo, sizeof devInfo) != 0) return std::nullopt;
    at += sizeof devInfo;
    Record r;
    const uint8_t flags = in[at++];
    // Only 0 and 1 are valid flag values.
    if (flags > 1) return std::nullopt;
    if (flags & 1) {
        _S_DEV_A310 a310;
        std::memcpy(&a310, in.data() + at, sizeof a310);
        r.a310 = a310;
    }
    at += sizeof(_S_DEV_A310);
    const std::size_t modulusLen = (std::size_t{in[at]} << 8) | in[at + 1];
    const std::size_t exponentLen = (std::size_t{in[at + 2]} << 8) | in[at + 3];
    at += 4;
    // Both lengths must be zero or both non-zero, and the size must match exactly, so trailing
    // bytes reject the file: a 256-byte modulus with a 3-byte exponent needs fixed + 259 bytes.
    if (modulusLen > kMaxModulus || exponentLen > kMaxExponent || (modulusLen == 0) != (exponentLen == 0) ||
        in.size() != at + modulusLen + exponentLen)
        return std::nullopt;
    r.modulus.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + modulusLen));
    at += modulusLen;
    // Reading to the end is exact here because the total size was checked above.
    r.exponent.assign(in.begin() + static_cast<long>(at), in.end());
    return r;
}

// The file's bytes when it is a regular file of this user that no one else may read or write.
std::optional<std::vector<uint8_t>> ReadOwnFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path element, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which then fails the regular-file test.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    struct stat st {};
    // The checks use fstat on the open descriptor, so the file that was checked is the one that is
    // read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxFile) {
        std::vector<uint8_t> data(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            // A read of 0 (the file shrank) or -1 leaves got short, and then no data is returned.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) result = std::move(data);
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<Record> Load(const _S_DEV_INFO& devInfo) noexcept {
    try {
        const auto data = ReadOwnFile(PathFor(devInfo));
        if (!data) return std::nullopt;
        return Decode(*data, devInfo);
    } catch (...) {
        return std::nullopt;
    }
}

void Save(const _S_DEV_INFO& devInfo, const Record& record) noexcept {
    try {
        Record merged = record;
        // Parts given by the caller win; a missing A310 or transport key is taken from a valid
        // existing file for the same device information.
        if (const auto old = Load(devInfo)) {
            if (!merged.a310) merged.a310 = old->a310;
            if (merged.modulus.empty()) {
                merged.modulus = old->modulus;
                merged.exponent = old->exponent;
            }
        }
        // The limits are checked again after merging, so a file is never written that Decode would
        // reject.
        if (merged.modulus.size() > kMaxModulus || merged.exponent.size() > kMaxExponent ||
            merged.modulus.empty() != merged.exponent.empty())
            return;
        if (!kavra::PrepareUserRuntimeDir().empty()) return;
        const std::vector<uint8_t> bytes = Encode(devInfo, merged);
        const std::string path = PathFor(devInfo);
        // The process id keeps concurrent savers from sharing a temporary. O_EXCL makes the save
        // give up when a stale temporary of that name exists.
        const std::string temp = path + ".tmp-" + std::to_string(::getpid());
        // Mode 0600 has no group or other bits, which ReadOwnFile requires; a umask can only
        // remove bits.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // The data goes out in one write, and a short write counts as failure and removes the
        // temporary.
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        // Whole or not at all: readers never see a half-written file.
        if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
    } catch (...) {
    }
}

// unlink errors, including a missing file, are ignored.
void Forget(const _S_DEV_INFO& devInfo) noexcept {
    try {
        ::unlink(PathFor(devInfo).c_str());
    } catch (...) {
    }
}

}  // namespace Kavra::publicrecord
