// The Display app in slot 2 of a temporary root, next to the real System
// app (slot 0, whose 0.0.3 is the date and time the built-in item shows)
// and a small app of values in slot 4; app threads off and the device
// clock fixed, so a test runs the display's cycles itself. The screen is the
// simulated LCD's files (ROOT/dev/lcd/LCD0.*).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "displayApp/lcd2x24.h"
#include "iosApp/IosAppLibrary.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "sysApp/SysAppLibrary.h"

namespace qx::displaytest {

constexpr uint8_t kValueSlot = 4;
constexpr uint8_t kDisplaySlot = 2;
constexpr uint8_t kValueType = 4;
// 2024-02-29 13:45:30, moved on only by the tests.
constexpr int64_t kFixedSeconds = 1709214330;
inline std::atomic<int64_t> g_clockSeconds{kFixedSeconds};
inline int64_t FixedClock() { return g_clockSeconds.load() * 1000000000LL; }

// A meter run's stand-in with values for the display to show: array 0
// floats, 1 signed 16-bit integers, 2 texts, 3 bytes, any index.
class ValueApp : public CqxApp {
public:
    ValueApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = kValueType;
        AssignInstance();
    }
    static CqxBaseApp* Make(uint8_t, uint8_t slot, char* row, char* options) { return new ValueApp(slot, row, options); }
    int RegisterType(uint8_t array, uint16_t) override
    {
        return array == 0   ? RegTypeFLOAT
               : array == 1 ? RegTypeSINT
               : array == 2 ? RegTypeSTRING
               : array == 3 ? RegTypeUCHAR
                            : RegTypeInvalid;
    }
    int RegisterSize(uint8_t array, uint16_t) override
    {
        return array == 0 ? 4 : array == 1 ? 2 : array == 2 ? 65 : array == 3 ? 1 : 0;
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        const int size = RegisterSize(array, index);
        if (size == 0)
            return 0;
        std::string& v = values[array * 65536 + index];
        v.resize(static_cast<size_t>(size), '\0');
        return RegPut(out, access, v.data(), static_cast<uint32_t>(size));
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&) override
    {
        const int size = RegisterSize(array, index);
        if (size == 0)
            return 0;
        values[array * 65536 + index] = std::string(static_cast<const char*>(in), static_cast<size_t>(size));
        return size;
    }
    void WriteConfig() override {}
    std::map<int, std::string> values;
};

// One item as a configuration tool would make it: a label at 0/0, the
// value at 0/1, in the scroll with the dwell given.
inline DisplayItem Item(const char* label, Register value, uint8_t dwell = 5, int8_t width = 9, uint8_t decimals = 2)
{
    DisplayItem d{};
    d.dwell = dwell;
    std::memcpy(d.label1, label, std::min(std::strlen(label), sizeof d.label1));
    d.value = value;
    d.valueRow = 1;
    d.width = width;
    d.decimals = decimals;
    d.label2Column = 10;
    d.label2Row = 1;
    d.areaColumn = 20;
    d.flags = kItemInScroll;
    return d;
}

inline std::string GroupBytes(const char* name, const std::vector<DisplayItem>& items, uint8_t flags = 1)
{
    DisplayGroupHeader h{};
    h.type = 2;
    h.version = 3;
    std::memcpy(h.name, name, std::min(std::strlen(name), sizeof h.name));
    h.flags = flags;
    std::string b(reinterpret_cast<const char*>(&h), sizeof h);
    for (const DisplayItem& d : items)
        b.append(reinterpret_cast<const char*>(&d), sizeof d);
    return b;
}

// One device for the whole suite (its shutdown is slow); every test gets
// an empty display directory, a fresh screen and a new Display app.
class DisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = std::make_unique<qx::test::TempRoot>();
        qx::test::DrainSystemLog();
        DbgUseFile("/mmcData/Logs/display-test.log");
        OSAL_setWallClock(FixedClock);
        // No keypad module unless a test makes one: its absence and the
        // dispatcher's stop cost no waiting.
        SetKeypadWaits(0, 1);
        SetKmioLineWaitMs(5);
        RegisterSysAppLibrary();
        RegisterIosAppLibrary();
        RegisterAppClass(kValueType, ValueApp::Make);
        AppManager = new CqxApp(0);
        ASSERT_TRUE(StartWriteCfgService());
        s_root->write("/qxData/appTable.cfg",
                      qx::test::TableBytes({{0, "Dir =\\"}, {3, ""}, {3, ""}, {3, ""}, {kValueType, ""}}, 6));
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
        // Slots 0-3 start as the default table has them: the display takes
        // slot 2 as an app-table write puts it there.
        DeleteApp(kDisplaySlot, true, 0);
    }
    static void TearDownTestSuite()
    {
        qx::test::StopTable();
        RegisterAppClass(kValueType, nullptr);
        OSAL_setWallClock(nullptr);
        SetKeypadWaits(0, 0);
        SetKmioLineWaitMs(0);
        qx::test::DrainSystemLog();
        DbgUseFile(nullptr);
        s_root.reset();
    }
    void SetUp() override
    {
        ASSERT_NE(AppManager, nullptr);
        qx::test::RemoveTree(root.host("/qxData/Display"));
        qx::test::RemoveTree(root.host("/dev/lcd"));
        values = dynamic_cast<ValueApp*>(GetApp(kValueSlot));
        ASSERT_NE(values, nullptr);
        values->SetAnnunciator(kNoCode);
        values->values.clear();
        g_clockSeconds = kFixedSeconds;
    }
    void TearDown() override { Stop(); }

    // Files the test wants are written before Start.
    void Start()
    {
        ASSERT_TRUE(StartAppInSlot(kDisplaySlot, 2, "", "", false, 1));
        display = dynamic_cast<Clcd2x24*>(GetApp(kDisplaySlot));
        ASSERT_NE(display, nullptr);
        display->BeginDisplay();
    }
    // Deletes the Display app as the table does (its files stay).
    void Stop()
    {
        if (display == nullptr)
            return;
        display = nullptr;
        DeleteApp(kDisplaySlot, false, 0);
    }
    void Cycle(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(display->RunCycle());
    }
    void WriteGroup(const char* file, const std::string& bytes) { root.write(std::string("/qxData/Display/") + file, bytes); }
    std::string GroupFile(const char* file) const { return root.read(std::string("/qxData/Display/") + file); }
    bool GroupExists(const char* file) const { return root.exists(std::string("/qxData/Display/") + file); }

    // The screen: text lines, cell codes, custom characters.
    std::string Lcd() const { return root.read("/dev/lcd/LCD0.txt"); }
    std::string LcdLine(int row) const
    {
        const std::string t = Lcd();
        const size_t nl = t.find('\n');
        return row == 0 ? t.substr(0, nl) : t.substr(nl + 1, t.find('\n', nl + 1) - nl - 1);
    }
    uint8_t Cell(int column, int row) const
    {
        const std::string c = root.read("/dev/lcd/LCD0.cells");
        const size_t at = static_cast<size_t>(row * 24 + column);
        return at < c.size() ? static_cast<uint8_t>(c[at]) : ' ';
    }
    std::string Cgram() const { return root.read("/dev/lcd/LCD0.cgram"); }

    template <typename T>
    int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kDisplaySlot, array, index, &v, sizeof v);
    }
    int SetText(uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return AppRegisterSet(kDisplaySlot, array, index, area, sizeof area);
    }
    template <typename T>
    T Get(uint8_t array, uint16_t index)
    {
        T v{};
        EXPECT_EQ(AppRegisterGet(kDisplaySlot, array, index, &v, sizeof v), static_cast<int>(sizeof v))
            << int(array) << "." << index;
        return v;
    }
    std::string Text(uint8_t array, uint16_t index)
    {
        char out[65] = {};
        if (AppRegisterGet(kDisplaySlot, array, index, out, sizeof out) != 65)
            return "<none>";
        return std::string(out, strnlen(out, 65));
    }
    static std::string DateText()
    {
        char out[65] = {};
        GetRegString(0, 0, 3, out);
        return out;
    }
    void SetValue(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kValueSlot, 0, index, v), 4); }

    static inline std::unique_ptr<qx::test::TempRoot> s_root;
    qx::test::TempRoot& root = *s_root;
    Clcd2x24* display = nullptr;
    ValueApp* values = nullptr;
};

}  // namespace qx::displaytest
