#include "sysApp/SysAppLibrary.h"

#include <atomic>

#include "qxBaseApp/WriteCfgService.h"
#include "sysApp/DataCollector.h"
#include "sysApp/FileThread.h"
#include "sysApp/sysOSAL.h"

namespace {
std::atomic<CFileThread*> g_fileThread{nullptr};
}

void RegisterSysAppLibrary()
{
    // The factory builds the System app for type 0.
    RegisterSysAppClass();
    RegisterDataCollector();
    if (g_fileThread.load() != nullptr)
        return;
    // Lives as long as the process: threads of the exit path may still ask
    // for writes (they are refused once the thread ended).
    auto* t = new CFileThread;
    CFileThread* expected = nullptr;
    if (!g_fileThread.compare_exchange_strong(expected, t)) {
        delete t;
        return;
    }
    SetWriteCfgService(t);
}

CFileThread* GetProcessFileThread()
{
    return g_fileThread.load();
}
