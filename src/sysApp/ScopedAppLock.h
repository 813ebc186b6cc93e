// An app's own lock (counted) held for a scope.
#pragma once

#include <cstdint>

#include "qxCommon/AppLock.h"

// Takes an app's counted lock on construction and gives it back on destruction only if it was
// obtained, so with a finite timeout Held() must be checked first.
class ScopedAppLock {
public:
    explicit ScopedAppLock(CqxBaseApp* app, uint32_t timeoutMs = kLockWaitForever)
        : m_app(app), m_held(AccessLockOwn(app, true, timeoutMs))
    {
    }
    ~ScopedAppLock()
    {
        if (m_held)
            AccessUnlockOwn(m_app, true);
    }
    ScopedAppLock(const ScopedAppLock&) = delete;
    ScopedAppLock& operator=(const ScopedAppLock&) = delete;
    bool Held() const { return m_held; }

private:
    CqxBaseApp* m_app;
    bool m_held;
};
