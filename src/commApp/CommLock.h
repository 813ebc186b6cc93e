// Scoped forms of the app lock for the communication apps and protocols.
//
// AppLockHold (qxCommon/AppLock.h) takes an app's lock for a scope. AppLockReleased
// gives up every hold the calling thread has on an app's lock for a scope
// and takes them back at its end: communication apps do this while they
// delete a protocol, write a configuration file or touch another app's
// registers, so that a protocol thread ending or another app locking in the
// opposite order never waits for this thread.
#pragma once

#include <cstdint>

#include "qxCommon/AppLock.h"

class CqxBaseApp;

class AppLockReleased {
public:
    explicit AppLockReleased(CqxBaseApp* app) : m_app(app), m_holds(app ? AccessUnlockAll(app, nullptr) : 0) {}
    ~AppLockReleased()
    {
        if (m_holds > 0)
            AccessRelock(m_app, m_holds, nullptr);
    }
    AppLockReleased(const AppLockReleased&) = delete;
    AppLockReleased& operator=(const AppLockReleased&) = delete;

private:
    CqxBaseApp* m_app;
    int m_holds;
};

// How long register access waits for an app's lock before it answers as
// refused.
constexpr uint32_t kRegisterLockMs = 10000;
