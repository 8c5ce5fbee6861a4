/*
 * Builds the dialog line naming a client from its process id. The name comes from the
 * /proc/<pid>/exe link, with a " (deleted)" suffix and the directory removed, or else from
 * /proc/<pid>/comm. SanitizeProgramName then decodes UTF-8, drops invalid bytes, controls and
 * hiding or reordering characters, caps the result at kProgramNameMax bytes and trims spaces. An
 * empty result means no line is shown.
 */
#include "requester_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kavra::pinpad::daemon {

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
size_t DecodeUtf8(const std::string& s, size_t i, char32_t* cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    char32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid; the caller then skips only its first
    // byte.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // kMin is indexed by length: C0 80 decodes to 0, below kMin[2] = 0x80, so this overlong form
    // is rejected.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;  // overlong, surrogate
    *cp = v;
    return n;
}

// Controls, and the format characters that reorder or hide text.
bool Unwanted(char32_t cp) {
    // Everything above 0xFFFF is dropped too, so supplementary-plane characters never appear in a
    // name.
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF0 && cp <= 0xFFFF) || cp > 0xFFFF;
}

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the returned length bounds the string; a failure gives
    // empty and ProgramName falls back to comm.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ReadSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char buf[64];
    ssize_t n;
    do {
        // Only one read of at most 64 bytes is taken; longer contents are cut.
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string SanitizeProgramName(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        char32_t cp = 0;
        const size_t n = DecodeUtf8(raw, i, &cp);
        if (n == 0) {
            ++i;
            continue;
        }
        if (!Unwanted(cp)) {
            // Stops instead of skipping, so the cut lands on a character boundary: 63 kept bytes
            // plus a 3-byte character end at 63.
            if (out.size() + n > kProgramNameMax) break;
            out.append(raw, i, n);
        }
        i += n;
    }
    const size_t first = out.find_first_not_of(' ');
    // A name of only spaces becomes empty, and RequesterLine then returns nothing.
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string ProgramName(pid_t pid) {
    if (pid <= 0) return {};
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string name = ReadLink(proc + "/exe");
    if (!name.empty()) {
        static const std::string kDeleted = " (deleted)";
        // The length test keeps a name that is exactly " (deleted)" intact.
        if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            name.resize(name.size() - kDeleted.size());
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
    } else {
        // Another user's process hides its executable; its command name stays readable.
        name = ReadSmallFile(proc + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    return SanitizeProgramName(name);
}

std::string RequesterLine(pid_t pid) {
    const std::string name = ProgramName(pid);
    if (name.empty()) return {};
    return "请求程序：" + name + " (进程 " + std::to_string(pid) + ")";
}

}  // namespace kavra::pinpad::daemon
