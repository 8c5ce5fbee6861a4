// Trace log: named categories with a level threshold, lines with a bracketed header,
// function entry and leave lines, and hex dumps.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "arx/arxdef.h"

namespace ARX {

// Category flags.
inline constexpr std::uint32_t TRACE_FLAG_NAME = 0x01;        // "[%s]" name
inline constexpr std::uint32_t TRACE_FLAG_WIDENAME = 0x02;    // "[%S]" name as wide text
inline constexpr std::uint32_t TRACE_FLAG_TIME = 0x04;        // "[dd,hh:mm:ss.mmm]"
inline constexpr std::uint32_t TRACE_FLAG_FILELINE = 0x08;    // "[%s(%d)]" full source path
inline constexpr std::uint32_t TRACE_FLAG_SHORTFILE = 0x10;   // "[%s(%d)]" last path component
inline constexpr std::uint32_t TRACE_FLAG_PIDTID = 0x20;      // "[PID:%d][TID:%d]"
inline constexpr std::uint32_t TRACE_FLAG_NOLEVEL = 0x40;     // no "[Level:%d]"
inline constexpr std::uint32_t TRACE_FLAG_TOFILE = 0x1000000; // file instead of stdout

// Size of the line buffer; longer lines are cut at one character less.
inline constexpr int TRACE_LINE_MAX = 2048;

// A trace category. The file is either an absolute path or a bare name; a bare name is
// looked up in the runtime directory (kavra::RuntimePath) each time a line is written,
// so the directory can be changed after load.
class CTraceCategory {
public:
    constexpr CTraceCategory(std::uint32_t flags, std::uint32_t level, const char* name,
                             const char* file = nullptr) noexcept
        : m_flags(flags | TRACE_FLAG_NAME | (file ? (TRACE_FLAG_TIME | TRACE_FLAG_TOFILE) : 0u)),
          m_level(level),
          m_name(name),
          m_file(file) {}

    bool IsEnabled(std::uint32_t level) const noexcept { return level <= m_level; }
    std::uint32_t GetLevel() const noexcept { return m_level; }
    void SetLevel(std::uint32_t level) noexcept { m_level = level; }
    std::uint32_t GetFlags() const noexcept { return m_flags; }
    void SetFlags(std::uint32_t flags) noexcept { m_flags = flags; }
    const char* GetName() const noexcept { return m_name; }
    const char* GetFile() const noexcept { return m_file; }
    // Redirects the category; the text must outlive the category's use. A null file
    // means standard output.
    void SetFile(const char* file) noexcept {
        m_file = file;
        if (file) m_flags |= TRACE_FLAG_TOFILE; else m_flags &= ~TRACE_FLAG_TOFILE;
    }

    // Writes text as it stands (no header) to the category's output.
    void TraceOutputA(const char* text) const noexcept;

    std::uint32_t m_flags;
    std::uint32_t m_level;
    const char* m_name;
    const char* m_file;
};

// The library's general category: "TraceGeneral", level 4, standard output.
extern CTraceCategory arxTraceGeneral;

// Name of the trace file of the token library and the PKCS#11 module, in the runtime
// directory.
inline constexpr const char* kKavraTraceFileName = "Kavra_ORBA_XJ.log";

// The source position a line reports.
class CTraceFileAndLineInfo {
public:
    CTraceFileAndLineInfo(const char* file, int line) noexcept : m_pszFileName(file), m_nLineNo(line) {}

    // Writes one line at the given level; the caller supplies its own trailing "\n".
    [[gnu::format(printf, 4, 5)]] void operator()(const CTraceCategory& category, std::uint32_t level,
                                                  const char* format, ...) const noexcept;
    void TraceVA(const CTraceCategory& category, std::uint32_t level, const char* format,
                 va_list args) const noexcept;
    // The hex lines of a dump: per 16 bytes a tab, "%02X " per byte and "\n".
    void TraceHex(const CTraceCategory& category, const void* data, int length) const noexcept;

    // Builds the header into buf (size bytes); returns its length.
    int FormatHeadA(const CTraceCategory& category, std::uint32_t level, char* buf, int size) const noexcept;

    const char* m_pszFileName;  // null: the header shows no source position
    int m_nLineNo;
};

// Function trace: an entry line, optional lines and dumps, and the leave line at scope end.
class CTrace {
public:
    CTrace(const char* file, int line, const CTraceCategory* category = nullptr) noexcept
        : m_info(file, line), m_pCategory(category ? category : &arxTraceGeneral) {}
    ~CTrace();
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    // Stores level and name and writes "<Function %s Entry>".
    void Entry(std::uint32_t level, const char* name) noexcept;
    // A non-zero error number turns the leave line into the error form.
    void SetErrorNo(long error) noexcept { m_nErrorNo = error; }
    long GetErrorNo() const noexcept { return m_nErrorNo; }

    void WriteHex(const char* title, const void* data, int length) const noexcept {
        WriteHex(m_nLevel, title, data, length);
    }
    void WriteHex(std::uint32_t level, const char* title, const void* data, int length) const noexcept;

    // A line at the entry level without source position; "\n" is appended.
    [[gnu::format(printf, 2, 3)]] void operator()(const char* format, ...) const noexcept;

    const CTraceCategory& Category() const noexcept { return *m_pCategory; }
    std::uint32_t Level() const noexcept { return m_nLevel; }

private:
    CTraceFileAndLineInfo m_info;
    const CTraceCategory* m_pCategory;
    std::uint32_t m_nLevel = 7;
    long m_nErrorNo = 0;
    const char* m_pszFuncName = nullptr;
    std::uint32_t m_reserved = 0;
};

}  // namespace ARX

namespace Kavra {
// Load-time categories of the deliverables: "TOKEN" of the token library and "P11" of the
// PKCS#11 module, flags 0x14, level 0 (setting KAVRA_TRACE_LEVEL raises it), both appending to the runtime directory's
// "Kavra_ORBA_XJ.log".
extern ARX::CTraceCategory g_TokenTrace;
extern ARX::CTraceCategory g_P11Trace;
}  // namespace Kavra

// One line from the current source position: ARX_TRACE(cat, 3, "x=%d\n", x).
#define ARX_TRACE(category, level, ...) \
    ::ARX::CTraceFileAndLineInfo(__FILE__, __LINE__)((category), (level), __VA_ARGS__)

// A function trace named after the enclosing function: ARX_FUNC_TRACE(t, cat, 3).
#define ARX_FUNC_TRACE(var, category, level)            \
    ::ARX::CTrace var(__FILE__, __LINE__, &(category)); \
    var.Entry((level), __func__)
