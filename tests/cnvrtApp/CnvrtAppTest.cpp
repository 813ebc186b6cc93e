// The Units Conversion app in an app table: its files on a fresh device,
// the definitions and their entries, the units-table and resident-request
// registers, what it refuses, and what it reads back after a restart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cnvrtApp/CnvrtApp.h"
#include "cnvrtApp/CnvrtAppLibrary.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/TimeUtils.h"

namespace {

using qx::test::DrainSystemLog;

constexpr uint8_t kUnitsSlot = 10;
constexpr uint8_t kSourceSlot = 11;
constexpr uint8_t kSourceType = 18;

// Values to convert: 0.n floats in psia (their unit record says so), 1.n
// seconds, and 3.n which reads an entry of the Units Conversion app (a
// chain back to it).
class SourceApp : public CqxApp {
public:
    SourceApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kSourceType; }
    int RegisterType(uint8_t array, uint16_t) override
    {
        return array == 1 ? RegTypeULONG : array == 0 || array == 3 ? RegTypeFLOAT : RegTypeInvalid;
    }
    int RegisterSize(uint8_t array, uint16_t) override { return array <= 3 ? 4 : 0; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 0)
            return RegPutValue(out, access, 14.7f + index);
        if (array == 1)
            return RegPutValue(out, access, static_cast<uint32_t>(1709214330u));
        if (array == 3) {
            float v = 0;
            AppRegisterGet(kUnitsSlot, 0, index, &v, sizeof v);
            return RegPutValue(out, access, v + 1);
        }
        return 0;
    }
    int GetRegUnits(uint8_t array, uint16_t index, void* unitInfo) override
    {
        if (array != 0)
            return 0;
        const UnitRecord r{static_cast<uint8_t>(index), 2, 4, 0, {0, 0}};
        std::memcpy(unitInfo, &r, sizeof r);
        return sizeof r;
    }
    void WriteConfig() override {}
};

uint32_t Spec(uint8_t group, uint8_t unit, uint16_t mods = 0)
{
    return static_cast<uint32_t>(group) << 24 | static_cast<uint32_t>(unit) << 16 | mods;
}

uint16_t Entry(uint16_t def, uint16_t entry) { return static_cast<uint16_t>(def << 8 | entry); }

class CnvrtAppTest : public qx::test::TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        Cnvrt.Unload();
        RegisterCnvrtAppLibrary();
        Register(kCnvrtAppType, GetAppClass(kCnvrtAppType));
        Register(kSourceType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new SourceApp(slot, row, options);
        });
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSourceSlot, kSourceType, "Dir = \\Source", "", true, 1));
        ASSERT_TRUE(StartUnits());
        AppManager->StartupComplete();
        DrainSystemLog();
    }
    void TearDown() override
    {
        TableTest::TearDown();
        Cnvrt.Unload();
    }
    bool StartUnits() { return StartAppInSlot(kUnitsSlot, kCnvrtAppType, "", "", true, 1); }
    void Restart()
    {
        DeleteApp(kUnitsSlot, false, 0);
        ASSERT_TRUE(StartUnits());
    }
    CCnvrtApp* App() { return dynamic_cast<CCnvrtApp*>(GetApp(kUnitsSlot)); }
    template <typename T>
    int Set(uint8_t array, uint16_t index, T v)
    {
        return AppRegisterSet(kUnitsSlot, array, index, &v, sizeof v);
    }
    int SetText(uint8_t array, uint16_t index, const std::string& text)
    {
        char area[65] = {};
        std::memcpy(area, text.data(), std::min<size_t>(text.size(), 65));
        return AppRegisterSet(kUnitsSlot, array, index, area, sizeof area);
    }
    std::string Text(uint8_t array, uint16_t index, int* n = nullptr)
    {
        char t[65];
        std::memset(t, 0x5A, sizeof t);
        const int got = AppRegisterGet(kUnitsSlot, array, index, t, sizeof t);
        if (n != nullptr)
            *n = got;
        return got > 0 ? std::string(t, strnlen(t, sizeof t)) : std::string();
    }
    template <typename T>
    T Get(uint8_t array, uint16_t index, int* n = nullptr)
    {
        T v{};
        const int got = AppRegisterGet(kUnitsSlot, array, index, &v, sizeof v);
        if (n != nullptr)
            *n = got;
        return v;
    }
    std::string Def(int n)
    {
        char name[40];
        std::snprintf(name, sizeof name, "/qxData/Suconvert/CVRT%02X.cvr", n);
        return root.read(name);
    }
};

TEST_F(CnvrtAppTest, AFreshDeviceGetsTheTableTheRecordAndTheDefaultDefinitions)
{
    EXPECT_EQ(root.read("/qxData/Unit_tab.ini").size(), 6243u);
    const std::string cfg = root.read("/qxData/Suconvert/sucnvrt.cfg");
    ASSERT_EQ(cfg.size(), 101u);
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x1a\x01\x00", 3));
    CnvrtConfig c{};
    std::memcpy(&c, cfg.data() + 3, sizeof c);
    EXPECT_EQ(c.type, 26);
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.ident.partNumber, kUnitSoftwarePartNumber);
    EXPECT_EQ(c.ident.revision, kUnitSoftwareRevision);
    EXPECT_EQ(c.ident2.partNumber, kUnitSoftwarePartNumber);
    EXPECT_EQ(c.groups, 38);
    EXPECT_EQ(c.elements, 221);
    EXPECT_STREQ(c.name, "Units Conversion");
    EXPECT_EQ(c.definitions, 18);
    const size_t sizes[18] = {86, 471, 471, 86, 471, 86, 86, 86, 471, 86, 86, 86, 86, 86, 86, 86, 317, 394};
    for (int n = 0; n < 18; ++n) {
        const std::string d = Def(n);
        ASSERT_EQ(d.size(), sizes[n]) << n;
        CvrtDefHeader h{};
        std::memcpy(&h, d.data(), sizeof h);
        EXPECT_EQ(h.kind, kCvrtDefaults[n].kind);
        EXPECT_STREQ(h.name, kCvrtDefaults[n].name);
        EXPECT_EQ(h.number, n);
        EXPECT_EQ(h.enable, 1);
        EXPECT_EQ(Text(251, n), kCvrtDefaults[n].name);
        EXPECT_EQ(Get<uint8_t>(254, n), kCvrtDefaults[n].kind);
    }
    EXPECT_FALSE(root.exists("/qxData/Suconvert/CVRT12.cvr"));
    EXPECT_EQ(Get<uint16_t>(255, 255), 18);
    EXPECT_EQ(Get<uint16_t>(255, 1), 5);
    char name[65] = {};
    App()->GetName(name);
    EXPECT_STREQ(name, "Units Conversion");
}

TEST_F(CnvrtAppTest, TheNumberOfDefinitionsAddsAndRemovesTheirFiles)
{
    EXPECT_EQ(Set<uint16_t>(255, 255, 20), 2);
    EXPECT_EQ(Def(0x12).size(), 86u);
    EXPECT_EQ(Def(0x13).size(), 86u);
    EXPECT_EQ(Get<uint16_t>(255, 255), 20);
    EXPECT_EQ(Get<uint16_t>(255, 19), 0);
    CnvrtConfig c{};
    std::memcpy(&c, root.read("/qxData/Suconvert/sucnvrt.cfg").data() + 3, sizeof c);
    EXPECT_EQ(c.definitions, 20);
    EXPECT_EQ(Set<uint16_t>(255, 255, 18), 2);
    EXPECT_FALSE(root.exists("/qxData/Suconvert/CVRT12.cvr"));
    EXPECT_FALSE(root.exists("/qxData/Suconvert/CVRT13.cvr"));
    std::memcpy(&c, root.read("/qxData/Suconvert/sucnvrt.cfg").data() + 3, sizeof c);
    EXPECT_EQ(c.definitions, 18);
    // Index 255 is the count itself: never more than 254 definitions.
    for (uint16_t n : {255, 300, 65535}) {
        EXPECT_EQ(Set<uint16_t>(255, 255, n), 0) << n;
        EXPECT_EQ(Get<uint16_t>(255, 255), 18);
    }
    EXPECT_FALSE(root.exists("/qxData/Suconvert/CVRT12.cvr"));
}

TEST_F(CnvrtAppTest, EntryCountsStopAtTwoHundredAndKeepTheirEntries)
{
    ASSERT_EQ(Set(3, Entry(1, 2), Spec(2, 4)), 4);
    EXPECT_EQ(Set<uint16_t>(255, 1, 300), 2);
    EXPECT_EQ(Get<uint16_t>(255, 1), 200);
    EXPECT_EQ(Def(1).size(), 86u + 200 * 77);
    EXPECT_EQ(Get<uint32_t>(3, Entry(1, 2)), Spec(2, 4));
    int n = -1;
    Get<float>(0, Entry(1, 199), &n);
    EXPECT_EQ(n, 4);
    Get<float>(0, Entry(1, 200), &n);  // 0x01C8
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Set<uint16_t>(255, 1, 3), 2);
    EXPECT_EQ(Def(1).size(), 86u + 3 * 77);
    EXPECT_EQ(Get<uint32_t>(3, Entry(1, 2)), Spec(2, 4));
    EXPECT_EQ(Set<uint16_t>(255, 1, 0), 2);
    EXPECT_EQ(Def(1).size(), 86u);
    // No definition 18.
    EXPECT_EQ(Set<uint16_t>(255, 18, 1), 0);
}

TEST_F(CnvrtAppTest, AnEntryConvertsItsRegisterAndNamesItsUnits)
{
    const uint16_t e = Entry(1, 0);
    const ::Register src{kSourceSlot, 0, 3};
    ASSERT_EQ(AppRegisterSet(kUnitsSlot, 2, e, &src, sizeof src), 4);
    EXPECT_EQ(Get<float>(0, e), 0.0f) << "no units yet";
    ASSERT_EQ(Set(3, e, Spec(2, 4)), 4);
    ASSERT_EQ(Set(4, e, Spec(2, 0)), 4);
    EXPECT_NEAR(Get<float>(0, e), 17.7 * 6.894757f, 1e-3);
    EXPECT_EQ(Text(1, e), "psia");
    EXPECT_EQ(Text(7, e), "kPa");
    EXPECT_EQ(Text(5, e), "10.1.256");
    EXPECT_EQ(Text(8, e), "    1");
    ASSERT_EQ(SetText(8, e, "Line pressure"), 65);
    EXPECT_EQ(Text(8, e), "Line pressure");
    // In memory and on file.
    const std::string d = Def(1);
    CvrtFileEntry fe{};
    std::memcpy(&fe, d.data() + 86, sizeof fe);
    EXPECT_TRUE(fe.entry.reg == src);
    EXPECT_EQ(fe.entry.fromSpec, Spec(2, 4));
    EXPECT_EQ(fe.entry.toSpec, Spec(2, 0));
    EXPECT_STREQ(fe.name, "Line pressure");
    // The register's own units (spec 255): psia by its unit record, to bar.
    ASSERT_EQ(Set(3, e, kCnvrtOwnUnits), 4);
    ASSERT_EQ(Set(4, e, Spec(2, 5)), 4);
    EXPECT_NEAR(Get<float>(0, e), 17.7 * 6.894757f / 100, 1e-5);
    EXPECT_EQ(Text(1, e), "psia");
    // Entries past the definition's count answer nothing.
    int n = -1;
    Get<float>(0, Entry(1, 5), &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Text(1, Entry(18, 0), &n), "");
    EXPECT_EQ(n, 0);
}

TEST_F(CnvrtAppTest, DateAndTimeEntriesPassTheSecondsAndShowTheDate)
{
    const uint16_t e = Entry(2, 1);
    const ::Register src{kSourceSlot, 1, 0};
    ASSERT_EQ(AppRegisterSet(kUnitsSlot, 2, e, &src, sizeof src), 4);
    ASSERT_EQ(Set(3, e, Spec(17, 0)), 4);
    ASSERT_EQ(Set(4, e, Spec(17, 2)), 4);
    EXPECT_EQ(Get<uint32_t>(0, e), 1709214330u);
    char mdy[65], ymd[65];
    FormatDateTime(1709214330u, 1, 0, nullptr, mdy);
    FormatDateTime(1709214330u, 1, 2, nullptr, ymd);
    EXPECT_EQ(Text(1, e), mdy);
    EXPECT_EQ(Text(7, e), ymd);
}

TEST_F(CnvrtAppTest, HostileEntriesAreRefusedAndChainsBackEndAtOnce)
{
    const uint16_t e = Entry(1, 0);
    struct Case {
        const char* name;
        uint8_t array;
        uint32_t value;
    } cases[] = {
        {"group 100", 3, Spec(100, 0)},
        {"unit 200", 4, Spec(2, 200)},
        {"prefix entry 20", 3, Spec(10, 1, 0x3400)},
        {"time entry 9", 4, Spec(10, 1, 0x0029)},
        {"temperature 4", 3, Spec(3, 4)},
    };
    ASSERT_EQ(Set(3, e, Spec(2, 4)), 4);
    ASSERT_EQ(Set(4, e, Spec(2, 0)), 4);
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.array, e, c.value), 0) << c.name;
        EXPECT_EQ(Get<uint32_t>(3, e), Spec(2, 4)) << c.name;
        EXPECT_EQ(Get<uint32_t>(4, e), Spec(2, 0)) << c.name;
    }
    for (uint8_t array : {0, 1, 7}) {
        const ::Register self{kUnitsSlot, array, e};
        EXPECT_EQ(AppRegisterSet(kUnitsSlot, 2, e, &self, sizeof self), 0) << int(array);
    }
    // Entry 0 reads 11.3.256, which reads entry 0 again: the inner read is
    // refused, the outer one converts what the other app answered.
    const ::Register chain{kSourceSlot, 3, e};
    ASSERT_EQ(AppRegisterSet(kUnitsSlot, 2, e, &chain, sizeof chain), 4);
    int n = -1;
    const float v = Get<float>(0, e, &n);
    EXPECT_EQ(n, 4);
    EXPECT_NEAR(v, 1.0 * 6.894757f, 1e-5);
    // Texts hold at most 64 characters.
    ASSERT_EQ(SetText(8, e, std::string(70, 'n')), 65);
    EXPECT_EQ(Text(8, e), std::string(64, 'n'));
    ASSERT_EQ(SetText(251, 1, std::string(70, 'd')), 65);
    EXPECT_EQ(Text(251, 1), std::string(64, 'd'));
}

TEST_F(CnvrtAppTest, TableAndResidentRequestRegisters)
{
    EXPECT_EQ(Text(229, 2), "Pressure");
    EXPECT_EQ(Text(229, 37), "Spare 37");
    int n = -1;
    Text(229, 38, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Get<uint32_t>(230, 0), kUnitSoftwarePartNumber);
    EXPECT_EQ(Get<uint16_t>(231, 0), kUnitSoftwareRevision);
    EXPECT_EQ(Get<uint32_t>(232, 0), 38u);
    EXPECT_EQ(Get<uint32_t>(232, 1), 221u);
    EXPECT_EQ(AppRegisterGetSize(kUnitsSlot, 233), 258);
    std::vector<uint8_t> all(258);
    ASSERT_EQ(AppRegisterGet(kUnitsSlot, 233, 0, all.data(), 258), 258);
    EXPECT_EQ(all[0], 26);
    TABLE_ELEMENT el{};
    ASSERT_EQ(AppRegisterGet(kUnitsSlot, 236, 6, &el, sizeof el), 17);
    EXPECT_STREQ(el.name, "inh2o");
    char name[11] = {};
    ASSERT_EQ(AppRegisterGet(kUnitsSlot, 237, 6, name, sizeof name), 11);
    EXPECT_STREQ(name, "inh2o");
    EXPECT_EQ(AppRegisterGet(kUnitsSlot, 237, 221, name, sizeof name), 0);
    Get<float>(238, 0, &n);
    EXPECT_EQ(n, 0);

    // A request in the buffer: converted (234) and named (235, 65 bytes).
    EXPECT_EQ(AppRegisterGetSize(kUnitsSlot, 235), 65);
    CnvrtRequest q{};
    q.group = 10;
    q.fromUnit = 1;
    q.fromMods = 0x2422;
    q.toUnit = 0;
    q.toMods = 0x0023;
    q.value = 1.0f;
    CnvrtRequest r = q;
    ASSERT_EQ(AppRegisterGet(kUnitsSlot, 234, 0, &r, sizeof r), 144);
    float f = 0;
    std::memcpy(&f, r.result, 4);
    EXPECT_NEAR(f, 1000 * 0.02831685f * 24, 1e-3);
    r = q;
    ASSERT_EQ(AppRegisterGet(kUnitsSlot, 235, 0, &r, sizeof r), 65);
    EXPECT_STREQ(r.result, "MCF/hr");
    r = q;
    EXPECT_EQ(AppRegisterGet(kUnitsSlot, 235, 0, &r, 65), 0) << "no room for the request";

    // The resident request.
    ASSERT_EQ(Set(239, 0, 14.7f), 4);
    ASSERT_EQ(Set<uint16_t>(240, 0, 2), 2);
    ASSERT_EQ(Set<uint8_t>(241, 0, 4), 1);
    ASSERT_EQ(Set<uint16_t>(242, 0, 0), 2);
    ASSERT_EQ(Set<uint8_t>(243, 0, 0), 1);
    ASSERT_EQ(Set<uint16_t>(244, 0, 0), 2);
    EXPECT_NEAR(Get<float>(245, 0), 14.7 * 6.894757f, 1e-4);
    EXPECT_EQ(Text(246, 0), "psia");
    EXPECT_EQ(Text(246, 1), "kPa");
    EXPECT_EQ(Get<float>(239, 0), 14.7f);
    EXPECT_EQ(Get<uint16_t>(240, 0), 2);
    // A group past the table: the conversion is refused, not made up.
    ASSERT_EQ(Set<uint16_t>(240, 0, 100), 2);
    Get<float>(245, 0, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Set<uint16_t>(240, 0, 300), 0);
    // The table's write time as a date and a time.
    const std::string date = Text(247, 0), time = Text(247, 1);
    EXPECT_EQ(date.size(), 8u);
    EXPECT_EQ(date[2], '/');
    EXPECT_EQ(time.size(), 8u);
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(AppRegisterGetType(kUnitsSlot, 6), RegTypeInvalid);
}

TEST_F(CnvrtAppTest, AChangedKindClearsTheEntries)
{
    ASSERT_EQ(Set(3, Entry(1, 4), Spec(2, 4)), 4);
    ASSERT_EQ(SetText(8, Entry(1, 4), "kept?"), 65);
    EXPECT_EQ(Set<uint8_t>(254, 1, 2), 1);  // the same kind: nothing happens
    EXPECT_EQ(Get<uint32_t>(3, Entry(1, 4)), Spec(2, 4));
    EXPECT_EQ(Set<uint8_t>(254, 1, 9), 1);
    EXPECT_EQ(Get<uint8_t>(254, 1), 9);
    EXPECT_EQ(Get<uint16_t>(255, 1), 5);
    EXPECT_EQ(Get<uint32_t>(3, Entry(1, 4)), 0u);
    EXPECT_EQ(Text(8, Entry(1, 4)), "    5");
    EXPECT_EQ(Def(1).size(), 471u);
}

TEST_F(CnvrtAppTest, ARestartReadsWhatWasStoredAndRemakesWhatIsNotOurs)
{
    const ::Register src{kSourceSlot, 0, 1};
    ASSERT_EQ(AppRegisterSet(kUnitsSlot, 2, Entry(4, 3), &src, sizeof src), 4);
    ASSERT_EQ(SetText(251, 4, "Volumes"), 65);
    ASSERT_EQ(Set<uint16_t>(255, 255, 19), 2);
    // Definition 2 no longer ours (another identification), 8 too short.
    std::string d2 = Def(2);
    d2[9] ^= 1;
    root.write("/qxData/Suconvert/CVRT02.cvr", d2);
    root.write("/qxData/Suconvert/CVRT08.cvr", Def(8).substr(0, 400));
    Restart();
    EXPECT_EQ(Get<uint16_t>(255, 255), 19);
    ::Register back{};
    AppRegisterGet(kUnitsSlot, 2, Entry(4, 3), &back, sizeof back);
    EXPECT_TRUE(back == src);
    EXPECT_EQ(Text(251, 4), "Volumes");
    for (uint16_t d : {2, 8}) {
        EXPECT_EQ(Get<uint16_t>(255, d), 0) << d;
        EXPECT_EQ(Def(d).size(), 86u) << d;
        EXPECT_EQ(Text(251, d), kCvrtDefaults[d].name) << d;
    }
    // A record without its header (an older file) is read from its start;
    // a count above 254 counts as none.
    const std::string cfg = root.read("/qxData/Suconvert/sucnvrt.cfg");
    root.write("/qxData/Suconvert/sucnvrt.cfg", cfg.substr(3));
    Restart();
    EXPECT_EQ(Get<uint16_t>(255, 255), 19);
    std::string big = cfg;
    big[3 + 96] = static_cast<char>(300 & 0xFF);
    big[3 + 97] = static_cast<char>(300 >> 8);
    root.write("/qxData/Suconvert/sucnvrt.cfg", big);
    Restart();
    EXPECT_EQ(Get<uint16_t>(255, 255), 0);
    int n = -1;
    Get<float>(0, Entry(4, 3), &n);
    EXPECT_EQ(n, 0);
}

TEST_F(CnvrtAppTest, AnEmptyNameReadsAsTheTypesName)
{
    EXPECT_GT(App()->SetName("Units of run 1"), 0);
    char name[65] = {};
    App()->GetName(name);
    EXPECT_STREQ(name, "Units of run 1");
    EXPECT_GT(App()->SetName(""), 0);
    EXPECT_GT(App()->GetName(name), 0);
    EXPECT_STREQ(name, "Units Conversion");
}

TEST_F(CnvrtAppTest, OnlyOneUnitsConversionApp)
{
    EXPECT_FALSE(StartAppInSlot(12, kCnvrtAppType, "", "", true, 1));
    EXPECT_EQ(GetApp(12), nullptr);
    // Built directly, the second one does not start and touches nothing.
    char row[65] = "", options[65] = "";
    CCnvrtApp second(13, row, options);
    EXPECT_NE(second.GetStartCode(), 0);
}

}  // namespace
