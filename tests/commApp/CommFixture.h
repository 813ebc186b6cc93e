// A temporary root with a real app manager, the file thread and the classes
// of the communication library, a small System app (it answers the board's
// COM port count, register 0.43.12) and a small I/O Interface app (it notes
// the line power outputs 2.8 and 2.9). The own protocol's classes are left
// out, so slots 1-3 have no protocol object. Probe protocols stand in for
// real protocols: code 200 returns from Run at once, code 201
// serves its port and waits in a read of 60 s.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/HoldApp.h"
#include "commApp/Protocol/Protocol.h"
#include "osal/osal.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "sysApp/CountingApp.h"
#include "sysApp/SysAppLibrary.h"

namespace qx::test {

// ---- Small apps --------------------------------------------------------------------

// The board's serial ports (System register 0.43.12).
inline std::atomic<uint8_t> g_comPorts{8};
// -1 means that nothing was written since SetUp. The type is wider than the one-byte register so
// that no written value, 0 to 255, can be taken for it.
inline std::atomic<int> g_power8{-1};
inline std::atomic<int> g_power9{-1};

// Stands in for slot 0. The port count is read from g_comPorts at each request, so a change takes
// effect at once without a restart. Other registers go to the base.
class StubSystemApp : public CqxApp {
public:
    StubSystemApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 43 && index == 12)
            return RegPutValue(out, access, g_comPorts.load());
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 43 ? RegTypeUCHAR : CqxApp::RegisterType(array, index);
    }
    void WriteConfig() override {}
};

// Notes the last value written to 2.8 and 2.9, so a test can see whether a communication app
// switched line power on or off.
class StubIoApp : public CqxApp {
public:
    StubIoApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = 1;
        MakeAppDir("IO", 0, row);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // The register is one byte, so one byte is read from the input and 1 is returned as the
        // count taken.
        if (array == 2 && (index == 8 || index == 9)) {
            (index == 8 ? g_power8 : g_power9).store(*static_cast<const uint8_t*>(in));
            return 1;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 2 ? RegTypeUCHAR : CqxApp::RegisterType(array, index);
    }
    void WriteConfig() override {}
};

// ---- Probe protocols ------------------------------------------------------------------

constexpr uint8_t kProbeQuick = 200;
constexpr uint8_t kProbeServe = 201;

// A protocol whose work can be counted from outside. The code chooses one of two behaviours in
// Run, and array 7 shows the run counter as a register. The app's protocol thread calls Run while
// the test thread reads the counters, hence the atomics.
class ProbeProtocol : public CProtocol {
public:
    ProbeProtocol(uint8_t code, CcommApp* owner) : CProtocol(owner), m_serve(code == kProbeServe) { Live().fetch_add(1); }
    ~ProbeProtocol() override
    {
        // Stopping must come first and in this class: the thread runs this class's Run and uses
        // its members, which are already gone when the base destructor starts.
        Stop(true);
        Live().fetch_sub(1);
    }
    // Number of probes now in existence, across all apps. Tests use it to see that a replaced
    // protocol was really deleted.
    static std::atomic<int>& Live()
    {
        static std::atomic<int> n{0};
        return n;
    }

    // The probe keeps nothing in the configuration file: there is nothing to load, and saving
    // succeeds without writing.
    bool LoadConfig(OSAL_FILE) override { return false; }
    bool SaveConfig(OSAL_FILE) override { return true; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 7 && index == 0)
            return RegPutValue(out, access, runs.load());
        // 0 means that the register is not the probe's, which leaves it to the app.
        return 0;
    }
    int RegisterSet(uint8_t array, uint16_t, const void* in, const RegAccess& access) override
    {
        if (array == kProtocolHookArray)
            return TraceHookSet(in, access);
        return 0;
    }
    int RegisterType(uint8_t array) override
    {
        if (array == 7)
            return RegTypeULONG;
        return array == kProtocolHookArray ? RegTypePointer : -1;
    }
    int RegisterSize(uint8_t array) override { return array == 7 || array == kProtocolHookArray ? 4 : 0; }
    int GetPartNumber(char* out65) override { return std::snprintf(out65, 65, "2103200-001"); }
    void Run() override
    {
        // Counted before the choice below, so both kinds of probe show that their thread reached
        // Run.
        runs.fetch_add(1);
        if (!m_serve)
            return;
        CreatePort(GetOwner()->CopySettings().portType);
        // Opens the port only if it is not ready yet, and gives up this run if that fails.
        if (!IsPortReady() && !OpenAppPort())
            return;
        // Much longer than the tests' own waits, so stopping a probe that sits in a read must not
        // depend on the time-out running out.
        SetReadTimeout(60000);
        // Set just before the first read, so a test can wait until the thread is at the port
        // before it sends or stops.
        inRead.store(true);
        // A negative result is no byte, from a time-out or an interrupted read. It is not counted,
        // and the loop then looks at the stop request again.
        while (!ShouldStop())
            if (ReadByte() >= 0)
                received.fetch_add(1);
        inRead.store(false);
    }

    std::atomic<uint32_t> runs{0};
    std::atomic<bool> inRead{false};
    std::atomic<uint32_t> received{0};

private:
    bool m_serve;
};

// The configuration file is not used. The new object is handed over to the caller.
inline CProtocol* MakeProbe(uint8_t code, CcommApp* owner, OSAL_FILE)
{
    return new ProbeProtocol(code, owner);
}

// ---- Fixture --------------------------------------------------------------------------

using Row = TableRow;

// Builds the whole set-up anew for each test: temporary root, app manager, file thread and
// registered classes. SetUp only prepares; a test writes its files first and then starts a table,
// because the apps are built at that moment. TearDown undoes the process-wide parts, which would
// otherwise leak into the next test.
class CommTest : public TempRootTest {
protected:
    static constexpr const char* kDebugLog = "/mmcData/Logs/test.log";

    void SetUp() override
    {
        DrainSystemLog();
        DbgUseFile(kDebugLog);
        // These variables outlive a test, so each one starts from eight ports and no power writes.
        g_comPorts.store(8);
        g_power8.store(-1);
        g_power9.store(-1);
        // The libraries come first, as the registrations below replace some of their entries; in
        // the other order the real classes would win.
        RegisterSysAppLibrary();
        RegisterCommAppLibrary();
        // The base of the communication apps alone: slots 1-3 keep their
        // protocol codes without the own protocol's objects (its tests are
        // in qxTcpProtocol/).
        for (uint8_t code : {ProtocolQxLocal, ProtocolQxRemote, ProtocolTerminal, ProtocolQxTcp})
            RegisterProtocolClass(code, nullptr);
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new StubSystemApp(slot, row, options);
        });
        RegisterAppClass(1, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new StubIoApp(slot, row, options);
        });
        RegisterProtocolClass(kProbeQuick, MakeProbe);
        RegisterProtocolClass(kProbeServe, MakeProbe);
        AppManager = new CqxApp(1);
        // The file thread must run before any app can save.
        ASSERT_TRUE(StartWriteCfgService());
    }
    void TearDown() override
    {
        // The apps must be stopped and deleted before the manager they belong to.
        Shutdown();
        delete AppManager;
        AppManager = nullptr;
        // These flags belong to the process. Left set, they would make the next test's apps start
        // as already released or already stopping.
        StartupDone.store(0);
        AppExiting.store(0);
        StopRequested.store(0);
        OSAL_serialMapClear();
        RegisterAppClass(0, nullptr);
        RegisterAppClass(1, nullptr);
        RegisterProtocolClass(kProbeQuick, nullptr);
        RegisterProtocolClass(kProbeServe, nullptr);
        // Puts back the protocol classes that SetUp took out.
        RegisterCommAppLibrary();
        DrainSystemLog();
        DbgUseFile(nullptr);
    }
    // Stops and deletes every app (once).
    void Shutdown()
    {
        // A test may call Shutdown or Restart itself, and TearDown calls it again; the manager
        // must not be shut down twice.
        if (m_shutDown)
            return;
        m_shutDown = true;
        SystemShutdown(AppManager);
    }
    // Stops every app and starts the table already written again, as a
    // restart of the program would.
    void Restart()
    {
        Shutdown();
        delete AppManager;
        // Cleared before the new manager is made, since the shutdown just done would otherwise
        // still count.
        AppExiting.store(0);
        StartupDone.store(0);
        AppManager = new CqxApp(1);
        ASSERT_TRUE(StartWriteCfgService());
        // There are running apps again, so the Shutdown in TearDown must do its work once more.
        m_shutDown = false;
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
    }
    // Writes "\appTable.cfg" (16 slots), starts it and releases the apps.
    void StartTable(const std::vector<Row>& rows, uint8_t slots = 16)
    {
        root.write("/qxData/appTable.cfg", TableBytes(rows, slots));
        // A failed assertion only leaves this function. The test goes on, so tests that use an app
        // check its pointer first.
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
    }
    // System app, three communication apps and whatever follows.
    void StartCommTable(const std::vector<Row>& more = {})
    {
        // The row number is the slot: System is 0, the communication apps are 1 to 3, and the
        // first row in more becomes slot 4.
        std::vector<Row> rows = {{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"}};
        rows.insert(rows.end(), more.begin(), more.end());
        StartTable(rows);
    }

    static CcommApp* Comm(uint8_t slot) { return dynamic_cast<CcommApp*>(GetApp(slot)); }
    // Null when the slot has no communication app, no protocol, or one that is not a probe. The
    // plain pointer does not keep the probe alive, so it is good only until the app's protocol
    // changes.
    static ProbeProtocol* Probe(uint8_t slot)
    {
        CcommApp* c = Comm(slot);
        return c ? dynamic_cast<ProbeProtocol*>(c->GetProtocol().get()) : nullptr;
    }

    // Host-side register access through the dispatch.
    static int HostSetU8(uint8_t app, uint8_t array, uint16_t index, uint8_t v)
    {
        return AppRegisterSet(app, array, index, &v, 1, RegOrigin::Host);
    }
    static int HostSetU16(uint8_t app, uint8_t array, uint16_t index, uint16_t v)
    {
        return AppRegisterSet(app, array, index, &v, 2, RegOrigin::Host);
    }
    static int HostSetText(uint8_t app, uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        // At most 64 characters are copied, so the last byte stays zero. The whole 65-byte area is
        // sent, whatever the length of the text.
        std::strncpy(area, text, 64);
        return AppRegisterSet(app, array, index, area, sizeof area, RegOrigin::Host);
    }
    static std::string HostText(uint8_t app, uint8_t array, uint16_t index)
    {
        char area[65] = {};
        if (AppRegisterGet(app, array, index, area, sizeof area, RegOrigin::Host) <= 0)
            return "<none>";
        area[64] = 0;
        return area;
    }
    static int HostU8(uint8_t app, uint8_t array, uint16_t index)
    {
        uint8_t v = 0;
        // Any answer but exactly one byte becomes -1, which no register value of 0 to 255 can be.
        return AppRegisterGet(app, array, index, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static long HostU16(uint8_t app, uint8_t array, uint16_t index)
    {
        uint16_t v = 0;
        return AppRegisterGet(app, array, index, &v, 2, RegOrigin::Host) == 2 ? v : -1;
    }
    // Makes every pending configuration write now and waits for it.
    static void SaveNow(uint8_t slot)
    {
        CqxBaseApp* app = GetApp(slot);
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(ScheduleWriteCfg(app, 0));
        // Two waits are needed: the pending mark says the request was picked up, the event that
        // the write is finished. After the first alone the file could still be incomplete.
        ASSERT_TRUE(WaitFor([app] { return app->WritePending().load() == 0; }, 5000));
        ASSERT_EQ(OSAL_waitOne(app->GetWriteConfigEvent(), 5000), OSAL_WAIT_OBJECT_0);
    }
    // Names of the protocol threads now running.
    static std::vector<std::string> ProtocolThreads()
    {
        std::vector<std::string> names;
        // Held over the count and the queries, so that no thread joins or leaves the list while it
        // is read by index.
        ThreadLock(true);
        uint32_t n = 0;
        // Query 0 gives the number of entries, 1 the handle of an entry and 2 its name.
        ThreadQuery(0, &n);
        for (uint32_t i = 0; i < n; ++i) {
            char name[65] = {};
            OSAL_THREAD h = nullptr;
            ThreadQuery(2, i, name);
            ThreadQuery(1, i, &h);
            uint32_t code = 0;
            // The list may still hold threads that have ended, so the name alone is not enough:
            // the exit code must say that the thread is active.
            if (std::strncmp(name, "P:", 2) == 0 && h != nullptr && OSAL_thread_getExitCode(h, &code) == 0 &&
                code == OSAL_THREAD_STILL_ACTIVE)
                names.push_back(name);
        }
        ThreadLock(false);
        return names;
    }

    // True once the apps of the current manager are stopped; Restart clears it for the new one.
    bool m_shutDown = false;
};

}  // namespace qx::test
