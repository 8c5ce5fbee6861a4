// The process-wide lock and the non-recursive critical section it is made of.
#pragma once

#include <pthread.h>

#include "arx/arxdef.h"

namespace ARX {

class CCriticalSection {
public:
    // Throws HResultFromError of the system error when the mutex cannot be created.
    CCriticalSection();
    // For process-wide objects: statically initialised, usable before any constructor runs.
    struct StaticInit {};
    constexpr explicit CCriticalSection(StaticInit) noexcept : m_mutex(PTHREAD_MUTEX_INITIALIZER) {}
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter();
    void Leave();

private:
    pthread_mutex_t m_mutex;
};

// Holds a critical section for the lifetime of the guard.
class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CCriticalSectionLock() { m_cs.Leave(); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CCriticalSection& m_cs;
};

// The process-wide lock; never destroyed, so reference counts can change during unload.
extern CCriticalSection& g_csTheadSafe;

void ArxTheadSafe_Enter();
void ArxTheadSafe_Leave();

}  // namespace ARX
