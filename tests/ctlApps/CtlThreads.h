// The threads the control apps start, as the process's thread table
// shows them.
#pragma once

#include <cstring>

#include "osal/osal_thread.h"
#include "qxCommon/ThreadCreate.h"

namespace qx::test {

// Threads of the process with this name (as the thread table keeps it,
// blanks as underscores) that still run.
inline int RunningThreads(const char* wanted)
{
    int count = 0;
    ThreadLock(true);
    uint32_t n = 0;
    ThreadQuery(0, &n);
    for (uint32_t i = 0; i < n; ++i) {
        char name[65] = {};
        OSAL_THREAD h = nullptr;
        ThreadQuery(2, i, name);
        ThreadQuery(1, i, &h);
        uint32_t code = 0;
        if (std::strcmp(name, wanted) == 0 && h != nullptr && OSAL_thread_getExitCode(h, &code) == 0 &&
            code == OSAL_THREAD_STILL_ACTIVE)
            ++count;
    }
    ThreadLock(false);
    return count;
}

}  // namespace qx::test
