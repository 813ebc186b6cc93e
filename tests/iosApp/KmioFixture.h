// The I/O Interface app in slot 4 of a temporary root, built by the
// framework's factory with the app threads off: the test runs the
// scanner's cycles, the output pass and the configuration write itself on
// a clock of its own. Modules are the simulated bus's files (KmioBus).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "iosApp/IosAppLibrary.h"
#include "iosApp/iosApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "support/KmioBus.h"

namespace qx::kmiotest {

inline std::atomic<uint32_t> g_ms{1000000};
inline uint32_t TestClock() { return g_ms.load(); }

// Slots 0-3 always hold the default table's apps.
constexpr uint8_t kIoSlot = 4;

// "KMIO.cfg" bytes: header {1, version, 0} and the record (cut to n bytes).
inline std::string ConfigBytes(const KmioConfig& c, uint16_t version = 5, size_t n = sizeof(KmioConfig))
{
    const FileHeader3 h{1, version};
    std::string b(reinterpret_cast<const char*>(&h), 3);
    b.append(reinterpret_cast<const char*>(&c), n);
    return b;
}

inline KmioConfig DefaultConfig(uint8_t bus = 1)
{
    KmioConfig c{};
    c.busSpeed = 3;
    c.bus = bus;
    c.enabled = 1;
    c.modulesRun = 1;
    c.scanInterval = 1;
    c.firstScanState = 2;
    std::memset(c.reload, 1, sizeof c.reload);
    c.failSafeTimeoutMs = 3000;
    c.failSafeMode = 255;
    return c;
}

class KmioTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        qx::test::DrainSystemLog();
        SetKmioClock(TestClock);
        RegisterIosAppLibrary();
        DbgUseFile("/mmcData/Logs/kmio-test.log");
    }
    void TearDown() override
    {
        StopApp();
        if (m_standAlone) {
            SetWriteCfgService(m_savedService);
            m_standAlone = false;
        }
        SetKmioClock(nullptr);
        for (int k = 0; k < static_cast<int>(KmioKind::Count); ++k)
            RegisterKmioModuleClass(static_cast<KmioKind>(k), nullptr);
        qx::test::DrainSystemLog();
        DbgUseFile(nullptr);
    }
    // The framework's stand-in as app 0 and no configuration-write
    // service, as in a process of its own: a System app class or a service
    // left by an earlier fixture would hold the table's shutdown. The
    // service comes back at the end, for the fixtures that follow.
    void StandAlone()
    {
        RegisterAppClass(0, nullptr);
        m_savedService = GetWriteCfgService();
        SetWriteCfgService(nullptr);
        m_standAlone = true;
    }
    // The default table's placeholders and the I/O Interface app, threads off.
    void StartApp()
    {
        AppManager = new CqxApp(0);
        root.write("/qxData/appTable.cfg", qx::test::TableBytes({{0, "Dir =\\"}, {3, ""}, {3, ""}, {3, ""}, {1, ""}}, 6));
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
        app = dynamic_cast<CkmioApp*>(GetApp(kIoSlot));
        ASSERT_NE(app, nullptr);
    }
    void StopApp()
    {
        if (AppManager == nullptr)
            return;
        app = nullptr;
        qx::test::StopTable();
    }
    // One scanner cycle a second later; the log lines it queued.
    std::string Cycle(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            g_ms += 1000;
            app->ScannerCycle();
        }
        return qx::test::DrainSystemLog();
    }
    template <typename T>
    T Get(uint8_t array, uint16_t index)
    {
        T v{};
        EXPECT_EQ(AppRegisterGet(kIoSlot, array, index, &v, sizeof v), static_cast<int>(sizeof v))
            << int(array) << "." << index;
        return v;
    }
    template <typename T>
    int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kIoSlot, array, index, &v, sizeof v);
    }
    std::string ConfigFile() const { return root.read("/qxData/IOS/KMIO.cfg"); }

    qx::test::KmioBus bus{root};
    CkmioApp* app = nullptr;

private:
    WriteCfgService* m_savedService = nullptr;
    bool m_standAlone = false;
};

// A module that records what the app asks of it.
struct ModuleLog {
    std::vector<std::string> calls;
    std::atomic<int> saves{0};
    std::atomic<int> deleted{0};
    std::atomic<uint32_t> failSafeMs{0};
};
inline ModuleLog g_log;

class RecordingModule : public CKmioPort {
public:
    explicit RecordingModule(CkmioApp& app) : m_app(app) {}
    ~RecordingModule() override { g_log.deleted++; }
    void LoadConfig() override { g_log.calls.push_back("load"); }
    void SetDefaults() override { g_log.calls.push_back("defaults"); }
    void SaveConfig() override { g_log.saves++; }
    void DeleteConfig() override { g_log.calls.push_back("delete-files"); }
    void ApplyFailSafe(uint8_t on) override { g_log.calls.push_back(on ? "failsafe" : "normal"); }
    void UpdateFailSafeTimeout(uint16_t ms) override { g_log.failSafeMs = ms; }
    // A reading changes the module's files: the group is marked for the
    // next configuration write.
    int ModuleRegisterSet(bool, uint16_t, const void*, const RegAccess&) override
    {
        m_app.MarkModuleConfigChanged(KmioGroupOf(Address()));
        return 4;
    }
    int SetCalibrationRequest(uint16_t index, const void*) override
    {
        g_log.calls.push_back("cal " + std::to_string(index));
        return 64;
    }

protected:
    CkmioApp& m_app;
};

inline CKmioPort* MakeRecording(CkmioApp& app, uint8_t)
{
    auto* m = new RecordingModule(app);
    m->SetIdRegister(32);
    return m;
}

inline void ResetLog()
{
    g_log.calls.clear();
    g_log.saves = 0;
    g_log.deleted = 0;
    g_log.failSafeMs = 0;
}

}  // namespace qx::kmiotest
