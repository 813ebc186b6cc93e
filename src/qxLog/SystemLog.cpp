#include "qxLog/SystemLog.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "osal/osal_sync.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

struct Queue {
    OSAL_MUTEX mutex = nullptr;
    std::deque<SystemLogEntry> entries;
};

Queue& Q()
{
    static Queue q;
    return q;
}

// "logMutex", created on first use.
OSAL_MUTEX LogMutex()
{
    static std::once_flag once;
    std::call_once(once, [] { Q().mutex = OSAL_mutex_create("logMutex", false); });
    return Q().mutex;
}

}  // namespace

void LogSystemEvent(const char* text)
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr) {
        PrintDebugString("Failed to create system log mutex");
        return;
    }
    SystemLogEntry e;
    SecondsToPackedDate(&e.when, GetLocalSeconds());
    e.text = text ? text : "";
    if (OSAL_mutex_lock(m, OSAL_INFINITE) != 0) {
        PrintDebugString("Failed to lock syslog queue mutex");
        return;
    }
    while (Q().entries.size() >= kSystemLogQueueMax)
        Q().entries.pop_front();
    Q().entries.push_back(std::move(e));
    OSAL_mutex_release(m);
    if (WriteCfgService* s = GetWriteCfgService())
        s->SystemLogQueued();
}

void LogSystemEvent(const NVX_String& text)
{
    LogSystemEvent(text.Narrow().c_str());
}

void LogException(const char* text)
{
    std::string s = "Exception: ";
    s += text ? text : "";
    LogSystemEvent(s.c_str());
}

void LogRegisterException(const char* text, int app, int array, int index)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s - %d.%d.%d", text ? text : "", app, array, index);
    LogException(buf);
}

void LogSystemEventIfLogExists(const char* text)
{
    if (FileExists("\\System.log"))
        LogSystemEvent(text);
}

bool PopSystemLogEntry(SystemLogEntry* out)
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr || OSAL_mutex_lock(m, OSAL_INFINITE) != 0)
        return false;
    bool taken = false;
    if (!Q().entries.empty()) {
        if (out)
            *out = std::move(Q().entries.front());
        Q().entries.pop_front();
        taken = true;
    }
    OSAL_mutex_release(m);
    return taken;
}

size_t SystemLogQueueSize()
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr || OSAL_mutex_lock(m, OSAL_INFINITE) != 0)
        return 0;
    const size_t n = Q().entries.size();
    OSAL_mutex_release(m);
    return n;
}

void AppendTimestampedLine(const char* path, const char* text)
{
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    if (!FileHandleValid(f)) {
        NVX_String c(path);
        f = FileCreate(c, kFileAttrNormal);
    }
    if (!FileHandleValid(f))
        return;
    PackedDateTime t{};
    SecondsToPackedDate(&t, GetLocalSeconds());
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d %s\n", t.month, t.day, t.year, t.hour,
                                t.minute, t.second, text ? text : "");
    if (OSAL_setFilePointer(f, 0, 2, nullptr) == 0 && n > 0)
        FileWrite(f, line, static_cast<uint32_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
    FileClose(f);
}

void LogStartupEvent(const char* text)
{
    AppendTimestampedLine("\\Startup.log", text);
}

void DeleteStartupLog()
{
    NVX_String p(L"\\Startup.log");
    FileDelete(p);
}
