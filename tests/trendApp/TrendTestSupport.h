// Definitions as hosts write them, and a running table with the trend
// engine, the stub System app (free space in 9.2, a float register that
// items sample) and cycles run directly on a time the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/qxRegister.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "trendApp/TrendFileWriter.h"
#include "trendApp/TrendFiles.h"
#include "trendApp/TrendSystem.h"
#include "trendApp/trendApp.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/TubeTestApps.h"

namespace qx::trendtest {

using qx::tubetest::StubSystemApp;

// The register items sample: System app 50.0 (float).
constexpr uint8_t kValueArray = 50;

// Builds a source from up to 6 data bytes. Shorter data leaves the remaining bytes zero, longer
// data is cut at 6, so {0, 50, 0, 0} fills four bytes and keeps two zeros.
inline TrendSource Source(uint8_t kind, std::vector<uint8_t> data = {})
{
    TrendSource s{};
    s.kind = kind;
    std::memcpy(s.data, data.data(), data.size() < 6 ? data.size() : 6);
    return s;
}
// Names app 0, array 50, index 0: the register that SetValue writes through the stub.
inline TrendSource ValueRegister() { return Source(kTrendSrcRegister, {0, kValueArray, 0, 0}); }
inline TrendSource Mode(uint8_t m) { return Source(kTrendSrcConstU8, {m}); }

struct ItemSpec {
    uint8_t statistic = kTrendStatLast;
    uint8_t type = kTrendFloat;
    uint8_t trigger = 0;
    TrendSource compare{};
    TrendSource source = ValueRegister();
};

// A definition file: the header, then each item's label and data, values
// packed after the record time.
struct DefinitionSpec {
    uint8_t appType = 7;
    uint16_t version = 2;
    uint32_t recordCount = 50;
    uint32_t recordSize = 0;  // 0: the items' sizes after the time
    uint32_t sampleInterval = 1;
    uint32_t recordInterval = 10;
    uint8_t mode = 1;
    uint8_t flags = 0;
    uint32_t layoutWord = 0x1234;
    uint32_t triggerItem = 0;
    uint32_t postTriggerLimit = 0;
    std::vector<ItemSpec> items;

    // Lays the items out one behind the other and returns the raw memory of the header followed by
    // that of each entry, so the string has the struct layout and byte order of the machine
    // running the test.
    std::string Bytes() const
    {
        TrendDefinitionFileHeader h{};
        h.appType = appType;
        h.version = version;
        std::strcpy(h.title, "Test trend");
        // The record time takes the first 4 bytes. Two items of 4 bytes each would land at offsets
        // 4 and 8 and make a record of 12.
        uint32_t offset = 4;
        std::vector<TrendDefinitionFileItem> entries;
        for (const ItemSpec& spec : items) {
            TrendItem item{};
            item.source = spec.source;
            item.type = spec.type;
            item.statistic = spec.statistic;
            item.trigger = spec.trigger;
            item.compare = spec.compare;
            item.recordOffset = offset;
            offset += TrendItemSize(spec.type);
            TrendDefinitionFileItem e{};
            std::strcpy(e.label, "SP");
            std::memcpy(e.data, &item, sizeof e.data);
            entries.push_back(e);
        }
        TrendDefinitionSettings& s = h.s;
        s.layoutWord = layoutWord;
        // A recordSize other than 0 replaces the computed sum but leaves the item offsets as they
        // are, so a test can ask for a record larger or smaller than its items need.
        s.recordSize = s.recordSizeWanted = recordSize != 0 ? recordSize : offset;
        s.recordCount = recordCount;
        s.flags = flags;
        s.modeSource = Mode(mode);
        s.sampleInterval = sampleInterval;
        s.recordInterval = recordInterval;
        s.itemCount = s.itemCountWanted = static_cast<uint32_t>(items.size());
        s.triggerItem = triggerItem;
        s.postTriggerLimit = postTriggerLimit;
        std::string out(reinterpret_cast<const char*>(&h), sizeof h);
        for (const auto& e : entries)
            out.append(reinterpret_cast<const char*>(&e), sizeof e);
        return out;
    }
};

// Reads a value at any alignment. A field that would run past the end comes back as zero: 4 bytes
// at offset 8 of a 10-byte string give 0, the same as a stored zero.
template <typename T>
T At(const std::string& bytes, size_t offset)
{
    T v{};
    if (offset + sizeof v <= bytes.size())
        std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// SetUp registers the classes and installs the engine but starts no app, so a test can write
// definitions or change the free space first and then call Start. Pass then drives single cycles.
class TrendEngineTest : public qx::test::TempRootTest {
protected:
    static constexpr uint8_t kSlot = 4;
    static constexpr uint32_t kT0 = 1700000000;  // a multiple of 10 s

    void SetUp() override
    {
        DbgUseFile("/mmcData/Logs/test.log");
        // The stub's registers are static and outlive a test, so values left by an earlier one are
        // dropped before the defaults go in.
        StubSystemApp::Values().clear();
        SetFreeSpace(64u << 20);
        SetValue(0.0f);
        RegisterTubeAppLibrary();
        // Registered after the library, so that class 0 creates the stub.
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new StubSystemApp(slot, row, options);
        });
        InstallTrendEngine();
    }
    void TearDown() override
    {
        // Comes first because it flushes the file jobs and stops the table, which has to happen
        // while the engine is still installed.
        Stop();
        RemoveTrendEngine();
        AllowTrendFileJobs();
        RegisterAppClass(0, nullptr);
        RegisterTubeAppLibrary();
        qx::test::DrainSystemLog();
        DbgUseFile(nullptr);
    }
    // threads: the process lets the apps start their threads.
    void Start(bool threads = false)
    {
        AppManager = new CqxApp(threads ? 1 : 0);
        StartDefaultApps(AppManager);
        // Type 7 is also the default appType of DefinitionSpec.
        ASSERT_TRUE(StartAppInSlot(kSlot, 7, "", "", true, 1));
        AppManager->StartupComplete();
        m_started = true;
        AllowTrendFileJobs();
    }
    // Writes outstanding file jobs before the table goes away. A test may call it itself; the
    // cleared flag turns the call from TearDown into a no-op.
    void Stop()
    {
        if (!m_started)
            return;
        FlushTrendFileJobs();
        m_started = false;
        qx::test::StopTable();
    }
    static void SetFreeSpace(uint32_t bytes) { StubSystemApp::Set(9, 2, RegTypeULONG, bytes); }
    static void SetValue(float v) { StubSystemApp::Set(kValueArray, 0, RegTypeFLOAT, v); }

    // Looked up on each call, and null when the slot holds no trend app.
    CtrendApp* Trend() { return dynamic_cast<CtrendApp*>(GetApp(kSlot)); }
    void WriteDefinition(const std::string& name, const DefinitionSpec& d)
    {
        root.write("/qxData/Trend/" + name, d.Bytes());
    }
    // One cycle at t, its file jobs written.
    void Pass(uint32_t t)
    {
        RunTrendSystemPass(t);
        FlushTrendFileJobs();
    }
    std::string DebugLog() { return root.read("/mmcData/Logs/test.log"); }

private:
    bool m_started = false;
};

}  // namespace qx::trendtest
