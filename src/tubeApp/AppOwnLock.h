// A scoped hold of an app's own lock (counted, no time-out), for the
// meter runs, their threads and the trend apps.
#pragma once

#include "qxCommon/AppLock.h"

class CqxBaseApp;

namespace tubelock {

class OwnLock {
public:
    explicit OwnLock(CqxBaseApp* app) : m_app(app), m_held(AccessLockOwn(app, true, kLockWaitForever)) {}
    ~OwnLock()
    {
        if (m_held)
            AccessUnlockOwn(m_app, true);
    }
    OwnLock(const OwnLock&) = delete;
    OwnLock& operator=(const OwnLock&) = delete;
    explicit operator bool() const { return m_held; }

private:
    CqxBaseApp* m_app;
    bool m_held;
};

}  // namespace tubelock
