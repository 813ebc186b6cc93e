// A device started on a root of the test's own, the way main starts it:
// the System app library registered, the apps a fixture builds, start-up
// completed, the System app in slot 0. Restart() shuts it down and starts it
// again on the same root; the debug log goes to a file under the root so
// tests can read what was printed. Registers are reached as kOrigin unless
// a call names another origin.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "support/TempRoot.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"
#include "CountingApp.h"

namespace qx::test {

template <RegOrigin kOrigin>
class SysDeviceTest : public TempRootTest {
protected:
    SysDeviceTest(const char* debugLog, uint32_t writeLimitMs) : debugLog_(debugLog), writeLimitMs_(writeLimitMs) {}

    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }

    // Builds the app manager and its apps: main's part between the library
    // registration and the start-up completion.
    virtual void MakeApps() = 0;

    // Files the test wants in place before the start (a stored
    // configuration, knobs of the devices) are written before Start().
    void Start()
    {
        AppExiting.store(0);
        StopRequested.store(0);
        StartupDone.store(0);
        DbgUseFile(debugLog_);
        RegisterSysAppLibrary();
        MakeApps();
        if (HasFatalFailure())
            return;
        AppManager->StartupComplete();
        sys = dynamic_cast<CsysApp*>(GetApp(0));
        ASSERT_NE(sys, nullptr);
        sys->SetStartupCompleteFlag(1);
    }
    void Stop()
    {
        if (AppManager == nullptr)
            return;
        SystemShutdown(AppManager);
        delete AppManager;
        AppManager = nullptr;
        sys = nullptr;
        DbgUseFile(nullptr);
        AppExiting.store(0);
        StopRequested.store(0);
        StartupDone.store(0);
        ColdStartFlag.store(0);
    }
    void Restart()
    {
        Stop();
        Start();
    }

    // Until the System app's configuration write ran and nothing is
    // pending any more.
    bool WaitWritten() { return WaitWritten(writeLimitMs_); }
    bool WaitWritten(uint32_t limitMs)
    {
        // The WriteConfig event is set once the write that was pending ended.
        return WaitFor(
            [&] {
                return !sys->AnyDirty() && sys->WritePending().load() == 0 &&
                       OSAL_event_isSet(sys->GetWriteConfigEvent());
            },
            limitMs);
    }
    std::string DebugLog() const { return root.read(debugLog_); }
    std::string SystemLog() const { return root.read("/qxData/System.log"); }

    // Register access in the System app's slot.
    int Get(uint8_t array, uint16_t index, void* out, uint32_t size, RegOrigin origin = kOrigin)
    {
        return AppRegisterGet(0, array, index, out, size, origin);
    }
    int Set(uint8_t array, uint16_t index, const void* in, uint32_t size, RegOrigin origin = kOrigin)
    {
        return AppRegisterSet(0, array, index, in, size, origin);
    }
    std::string Text(uint16_t index)
    {
        char out[65] = {};
        if (Get(0, index, out, sizeof out) <= 0)
            return "<none>";
        return std::string(out);
    }
    int SetText(uint16_t index, const char* text, RegOrigin origin = kOrigin)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return Set(0, index, area, sizeof area, origin);
    }
    template <typename T>
    T Value(uint8_t array, uint16_t index)
    {
        T v{};
        EXPECT_EQ(Get(array, index, &v, sizeof v), static_cast<int>(sizeof v)) << int(array) << "." << index;
        return v;
    }
    template <typename T>
    int SetValue(uint8_t array, uint16_t index, T v, RegOrigin origin = kOrigin)
    {
        return Set(array, index, &v, sizeof v, origin);
    }

    CsysApp* sys = nullptr;
    // The next Start() is a cold start (data tree restored from the cold store).
    bool coldStart = false;

private:
    const char* const debugLog_;
    const uint32_t writeLimitMs_;
};

}  // namespace qx::test
