/*
 * Platform pieces of the runtime: a mutex wrapper that throws on failed setup or locking, counters
 * guarded by the one process-wide lock g_csTheadSafe, and process, thread and clock queries.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "arx/arxexcept.h"
#include "arx/arxsync.h"

namespace ARX {

CCriticalSection::CCriticalSection() {
    const int err = pthread_mutex_init(&m_mutex, nullptr);
    // The pthread error is converted by HResultFromError and thrown, so construction fails instead
    // of leaving a mutex that cannot be used.
    if (err != 0) ArxThrow(HResultFromError(err));
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }

void CCriticalSection::Enter() {
    const int err = pthread_mutex_lock(&m_mutex);
    if (err != 0) ArxThrow(HResultFromError(err));
}

void CCriticalSection::Leave() { pthread_mutex_unlock(&m_mutex); }

void ArxTheadSafe_Enter() { g_csTheadSafe.Enter(); }
void ArxTheadSafe_Leave() { g_csTheadSafe.Leave(); }

namespace API {

std::int32_t SafeIncrement(std::int32_t* p) {
    ArxTheadSafe_Enter();
    // Every counter shares this one lock, and the value returned is the one this call produced.
    const std::int32_t n = ++*p;
    ArxTheadSafe_Leave();
    return n;
}

std::int32_t SafeDecrement(std::int32_t* p) {
    ArxTheadSafe_Enter();
    const std::int32_t n = --*p;
    ArxTheadSafe_Leave();
    return n;
}

int GetCurrentProcessId() noexcept { return static_cast<int>(getpid()); }

// The kernel's thread id: unique per thread and the same number other tools show.
int GetCurrentThreadId() noexcept { return static_cast<int>(syscall(SYS_gettid)); }

void GetLocalTime(ArxSystemTime* st) noexcept {
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    st->year = tmv.tm_year + 1900;
    st->month = tmv.tm_mon + 1;
    st->day = tmv.tm_mday;
    st->hour = tmv.tm_hour;
    st->minute = tmv.tm_min;
    st->second = tmv.tm_sec;
    // time() counts whole seconds, so the milliseconds are always 0.
    st->millisecond = 0;
}

}  // namespace API
}  // namespace ARX
