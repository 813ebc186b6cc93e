// The IEC app in a real app table: the table with an IEC-aware factory,
// short runtime and request waits, and helpers for the configuration file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iecApp/IecTestSupport.h"
#include "iecApp/iecApp.h"
#include "qxBaseApp/TableFixture.h"
#include "qxCommon/AppLock.h"

namespace qx::test {

// Builds the IEC apps itself: the factory allows one IEC app per table.
class IecManager : public CqxApp {
public:
    IecManager() : CqxApp(1) {}
    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* row, char* options) override
    {
        // IEC types never reach the base factory; every other type still does.
        if (IsIecAppType(type))
            return new CiecApp(slot, row, options, type);
        return CqxApp::CreateApp(type, slot, row, options);
    }
};

// The three bytes before the block, with the version's low byte first: type 13, version 3 gives
// 13, 3, 0.
inline std::string Header(uint8_t type, uint16_t version)
{
    return std::string{static_cast<char>(type), static_cast<char>(version & 0xff), static_cast<char>(version >> 8)};
}

// The raw memory of the block. A smaller size cuts it short, as a version 1 file needs; a larger
// one than the block would read past it.
inline std::string BlockBytes(const IecConfigBlock& b, size_t size = kIecBlockSize)
{
    return std::string(reinterpret_cast<const char*>(&b), size);
}

inline std::string U32s(std::initializer_list<uint32_t> v)
{
    std::string s;
    for (uint32_t x : v)
        s.append(reinterpret_cast<const char*>(&x), 4);
    return s;
}

class IecAppTest : public TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        // The base class has already made a plain manager. It must be replaced before
        // StartDefaultApps, or IEC apps would come from the wrong factory.
        delete AppManager;
        AppManager = new IecManager;
        // Without threads nothing runs in the background, and a test moves the app on by calling
        // ServerStep itself.
        CiecApp::SetRunThreads(false);
        CiecApp::SetStartGates(false);
        CiecApp::RuntimeTimings t;
        t.settleMs = 200;
        t.failedStartMs = 10;
        t.restartSpacingMs = 0;
        t.pollMs = 10;
        t.endedPollMs = 10;
        t.vmPollMs = 1;
        t.stopBoundMs = 3000;
        t.stepPauseCapMs = 5;
        CiecApp::SetRuntimeTimings(t);
        IxlRetryTimings r;
        r.firstMs = 1500;
        r.baseMs = 50;
        r.stepMs = 10;
        r.noWaitBaseMs = 20;
        r.noWaitStepMs = 5;
        r.tries = 2;
        r.defaultTimeoutMs = 300;
        IXLMessageDispatcher::SetRetryTimings(r);
        StartDefaultApps(AppManager);
    }
    void TearDown() override
    {
        // The apps end with the short waits still in place.
        TableTest::TearDown();
        // These settings are static and outlive the fixture, so later tests would otherwise
        // inherit them.
        CiecApp::SetRunThreads(true);
        CiecApp::SetStartGates(true);
        CiecApp::SetRuntimeTimings(CiecApp::RuntimeTimings{});
        IXLMessageDispatcher::SetRetryTimings(IxlRetryTimings{});
    }
    // The lock is released before returning, and the app still belongs to the table: the pointer
    // is dead after DeleteApp. Returns null if the slot could not be started.
    CiecApp* Start(uint8_t slot, uint8_t type = kIecBasicType)
    {
        if (!StartAppInSlot(slot, type, "", "", true, 1))
            return nullptr;
        CqxBaseApp* app = GetApp(slot);
        AccessUnlock(app, app->GetLock(), false);
        return dynamic_cast<CiecApp*>(app);
    }
    std::string Cfg(int n = 1) const { return root.read("/qxData/IEC-" + std::to_string(n) + "/IEC.cfg"); }
    void WriteCfg(const std::string& bytes, int n = 1) const
    {
        root.write("/qxData/IEC-" + std::to_string(n) + "/IEC.cfg", bytes);
    }
    // A file too short for header and block gives a block of zeros, so check the file's size first
    // where that matters. Indirect entries after the block are ignored.
    static IecConfigBlock Stored(const std::string& file)
    {
        IecConfigBlock b{};
        if (file.size() >= 3 + kIecBlockSize)
            std::memcpy(&b, file.data() + 3, kIecBlockSize);
        return b;
    }
};

}  // namespace qx::test
