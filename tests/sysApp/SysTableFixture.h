// A device started from an app table of the test's own: the System app in
// slot 0 and recording test apps in the slots the test names (measurement
// and batch-log types among them), start-up completed. The recording app
// keeps every register write it is given and writes a small configuration
// file into its own directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/TableFixture.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"
#include "CountingApp.h"

namespace qx::test {

inline std::atomic<uint32_t> g_recordersMade{0};

class RecorderApp : public CqxApp {
public:
    struct Write {
        uint8_t array;
        uint16_t index;
        std::string bytes;
    };

    RecorderApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
        : CqxApp(slot, rowText65, options65), serial(++g_recordersMade), row(rowText65 ? rowText65 : "")
    {
        m_type = type;
        m_version = 1;
        AssignInstance();
        if (m_appDir == nullptr)
            MakeAppDir("Rec", m_instance, rowText65);
    }
    static CqxBaseApp* Make(uint8_t type, uint8_t slot, char* rowText65, char* options65)
    {
        return new RecorderApp(type, slot, rowText65, options65);
    }

    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(m);
        writes.push_back({array, index, std::string(static_cast<const char*>(in), access.size)});
        return static_cast<int>(access.size);
    }
    void WriteConfig() override
    {
        const std::string text = "recorder " + std::to_string(serial);
        FileWriteAtomic((std::string(GetAppDir()) + "\\Rec.cfg").c_str(), text.data(),
                        static_cast<uint32_t>(text.size()));
    }
    std::vector<Write> Writes()
    {
        std::lock_guard<std::mutex> g(m);
        return writes;
    }

    const uint32_t serial;
    const std::string row;

private:
    std::mutex m;
    std::vector<Write> writes;
};

class SysTableTest : public TempRootTest {
protected:
    static constexpr const char* kDebugLog = "/mmcData/Logs/systable-test.log";
    static constexpr uint8_t kRecorderTypes[] = {4, 5, 77};

    // The table of the start; slots past the rows stay empty.
    virtual std::vector<TableRow> Rows() const
    {
        return {{0, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}, {4, "Dir = \\Meter-1"},
                {5, "Dir = \\Meter-2"}, {77, "Dir = \\Batch-1"}};
    }
    virtual size_t Slots() const { return 10; }

    void SetUp() override { Start(); }
    void TearDown() override
    {
        Stop();
        for (uint8_t t : kRecorderTypes)
            RegisterAppClass(t, nullptr);
    }
    void Start()
    {
        AppExiting.store(0);
        StopRequested.store(0);
        StartupDone.store(0);
        DrainSystemLog();
        DbgUseFile(kDebugLog);
        RegisterSysAppLibrary();
        for (uint8_t t : kRecorderTypes)
            RegisterAppClass(t, &RecorderApp::Make);
        if (!root.exists("/qxData/appTable.cfg"))
            root.write("/qxData/appTable.cfg", TableBytes(Rows(), Slots()));
        AppManager = new CqxApp(1);
        // As main does: the flag is set once the app manager exists.
        ColdStartFlag.store(coldStart ? 1 : 0);
        ASSERT_TRUE(StartWriteCfgService());
        ASSERT_TRUE(ReadAppTable(AppManager));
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

    // Until the System app's configuration write ran and nothing is pending.
    bool WaitWritten(uint32_t limitMs = 5000)
    {
        return WaitFor(
            [&] {
                return !sys->AnyDirty() && sys->WritePending().load() == 0 &&
                       OSAL_event_isSet(sys->GetWriteConfigEvent());
            },
            limitMs);
    }
    std::string DebugLog() const { return root.read(kDebugLog); }
    std::string SystemLog() const { return root.read("/qxData/System.log"); }
    RecorderApp* Recorder(uint8_t slot) { return dynamic_cast<RecorderApp*>(GetApp(slot)); }

    int Get(uint8_t array, uint16_t index, void* out, uint32_t size)
    {
        return AppRegisterGet(0, array, index, out, size, RegOrigin::Host);
    }
    int Set(uint8_t array, uint16_t index, const void* in, uint32_t size)
    {
        return AppRegisterSet(0, array, index, in, size, RegOrigin::Host);
    }
    std::string Text(uint16_t index)
    {
        char out[65] = {};
        if (Get(0, index, out, sizeof out) <= 0)
            return "<none>";
        return std::string(out);
    }
    int SetText(uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return Set(0, index, area, sizeof area);
    }
    template <typename T>
    T Value(uint8_t array, uint16_t index)
    {
        T v{};
        EXPECT_EQ(Get(array, index, &v, sizeof v), static_cast<int>(sizeof v)) << int(array) << "." << index;
        return v;
    }
    template <typename T>
    int SetValue(uint8_t array, uint16_t index, T v)
    {
        return Set(array, index, &v, sizeof v);
    }

    CsysApp* sys = nullptr;
    // The next Start is a cold start.
    bool coldStart = false;
};

}  // namespace qx::test
