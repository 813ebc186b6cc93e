// A device started from an app table of the test's own: the System app in
// slot 0 and recording test apps in the slots the test names (measurement
// and batch-log types among them), start-up completed. The recording app
// keeps every register write it is given and writes a small configuration
// file into its own directory.
#pragma once

#include "qxBaseApp/qxRegister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/TableFixture.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "SysDeviceFixture.h"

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

class SysTableTest : public SysDeviceTest<RegOrigin::Host> {
protected:
    static constexpr const char* kDebugLog = "/mmcData/Logs/systable-test.log";
    static constexpr uint8_t kRecorderTypes[] = {4, 5, 77};

    SysTableTest() : SysDeviceTest(kDebugLog, 5000) {}

    // The table of the start; slots past the rows stay empty.
    virtual std::vector<TableRow> Rows() const
    {
        return {{0, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}, {kEmptyAppType, ""}, {4, "Dir = \\Meter-1"},
                {5, "Dir = \\Meter-2"}, {77, "Dir = \\Batch-1"}};
    }
    virtual size_t Slots() const { return 10; }

    void TearDown() override
    {
        Stop();
        for (uint8_t t : kRecorderTypes)
            RegisterAppClass(t, nullptr);
    }
    void MakeApps() override
    {
        DrainSystemLog();
        for (uint8_t t : kRecorderTypes)
            RegisterAppClass(t, &RecorderApp::Make);
        if (!root.exists("/qxData/appTable.cfg"))
            root.write("/qxData/appTable.cfg", TableBytes(Rows(), Slots()));
        AppManager = new CqxApp(1);
        // As main does: the flag is set once the app manager exists.
        ColdStartFlag.store(coldStart ? 1 : 0);
        ASSERT_TRUE(StartWriteCfgService());
        ASSERT_TRUE(ReadAppTable(AppManager));
    }
    RecorderApp* Recorder(uint8_t slot) { return dynamic_cast<RecorderApp*>(GetApp(slot)); }
    // A question about the recorder of a slot, asked with the slot pinned:
    // the System app may be replacing the app meanwhile.
    template <typename F>
    static bool AskRecorder(uint8_t slot, F question)
    {
        PinnedApp pinned(slot);
        auto* r = dynamic_cast<RecorderApp*>(pinned.get());
        return r != nullptr && question(*r);
    }
};

}  // namespace qx::test
