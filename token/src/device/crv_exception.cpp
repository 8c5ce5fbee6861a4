/*
 * Builds the library's coded exception with a copy of the failed step's message and its source
 * position. Each text is copied into a fixed field, cut to fit, and GetPositon renders all of them
 * as one short text for callers that report where a failure arose.
 */
#include "device/crv_exception.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kavra {

namespace {
void CopyText(char (&dst)[CCrvException::kTextSize], const char* src) noexcept {
    // A null source becomes an empty string, and snprintf cuts longer text to 199 characters plus
    // the terminator.
    std::snprintf(dst, sizeof(dst), "%s", src ? src : "");
}
}  // namespace

CCrvException::CCrvException(long code, const char* message, const char* file, const char* function,
                             uint32_t line) noexcept
    : ARX::CArxException(code), m_u32Line(line) {
    CopyText(m_szMsg, message);
    CopyText(m_szFile, file);
    CopyText(m_szFunction, function);
}

void CCrvException::GetPositon(char* buffer) const noexcept {
    if (buffer == nullptr) return;
    // Formatted whole first, then cut to the position size.
    char full[3 * kTextSize + 64];
    std::snprintf(full, sizeof(full), "\nMsg:%s\nFile:%s\nFunction:%s\nLine:%d\n", m_szMsg, m_szFile, m_szFunction,
                  static_cast<int>(m_u32Line));
    // The copy keeps at most 149 characters and always ends with a terminator, so a long file path
    // drops the tail, including the line number.
    const size_t n = std::min(std::strlen(full), static_cast<size_t>(kPositionSize - 1));
    std::memcpy(buffer, full, n);
    buffer[n] = '\0';
}

}  // namespace Kavra
