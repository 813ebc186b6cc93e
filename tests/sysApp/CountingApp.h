// A small app for the file-thread tests: counts its WriteConfig calls and
// notes when, on which thread and whether it held its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"

namespace qx::test {

class CountingApp : public CqxApp {
public:
    CountingApp(uint8_t slot, const char* row = "", uint8_t type = 9, AppRole role = AppRole::Table)
        : CqxApp(slot, row, "", role)
    {
        m_type = type;
        m_version = 1;
    }
    // Lets other threads take the lock, as StartupComplete does.
    void ReleaseCreationHold() { AccessUnlock(this, GetLock(), false); }

    void WriteConfig() override
    {
        lastWriteMs.store(OSAL_get_time_ms64());
        writerTid.store(OSAL_getCurrentTid());
        const bool held = OSAL_mutex_owner(GetLock()) == OSAL_getCurrentTid() && LockCount().load() >= 1;
        if (!held)
            unlockedWrites.fetch_add(1);
        if (onWrite)
            onWrite(*this);
        writes.fetch_add(1);
    }

    std::atomic<int> writes{0};
    std::atomic<int> unlockedWrites{0};
    std::atomic<uint64_t> lastWriteMs{0};
    std::atomic<int32_t> writerTid{0};
    // Runs inside WriteConfig, before the count moves.
    std::function<void(CountingApp&)> onWrite;
};

// Polls until pred() holds or limitMs passed; the last value of pred().
inline bool WaitFor(const std::function<bool()>& pred, uint32_t limitMs)
{
    const uint64_t until = OSAL_get_time_ms64() + limitMs;
    while (!pred()) {
        if (OSAL_get_time_ms64() >= until)
            return pred();
        OSAL_sleep(5);
    }
    return true;
}

}  // namespace qx::test
