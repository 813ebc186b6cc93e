/*
 * Runs one shared thread for the control apps of a type. Attach counts an app in and starts Entry,
 * which passes StartGate and then calls the pass function at each top of second; a pass can use
 * StepEach to walk the app table and visit the pinned apps. Detach counts an app out and stops the
 * thread with the last one. The free functions at the end give such apps their name, part number
 * and first set-up.
 */
#include "operApp/ControlAppThread.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "osal/osal_thread.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"

namespace {

constexpr uint32_t kThreadStopMs = 10000;

bool GateTick() { return !AppExiting.load() && !OSAL_thread_stopRequested() && WaitTOS(0) != 0; }

}  // namespace

ControlAppThread::ControlAppThread(const char* name, uint8_t appType, int priority, Pass pass, uint8_t alsoType,
                                   bool waitFirstUnlocked)
    : m_appType(appType),
      m_alsoType(alsoType),
      m_priority(priority),
      m_pass(pass),
      m_waitFirstUnlocked(waitFirstUnlocked),
      m_slot(new TubeThreadSlot(name, kThreadStopMs))
{
}

uint8_t ControlAppThread::FirstSlot() const
{
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        if (IsType(GetAppType(s)))
            return s;
    return count;
}

// Start-up complete, then the "delay=" of the first app of the type (read
// from a copy, so that no app stays pinned while the thread waits).
void ControlAppThread::StartGate()
{
    std::string options;
    {
        PinnedApp pin(FirstSlot());
        if (pin) {
            if (m_waitFirstUnlocked) {
                WaitAppUnlocked(pin.get());
                options = pin->GetOptions().Narrow();
            } else {
                options = pin->GetOptions().Narrow() + " ";
            }
        }
    }
    WaitStartupComplete(0, nullptr);
    const StartGateOptions g = ParseStartGate(options.c_str());
    // A delay of 5 waits for five tops of second after start-up; a stop request or process exit
    // ends the wait early.
    for (uint32_t i = 0; i < g.delay && GateTick(); ++i) {
    }
}

uint32_t ControlAppThread::Entry(void* arg)
{
    auto* self = static_cast<ControlAppThread*>(arg);
    SetThreadPriority(OSAL_thread_current(), self->m_priority);
    self->StartGate();
    while (!AppExiting.load() && !OSAL_thread_stopRequested()) {
        if (self->m_pass() == 0 || AppExiting.load())
            break;
        if (WaitTOS(0) == 0)
            break;
    }
    self->m_slot->EndOfThread();
    return self->m_appType;
}

void ControlAppThread::Attach()
{
    m_objects.fetch_add(1);
    if (m_ownThread.load() && AppThreadsEnabled.load() != 0)
        m_slot->Start(Entry, this);
}

void ControlAppThread::Detach(CqxBaseApp* app)
{
    // fetch_sub gives the count before the subtraction, so 1 means that this was the last app.
    if (m_objects.fetch_sub(1) == 1) {
        // The number of holds is kept, so that the caller gets its lock back at the same depth
        // after the stop.
        const int holds = AccessUnlockAll(app, nullptr);
        m_slot->Stop();
        if (holds > 0)
            AccessRelock(app, holds, nullptr);
    }
}

uint32_t ControlAppThread::StepEach(Visit visit, void* ctx, bool startedOnly) const
{
    uint32_t counted = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        if (!IsType(GetAppType(slot)))
            continue;
        PinnedApp pin(slot);
        CqxBaseApp* app = pin.get();
        if (app == nullptr || app->IsStopped())
            continue;
        uint8_t status = 0;
        // An app whose slot has not started is visited with run false. It is still counted, so the
        // thread does not end while that app waits to start.
        const bool run =
            !startedOnly || (AppTableGetStatus(slot, &status) != 0 && status == kSlotStatusStarted);
        if (visit(app, run, ctx))
            ++counted;
    }
    return counted;
}

int ControlAppName(CqxBaseApp& app, const char* stored, size_t size, char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(&app);
    // The qualified call picks the base class version; a virtual call would come back here from an
    // app whose GetName uses this function.
    if (stored[0] == 0)
        return app.CqxBaseApp::GetName(out65);
    // size must not exceed 65: up to size - 1 characters go into the 65 zeroed bytes, and a zero
    // left behind ends the text.
    const size_t n = strnlen(stored, size - 1);
    std::memset(out65, 0, 65);
    std::memcpy(out65, stored, n);
    return static_cast<int>(n);
}

int ControlAppPartNumber(uint8_t appType, uint8_t revision, char* out65)
{
    AppTypeDescriptor d{};
    if (out65 == nullptr)
        return 0;
    if (!GetAppTypeDescriptor(appType, &d)) {
        out65[0] = 0;
        return 0;
    }
    // Part number 12345 with revision 2 gives "0012345-002", and 11 is returned.
    return std::snprintf(out65, 65, "%07ld-%03d", static_cast<long>(d.partNumber), revision);
}

void ControlAppSetUp(const CqxBaseApp& app, uint8_t slot, const char* options65, const char* defaults,
                     NVX_String& options)
{
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", defaults);
        SetSlotOptions(opts, slot);
        options = NVX_String(opts);
    }
    const char* dir = app.GetAppDir();
    if (dir != nullptr && !DirExists(dir))
        DirCreate(dir);
}
