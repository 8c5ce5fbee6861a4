/*
 * Writes the trace. FormatHeadA builds the bracketed header a category's flags ask for, TraceVA
 * appends the formatted text into one 2048-byte stack line, and TraceOutputA sends that line to
 * standard output or appends it to the category's file. CTrace uses these for its entry, leave and
 * free lines, and TraceHex splits dumps into lines of 16 bytes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "arx/arxtrace.h"
#include "kavra/settings.h"
#include "kavra/user_dirs.h"

namespace ARX {

namespace {

// Appends a formatted piece to buf (size bytes, used so far in *pos); cuts silently.
void Put(char* buf, int size, int* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void Put(char* buf, int size, int* pos, const char* fmt, ...) {
    if (*pos >= size - 1) return;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf + *pos, static_cast<std::size_t>(size - *pos), fmt, args);
    va_end(args);
    if (n < 0) return;
    *pos = (n >= size - *pos) ? size - 1 : *pos + n;
}

const char* ShortName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Appends text to the file in one open-write-close: never follows a symbolic link and
// creates the file private to the user.
void AppendToFile(const char* file, const char* text, std::size_t len) {
    std::string path;
    // A name without a slash goes to this user's runtime directory; the preparation's refusal text
    // is ignored, so an unusable directory just makes the open below fail.
    if (std::strchr(file, '/') == nullptr) {
        // The user's own directory, made on the first line written.
        kavra::PrepareUserRuntimeDir();
        path = kavra::UserRuntimePath(file);
        file = path.c_str();
    }
    // O_NOFOLLOW makes a symbolic link at the path fail the open, and mode 0600 applies only when
    // the file is created.
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the line is lost
    // Partial writes are continued; an error or a zero-byte write ends the line there.
    while (len > 0) {
        const ssize_t n = ::write(fd, text, len);
        if (n <= 0) break;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void CTraceCategory::TraceOutputA(const char* text) const noexcept {
    if (!text) return;
    // Building the path can throw on allocation, and catching it keeps this noexcept method from
    // terminating the process.
    try {
        if ((m_flags & TRACE_FLAG_TOFILE) && m_file) {
            AppendToFile(m_file, text, std::strlen(text));
        } else {
            std::fputs(text, stdout);
            std::fflush(stdout);
        }
    } catch (...) {
        // a line that cannot be written is lost
    }
}

int CTraceFileAndLineInfo::FormatHeadA(const CTraceCategory& category, std::uint32_t level, char* buf,
                                       int size) const noexcept {
    int pos = 0;
    buf[0] = '\0';
    const std::uint32_t flags = category.m_flags;
    const char* name = category.m_name ? category.m_name : "";
    // Example: TOKEN's flags 0x14, plus the name, time and file flags its constructor adds, give
    // "[TOKEN][<time>][Level:3][token.cpp(120)]".
    if (flags & TRACE_FLAG_NAME) Put(buf, size, &pos, "[%s]", name);
    // The name is plain ASCII: its wide form prints the same characters.
    if (flags & TRACE_FLAG_WIDENAME) Put(buf, size, &pos, "[%s]", name);
    if (flags & TRACE_FLAG_TIME) {
        ArxSystemTime st{};
        API::GetLocalTime(&st);
        Put(buf, size, &pos, "[%02d,%02d:%02d:%02d.%03d]", st.day, st.hour, st.minute, st.second, st.millisecond);
    }
    if (!(flags & TRACE_FLAG_NOLEVEL)) Put(buf, size, &pos, "[Level:%d]", static_cast<int>(level));
    if (m_pszFileName) {
        if (flags & TRACE_FLAG_FILELINE)
            Put(buf, size, &pos, "[%s(%d)]", m_pszFileName, m_nLineNo);
        else if (flags & TRACE_FLAG_SHORTFILE)
            Put(buf, size, &pos, "[%s(%d)]", ShortName(m_pszFileName), m_nLineNo);
    }
    if (flags & TRACE_FLAG_PIDTID)
        Put(buf, size, &pos, "[PID:%d][TID:%d]", API::GetCurrentProcessId(), API::GetCurrentThreadId());
    return pos;
}

void CTraceFileAndLineInfo::TraceVA(const CTraceCategory& category, std::uint32_t level, const char* format,
                                    va_list args) const noexcept {
    if (level > category.m_level) return;
    char line[TRACE_LINE_MAX];
    int pos = FormatHeadA(category, level, line, TRACE_LINE_MAX);
    // A header that already fills the line leaves no room, so the text is dropped; a formatting
    // error keeps just the header.
    if (format && pos < TRACE_LINE_MAX - 1) {
        const int n = std::vsnprintf(line + pos, static_cast<std::size_t>(TRACE_LINE_MAX - pos), format, args);
        if (n < 0) line[pos] = '\0';
    }
    category.TraceOutputA(line);
}

void CTraceFileAndLineInfo::operator()(const CTraceCategory& category, std::uint32_t level, const char* format,
                                       ...) const noexcept {
    // Checked before va_start so that a disabled line costs nothing; TraceVA checks again for
    // direct callers.
    if (level > category.m_level) return;
    va_list args;
    va_start(args, format);
    TraceVA(category, level, format, args);
    va_end(args);
}

void CTraceFileAndLineInfo::TraceHex(const CTraceCategory& category, const void* data, int length) const noexcept {
    // There is no level check here: callers such as WriteHex compare the level first.
    if (!data || length <= 0) return;
    const auto* p = static_cast<const unsigned char*>(data);
    // "\t" + 16 * "XX " + "\n" + terminator
    char line[1 + 16 * 3 + 2];
    for (int off = 0; off < length; off += 16) {
        int pos = 0;
        line[pos++] = '\t';
        // Example: 20 bytes give one line of 16 and one of 4.
        const int end = (length - off < 16) ? length - off : 16;
        for (int i = 0; i < end; ++i) {
            static const char kHex[] = "0123456789ABCDEF";
            line[pos++] = kHex[p[off + i] >> 4];
            line[pos++] = kHex[p[off + i] & 0x0F];
            line[pos++] = ' ';
        }
        line[pos++] = '\n';
        line[pos] = '\0';
        category.TraceOutputA(line);
    }
}

CTrace::~CTrace() {
    // Only a trace whose Entry stored a name writes a leave line.
    if (!m_pszFuncName) return;
    if (m_nErrorNo != 0) {
        // The error form always uses level 3: with entry level 5 and category level 3, the entry
        // and OK lines are dropped but the error line is written, showing -1 as 0xffffffff(-1).
        m_info(*m_pCategory, 3, "<Function %s Leave> Error!!!=0x%0x(%d)\n\n", m_pszFuncName,
               static_cast<unsigned>(m_nErrorNo), static_cast<int>(m_nErrorNo));
    } else {
        m_info(*m_pCategory, m_nLevel, "<Function %s Leave> OK\n\n", m_pszFuncName);
    }
}

void CTrace::Entry(std::uint32_t level, const char* name) noexcept {
    m_nLevel = level;
    m_pszFuncName = name;
    m_info(*m_pCategory, level, "<Function %s Entry>\n", name ? name : "");
}

void CTrace::WriteHex(std::uint32_t level, const char* title, const void* data, int length) const noexcept {
    if (level > m_pCategory->m_level) return;
    // For 1 to 16 bytes no newline follows the title, so the single hex line continues it after
    // its tab.
    m_info(*m_pCategory, level, "%s(0x%08X):%s", title ? title : "", static_cast<unsigned>(length),
           (length <= 0 || length > 16) ? "\n" : "");
    m_info.TraceHex(*m_pCategory, data, length);
}

void CTrace::operator()(const char* format, ...) const noexcept {
    if (m_nLevel > m_pCategory->m_level || !format) return;
    char line[TRACE_LINE_MAX];
    // A null file name keeps the source position out of the header.
    const CTraceFileAndLineInfo noPosition(nullptr, 0);
    int pos = noPosition.FormatHeadA(*m_pCategory, m_nLevel, line, TRACE_LINE_MAX);
    va_list args;
    va_start(args, format);
    if (pos < TRACE_LINE_MAX - 1) {
        const int n = std::vsnprintf(line + pos, static_cast<std::size_t>(TRACE_LINE_MAX - pos), format, args);
        if (n < 0) line[pos] = '\0';
    }
    va_end(args);
    pos = static_cast<int>(std::strlen(line));
    // The appended "\n" fits even when the text was cut.
    if (pos >= TRACE_LINE_MAX - 1) pos = TRACE_LINE_MAX - 2;
    line[pos++] = '\n';
    line[pos] = '\0';
    m_pCategory->TraceOutputA(line);
}

}  // namespace ARX
