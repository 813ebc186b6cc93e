// What all IEC apps of the process share: the runtime's process record,
// its start times and counts, the locks that order starting and stopping.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "iecApp/TimingEntry.h"
#include "osal/osal_process.h"

struct IecShared {
    std::mutex countLock;           // instance counter, texts
    std::mutex liveLock;            // CountLiveIecApps between destructions
    std::recursive_mutex shutdownGuard;  // starting and stopping the runtime
    std::mutex procLock;            // the process record below
    OSAL_PROCESS_INFORMATION proc{};
    OSAL_STARTUPINFO startup{};
    int64_t lastStartMs = -1000000;  // steady clock; far back: no start yet
    std::atomic<uint32_t> startCount{0};
    int instanceCounter = -1;
    bool contextCreated = false;
    char runtimeVersion[65] = {};
    TimingEntry configTiming{100, false};
    // The state machines'.
    std::atomic<bool> ixlManagerInit{false};
    std::atomic<uint32_t> clientInitFailures{0};
    int serverBodyStarts = 0;  // under shutdownGuard
    std::atomic<int> countdown{0};
    TimingEntry poolTiming{10, true};
    TimingEntry stopTiming{5, true};
    std::atomic<uint32_t> poolFailures{0};
};

IecShared& Shared();
