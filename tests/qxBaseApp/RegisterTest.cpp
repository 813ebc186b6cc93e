/*
 * Checks register access from the text form of an address up to typed reads and writes over
 * running apps. RegApp plays every app type and keeps raw bytes for each array and index. A call
 * names a slot, array and index, the dispatch finds the app in that slot, asks it for type and
 * size, and then calls its RegisterGet or RegisterSet. The helpers Put and Get use the raw path,
 * so a test of a conversion goes through the conversion on one side only. Start-up flag, exit flag
 * and slot wait step are global and are put back after each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "TableFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the bytes of a value as they lie in memory, which is the form in which registers hold it.
// T must be a type that may be copied bytewise.
template <typename T>
Bytes B(T v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A text register's raw value: the characters, then zeros up to the full width. The terminator
// comes from the zeros, so the text must be shorter than kRegValueMax.
Bytes Text(const char* s)
{
    Bytes b(kRegValueMax, 0);
    std::memcpy(b.data(), s, std::strlen(s));
    return b;
}

// Register arrays of the test app:
//   0..22    one register type each (array number = type code; 9 STRUCT of
//            16 bytes), values kept per index
//   40       calibration event (its register form), flattened on receipt
//   90       a Pointer register
//   100      a STRUCT of 100 bytes (wider than the standard buffer)
//   101      ULONG whose read ignores the capacity and writes 8 bytes
//   102      a request: the read doubles the u32 it finds in the buffer
//   190      answered by the app for indexes below the timing registers
//   others   STRUCT of 16 bytes
constexpr uint8_t kWideArray = 100;
constexpr uint8_t kSloppyArray = 101;
constexpr uint8_t kRequestArray = 102;
constexpr uint8_t kPointerArray = 90;

// Stores values under array and index, and counts and records the calls, so a test can tell
// whether the dispatch reached the app and with what origin and size.
class RegApp : public CqxApp {
public:
    // The type comes in as a parameter, so one class can stand for a meter run, a communication
    // app or the System app. It is set before AssignInstance is called.
    RegApp(uint8_t type, uint8_t slot, const char* row, const char* options) : CqxApp(slot, row, options)
    {
        m_type = type;
        AssignInstance();
    }

    // Up to 22 the array number is the type code itself, which lets the tests use a type constant
    // as the array.
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array <= 22)
            return array;
        switch (array) {
        case 40: return RegTypeTUBECALSTRUC;
        case kPointerArray: return RegTypePointer;
        case kSloppyArray: return RegTypeULONG;
        // Left to the base class, which knows the types of the timing registers in this array.
        case 190: return CqxApp::RegisterType(array, index);
        default: return RegTypeSTRUCT;
        }
    }

    int RegisterSize(uint8_t array, uint16_t index) override
    {
        // Has to come before the general branch, because the STRUCT code 9 also lies below 22 and
        // its size is the app's own choice.
        if (array == RegTypeSTRUCT)
            return 16;
        if (array <= 22)
            return static_cast<int>(RegTypeWidth(array));
        switch (array) {
        case 40: return sizeof(TubeCalRef);
        // Array 47 takes a flat calibration event with both records inside, while array 40 takes
        // only the reference to them.
        case 47: return sizeof(TUBECALSTRUC);
        case kPointerArray: return sizeof(void*);
        case kWideArray: return 100;
        case kSloppyArray: return 4;
        case kRequestArray: return 4;
        case 190: return CqxApp::RegisterSize(array, index);
        default: return 16;
        }
    }

    // The mutex covers counters and cells together. It is not recursive, so nothing called from
    // here may lock it again.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        lastOrigin = access.origin;
        ++reads;
        // Writes 8 bytes for a register declared with 4 and takes no notice of the capacity, so
        // the dispatch must not hand it the caller's small buffer directly.
        if (array == kSloppyArray) {
            const uint64_t v = 0x1122334455667788ull;
            std::memcpy(out, &v, sizeof v);
            return 8;
        }
        // The buffer is input and output at once: the bytes that the caller put in must have been
        // carried to this place.
        if (array == kRequestArray) {
            uint32_t in = 0;
            std::memcpy(&in, out, sizeof in);
            return RegPutValue(out, access, in * 2);
        }
        // A fixed value that differs from the cycle counts in the test, so it is clear whether the
        // app or the base class answered.
        if (array == 190)
            return RegPutValue(out, access, uint32_t{99});
        const int size = RegisterSize(array, index);
        auto it = m_cells.find(Key(array, index));
        // A register that was never written reads as zeros in its full width, not as a failure.
        if (it == m_cells.end())
            return RegPut(out, access, Bytes(size, 0).data(), size);
        return RegPut(out, access, it->second.data(), size);
    }

    // Copies the register's own width and answers that width, even when the caller gave fewer
    // bytes.
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        lastOrigin = access.origin;
        lastSize = access.size;
        ++writes;
        const uint32_t size = static_cast<uint32_t>(RegisterSize(array, index));
        // Only registers wider than the standard buffer are refused when given short. Narrower
        // ones are copied in full width below, which needs the dispatch to pass a buffer padded
        // with zeros.
        if (size > kRegValueMax && access.size < size)
            return 0;
        // The reference points to records of the sender, so the event is copied flat at once and
        // no pointer is kept.
        if (array == 40) {
            TubeCalRef ref;
            std::memcpy(&ref, in, sizeof ref);
            const TUBECALSTRUC flat(ref);
            received.push_back(B(flat));
            return sizeof ref;
        }
        // The first access to a key creates a cell of zeros. Its 200 bytes must hold the widest
        // size declared here, the 164 bytes of a flat event.
        auto& cell = m_cells[Key(array, index)];
        std::memcpy(cell.data(), in, size);
        return static_cast<int>(size);
    }

    // Looks at the stored bytes without going through the register functions, so a write can be
    // judged apart from any read. At most 200 bytes may be asked for.
    Bytes Cell(uint8_t array, uint16_t index, uint32_t n)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_cells.find(Key(array, index));
        if (it == m_cells.end())
            return Bytes(n, 0);
        return Bytes(it->second.begin(), it->second.begin() + n);
    }

    RegOrigin lastOrigin = RegOrigin::Internal;
    // The size as the caller gave it, not the width of the register.
    uint32_t lastSize = 0;
    int reads = 0;
    int writes = 0;
    // Flat copies of the calibration events in the order in which they came.
    std::vector<Bytes> received;

private:
    // Puts the array above the 16 bits of the index, so no two registers share a key: array 7,
    // index 42 gives 7 * 65536 + 42 = 458794.
    static uint32_t Key(uint8_t array, uint16_t index) { return static_cast<uint32_t>(array) << 16 | index; }
    std::mutex m_mutex;
    std::map<uint32_t, std::array<uint8_t, 200>> m_cells;
};

using RegManager = qx::test::AppManagerOf<RegApp>;
using qx::test::DrainSystemLog;

// Slots of the fixture beside the default table (0 System, 1-3 comm).
constexpr uint8_t kApp = 5;       // AGA-3 meter run, type 4
constexpr uint8_t kVCone = 8;     // type 23, a measurement app too
constexpr uint8_t kComm = 9;      // type 3
constexpr uint8_t kDtu = 10;      // type 114
constexpr uint8_t kType41 = 11;   // type 41
constexpr uint8_t kIoApp = 7;     // I/O Interface, type 1

// Fills the table with the default apps and six more. Slot 6 stays empty on purpose, and the tests
// use it as the missing app.
class RegisterDispatchTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        DrainSystemLog();
        // This manager makes RegApp objects for the slots, so it must be in place before the first
        // app is started.
        AppManager = new RegManager;
        StartDefaultApps(AppManager);
        AppManager->StartupComplete();
        // Two measurement apps, a communication app and one app each of types 114, 41 and 1 give
        // every broadcast somebody to reach and somebody to leave out.
        ASSERT_TRUE(StartAppInSlot(kApp, 4, "Dir = \\Meter5", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kVCone, 23, "Dir = \\Meter8", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kComm, 3, "Dir = \\Comm-9", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kDtu, 114, "Dir = \\Dtu", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kType41, 41, "Dir = \\T41", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kIoApp, 1, "Dir = \\Io", "", false, 1));
    }
    // Some tests change the wait step and the exit flag. Left as they are, they would alter how
    // long a later test waits for a slot.
    void TearDown() override
    {
        SetAppSlotWaitStepMs(0);
        delete AppManager;
        AppManager = nullptr;
        StartupDone.store(0);
        AppExiting.store(0);
        DrainSystemLog();
    }

    // Null when the slot is empty or holds another class.
    RegApp* App(uint8_t slot) { return dynamic_cast<RegApp*>(GetApp(slot)); }

    // Raw value of a register of the test app (no conversion).
    void Put(uint8_t array, uint16_t index, const Bytes& raw, uint8_t slot = kApp)
    {
        // An assertion in a helper ends only the helper. The test goes on with the old value, so
        // the message here is the first one to read.
        ASSERT_GT(AppRegisterSet(slot, array, index, raw.data(), static_cast<uint32_t>(raw.size())), 0);
    }
    // The length of the result is the number of bytes read, so a refused read gives an empty
    // vector and not zeros.
    Bytes Get(uint8_t array, uint16_t index, uint8_t slot = kApp)
    {
        RegValueBuf buf = {};
        const int n = AppRegisterGet(slot, array, index, buf);
        return Bytes(buf, buf + (n > 0 ? n : 0));
    }
};

// ---- Addresses and type names ------------------------------------------------------

TEST(RegisterAddress, ParseRegisterTable)
{
    // Slot and array go up to 255 and the index up to 65535. Anything beyond is refused and not
    // cut to its low bits.
    struct Case {
        const char* text;
        bool ok;
        Register want;
    } cases[] = {
        {"1.0.65535", true, {1, 0, 65535}},
        {"0.0.1", true, {0, 0, 1}},
        {"255.255.0", true, {255, 255, 0}},
        {" 7. 8.9", true, {7, 8, 9}},      // blanks before a number, as "%lu" reads
        {"3.4.5 trailing", true, {3, 4, 5}},
        {"-0.0.2", true, {0, 0, 2}},
        {"1.2", false, {}},
        {"1,2,3", false, {}},
        {"256.0.0", false, {}},
        {"0.256.0", false, {}},
        {"1.0.65536", false, {}},
        {"1.0.99999999999999999999999", false, {}},
        {"-1.0.0", false, {}},
        {"1 .2.3", false, {}},
        {"a.b.c", false, {}},
        {"1..3", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        // The preset shows that a refused text leaves the output alone.
        Register out{9, 9, 9};
        EXPECT_EQ(ParseRegister(c.text, &out), c.ok ? 1 : 0) << c.text;
        const Register expect = c.ok ? c.want : Register{9, 9, 9};
        EXPECT_TRUE(out == expect) << c.text;
    }
    Register out{};
    EXPECT_EQ(ParseRegister(nullptr, &out), 0);
    EXPECT_EQ(ParseRegister("1.2.3", nullptr), 0);

    char text[16];
    const Register r{1, 2, 65535};
    // Answers the number of characters without the terminator.
    EXPECT_EQ(FormatRegister(&r, text, sizeof text), 9);
    EXPECT_STREQ(text, "1.2.65535");
    EXPECT_TRUE(IsRegisterNull(&kNullRegister));
    const Register one{0, 0, 1};
    EXPECT_FALSE(IsRegisterNull(&one));
    EXPECT_TRUE(RegisterEquals(&r, &r));
    EXPECT_FALSE(RegisterEquals(&r, &one));
}

// Looks names up in two tables, one with bare keywords and one with the prefixed names. Case
// matters in both, and a name from one table is not found in the other.
TEST(RegisterTypes, NamesToCodes)
{
    struct Case {
        const RegTypeNameRow* table;
        const char* name;
        int code;
    } cases[] = {
        {RegTypeKeywords, "DOUBLE", 19},      {RegTypeKeywords, "FLOAT64", 19},
        {RegTypeKeywords, "double", -1},      {RegTypeKeywords, "SYSARR5", 5},
        {RegTypeKeywords, "Invalid", -1},     {RegTypeKeywords, "NoSuchType", -1},
        {RegTypeKeywords, "BYTE", 2},         {RegTypeKeywords, "INT16", 3},
        {RegTypeKeywords, "DATE", 252},       {RegTypeKeywords, "Null", -2},
        {RegTypeKeywords, "Pointer", 255},    {RegTypeKeywords, "", -1},
        {RegTypeNames, "RegTypeBit08", 0},    {RegTypeNames, "RegTypeDOUBLE", 19},
        {RegTypeNames, "RegTypeFLOAT64", 19}, {RegTypeNames, "RegTypeTUBECALSTRUC", 40},
        {RegTypeNames, "RegTypePointer", 255}, {RegTypeNames, "RegTypeNull", -2},
        {RegTypeNames, "DOUBLE", -1},         {RegTypeNames, "regtypebool", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookupRegType(c.table, c.name), c.code) << c.name;
    EXPECT_EQ(RegTypeFromKeyword("UINT32"), 6);
    EXPECT_EQ(RegTypeFromName("RegTypeTIME64"), 253);
    // A null name is answered like an unknown one.
    EXPECT_EQ(LookupRegType(RegTypeNames, nullptr), -1);

    // Both tables keep their row counts.
    int names = 0, keywords = 0;
    // Both tables end with a row whose name is empty. The loops depend on that row, as does any
    // walk over the table without a count.
    while (RegTypeNames[names].name[0] != 0)
        ++names;
    while (RegTypeKeywords[keywords].name[0] != 0)
        ++keywords;
    // Adding or removing a row must be matched here.
    EXPECT_EQ(names, 41);
    EXPECT_EQ(keywords, 56);
}

// Several names can share a code, and the way back gives one of them: code 0 gives the BOOL name
// although the Bit08 name has the same code.
TEST(RegisterTypes, CodesToNames)
{
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "RegTypeBOOL"},   {2, "RegTypeUCHAR"},  {8, "RegTypeSTRING"},   {17, "RegTypeSINT64"},
        {19, "RegTypeDOUBLE"}, {22, "RegTypeBit64"}, {40, "RegTypeTUBECALSTRUC"}, {252, "RegTypeTIME"},
        {255, "RegTypePointer"}, {-1, "RegTypeInvalid"}, {-2, "RegTypeNull"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(RegTypeName(c.code), c.name) << c.code;
    // A code without a row gives null, so the result must be checked before it is used as text.
    EXPECT_EQ(RegTypeName(23), nullptr);
    EXPECT_STREQ(RegTypeName(2, RegTypeKeywords), "UCHAR");
    // Every name maps back to its own code.
    for (int i = 0; RegTypeNames[i].name[0] != 0; ++i)
        EXPECT_EQ(RegTypeFromName(RegTypeName(RegTypeNames[i].code)), RegTypeNames[i].code);
}

// ---- Calibration event and weighted average -------------------------------------------

MpCalRecord SampleRecord(float base)
{
    // Builds a record with five reference points and the four segments between them. The base
    // makes two records distinguishable and is also the first raw point.
    MpCalRecord r;
    r.state = 64;
    r.zeroShift = 0.25f;
    const float refs[5] = {0, 10, 30, 60, 100};
    const float slopes[4] = {2.0f, 4.0f, 0.5f, 1.0f};
    for (int k = 0; k < 5; ++k)
        r.refPoints[k] = refs[k];
    for (int k = 0; k < 4; ++k)
        r.segments[k] = MpCalSegment{base, slopes[k]};
    // Only the first raw point is set here. The others can be worked out from it, the references
    // and the slopes.
    r.rawPoints[0] = base;
    return r;
}

// Every raw point builds on the one before: 1, then 6, 11, 71 and 111.
TEST(CalibrationRecord, RawPointsFollowTheSegmentSlopes)
{
    MpCalRecord r = SampleRecord(1.0f);
    r.RecomputeRawPoints();
    // raw[k+1] = raw[k] + (ref[k+1] - ref[k]) / slope[k]
    EXPECT_FLOAT_EQ(r.rawPoints[1], 1.0f + 10.0f / 2.0f);
    EXPECT_FLOAT_EQ(r.rawPoints[2], 6.0f + 20.0f / 4.0f);
    EXPECT_FLOAT_EQ(r.rawPoints[3], 11.0f + 30.0f / 0.5f);
    EXPECT_FLOAT_EQ(r.rawPoints[4], 71.0f + 40.0f / 1.0f);

    // A segment without slope leaves its point alone (no infinity).
    MpCalRecord flat = SampleRecord(0.0f);
    // Dividing by this slope would give infinity, and every later point would inherit it. The
    // point keeps its 42 and the next becomes 42 + 30 / 0.5 = 102.
    flat.segments[1].slope = 0.0f;
    flat.rawPoints[2] = 42.0f;
    flat.RecomputeRawPoints();
    EXPECT_FLOAT_EQ(flat.rawPoints[2], 42.0f);
    EXPECT_TRUE(std::isfinite(flat.rawPoints[3]));

    // A new event describes no change: its records map the references onto themselves and its
    // register is the null address.
    const TUBECALSTRUC identity;
    EXPECT_EQ(identity.before.state, 128);
    EXPECT_FLOAT_EQ(identity.after.rawPoints[4], 100.0f);
    EXPECT_TRUE(IsRegisterNull(&identity.reg));
}

// An event can travel as a small reference and be rebuilt from it. The comparison covers all
// bytes, so padding and the register address count too.
TEST(CalibrationRecord, ReferenceRoundTripReproducesTheBytes)
{
    TUBECALSTRUC event;
    event.before = SampleRecord(1.0f);
    event.after = SampleRecord(2.0f);
    // Sets one point by hand to a value that the slopes would not give, so the copy must carry it
    // over and not compute it again.
    event.after.rawPoints[3] = 7.5f;
    event.reg = Register{6, 3, 140};
    TubeCalRef ref;
    EXPECT_EQ(event.GetRef(&ref), static_cast<int>(sizeof(TubeCalRef)));
    // The reference points into the event, so the event has to live as long as the reference is
    // used.
    EXPECT_EQ(ref.before, &event.before);
    TUBECALSTRUC copy;
    EXPECT_EQ(copy.Assign(ref), 164);
    EXPECT_EQ(std::memcmp(&copy, &event, sizeof event), 0);
    const TUBECALSTRUC built(ref);
    EXPECT_EQ(std::memcmp(&built, &event, sizeof event), 0);

    // A reference without records is refused, not followed.
    TubeCalRef empty;
    TUBECALSTRUC untouched;
    const TUBECALSTRUC before = untouched;
    EXPECT_EQ(untouched.Assign(empty), 0);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
}

// Follows the sum and the weight through each step. The average is the sum divided by the weight,
// or the latest value while there is no weight.
TEST(WeightedAverage, AccumulateMergeAndPlainValue)
{
    WeightedAverage a;
    EXPECT_EQ(a.GetAverage(), 0.0);
    a.SetValue(10.0);
    EXPECT_EQ(a.GetAverage(), 10.0);  // no weight yet: the latest value
    EXPECT_EQ(a.Accumulate(2.0), 20.0);
    a.SetValue(20.0);
    // The second value adds 20 * 6 = 120 to the 20 from before. With the weight 2 + 6 = 8 the
    // average is 140 / 8 = 17.5.
    EXPECT_EQ(a.Accumulate(6.0), 140.0);
    EXPECT_DOUBLE_EQ(a.GetAverage(), 17.5);
    EXPECT_EQ(a.GetWeight(), 8.0);

    WeightedAverage x, y;
    x.SetValue(1.0);
    x.Accumulate(20.0);  // sum 20, weight 20
    WeightedAverage sum20;
    sum20.SetValue(10.0);
    sum20.Accumulate(2.0);  // sum 20, weight 2
    WeightedAverage sum30;
    sum30.SetValue(10.0);
    sum30.Accumulate(3.0);  // sum 30, weight 3
    sum30.SetValue(4.0);
    // Merging adds the sums, 20 + 30, and the weights, 2 + 3. The latest value is taken from the
    // merged-in object.
    sum20.Merge(sum30);
    EXPECT_EQ(sum20.GetWeightedSum(), 50.0);
    EXPECT_EQ(sum20.GetWeight(), 5.0);
    EXPECT_EQ(sum20.GetValue(), 4.0);

    y = x;
    EXPECT_TRUE(y == x);
    // More weight at the same value leaves the average as it is, so the comparison must look at
    // sum and weight.
    y.Accumulate(1.0);
    EXPECT_FALSE(y == x);
    y.Clear();
    EXPECT_TRUE(y == WeightedAverage());
    EXPECT_TRUE(ProbeReadable(reinterpret_cast<const uint8_t*>(&y), 1));
    // A null address and a length of 0 both count as not readable.
    EXPECT_FALSE(ProbeReadable(nullptr, 1));
    EXPECT_FALSE(ProbeReadable(reinterpret_cast<const uint8_t*>(&y), 0));
}

// ---- Dispatch -------------------------------------------------------------------------------

TEST_F(RegisterDispatchTest, ReadsAndWritesReachTheOwningApp)
{
    const uint32_t v = 0xA1B2C3D4;
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 3, &v, sizeof v), 4);
    uint32_t back = 0;
    EXPECT_EQ(AppRegisterGet(kApp, RegTypeULONG, 3, &back, sizeof back), 4);
    EXPECT_EQ(back, v);
    // Type and size are asked of the app by array. The index is left to its default in these
    // calls.
    EXPECT_EQ(AppRegisterGetType(kApp, RegTypeFLOAT), RegTypeFLOAT);
    EXPECT_EQ(AppRegisterGetSize(kApp, RegTypeSTRING), 65);

    // Missing apps answer nothing.
    EXPECT_EQ(AppRegisterGet(6, RegTypeULONG, 3, &back, sizeof back), 0);  // empty slot
    // The number of slots is the first number past the table and must be refused like an empty
    // slot.
    EXPECT_EQ(AppRegisterGet(GetAppCount(), RegTypeULONG, 3, &back, sizeof back), 0);
    EXPECT_EQ(AppRegisterSet(GetAppCount(), RegTypeULONG, 3, &v, sizeof v), 0);
    EXPECT_EQ(AppRegisterSet(6, RegTypeULONG, 3, &v, sizeof v), 0);
    // The type answered for a missing app is 0, which is also the code of BOOL. The size 0 tells
    // the two apart.
    EXPECT_EQ(AppRegisterGetType(6, RegTypeFLOAT), 0);
    EXPECT_EQ(AppRegisterGetSize(6, RegTypeFLOAT), 0);
    // A null value is refused even though a size is given with it.
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 3, nullptr, 4), 0);

    // The null address is refused; 0.0.1 is a register of the System app.
    RegValueBuf buf;
    // This form answers the type of the value it read. Because 0 is a valid type, a refusal has to
    // be -1.
    EXPECT_EQ(GetRegRaw(&kNullRegister, buf), -1);
    const Register sys{0, RegTypeUCHAR, 1};
    // Slot 0 alone does not make an address null: only 0.0.0 is refused, and the System app's
    // other registers stay reachable.
    EXPECT_EQ(SetRegRaw(&sys, B<uint8_t>(9).data(), 1), 1);
    EXPECT_EQ(GetRegRaw(&sys, buf), RegTypeUCHAR);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(SetRegRaw(&kNullRegister, &v, 4), 0);
}

TEST_F(RegisterDispatchTest, ValuesThatDoNotFitTheBufferAreRefused)
{
    Bytes wide(100);
    // Counts from 1, so no byte is 0 and a part that was not copied shows up.
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(AppRegisterSet(kApp, kWideArray, 0, wide.data(), 100), 100);
    // A wide value given short is refused by the app (it sees the size).
    EXPECT_EQ(AppRegisterSet(kApp, kWideArray, 1, wide.data(), 50), 0);

    // The standard buffer is smaller than the 100 bytes of this register. The read is refused as a
    // whole and not cut, and a larger buffer gets all of it.
    RegValueBuf standard;
    EXPECT_EQ(AppRegisterGet(kApp, kWideArray, 0, standard), 0);
    EXPECT_EQ(GetRegRaw(&(const Register&)Register{kApp, kWideArray, 0}, standard), -1);
    uint8_t big[128] = {};
    EXPECT_EQ(AppRegisterGet(kApp, kWideArray, 0, big), 100);
    EXPECT_EQ(std::memcmp(big, wide.data(), 100), 0);

    // A read that answers more than the caller's buffer holds is refused,
    // and the bytes behind the buffer stay as they were.
    struct {
        uint32_t value;
        uint32_t guard;
    } small{0, 0xDEADBEEF};
    EXPECT_EQ(AppRegisterGet(kApp, kSloppyArray, 0, &small.value, sizeof small.value), 0);
    EXPECT_EQ(small.guard, 0xDEADBEEFu);

    // A small buffer carries its input to the app and gets the answer back.
    uint32_t request = 21;
    EXPECT_EQ(AppRegisterGet(kApp, kRequestArray, 0, &request, sizeof request), 4);
    EXPECT_EQ(request, 42u);

    // A STRING register does not fit a 4-byte buffer.
    uint32_t four = 0;
    EXPECT_EQ(AppRegisterGet(kApp, RegTypeSTRING, 0, &four, sizeof four), 0);
}

TEST_F(RegisterDispatchTest, ShortRawWritesAreZeroPadded)
{
    // All bits are set first, so bytes that the short write does not cover would stay visible.
    Put(RegTypeULONG, 0, B<uint32_t>(0xFFFFFFFF));
    // One byte is given and four are stored: the 7 and three zeros. The app still learns the size
    // 1, which the next line checks.
    EXPECT_EQ(AppRegisterSetU8(kApp, RegTypeULONG, 0, 7), 4);  // the app takes its width
    EXPECT_EQ(App(kApp)->lastSize, 1u);
    EXPECT_EQ(Get(RegTypeULONG, 0), B<uint32_t>(7));
    EXPECT_EQ(AppRegisterSetU16(kApp, RegTypeUINT, 0, 0xBEEF), 2);
    EXPECT_EQ(Get(RegTypeUINT, 0), B<uint16_t>(0xBEEF));
    EXPECT_EQ(AppRegisterSetU32(kApp, RegTypeULONG, 0, 5), 4);
    EXPECT_EQ(AppRegisterSetFloat(kApp, RegTypeFLOAT, 0, 1.5f), 4);
    EXPECT_EQ(Get(RegTypeFLOAT, 0), B(1.5f));
    EXPECT_EQ(AppRegisterSetI64(kApp, RegTypeSINT64, 0, -2), 8);
    EXPECT_EQ(Get(RegTypeSINT64, 0), B<int64_t>(-2));
    EXPECT_EQ(AppRegisterSetU64(kApp, RegTypeUINT64, 0, 3), 8);
    EXPECT_EQ(AppRegisterSetDouble(kApp, RegTypeDOUBLE, 0, 2.25), 8);
    // Each typed form passes its value unchanged, so here it must match the width of the register.
    // No conversion takes place on this path.
    EXPECT_EQ(Get(RegTypeDOUBLE, 0), B(2.25));
    EXPECT_EQ(AppRegisterSetU8(GetAppCount(), RegTypeUCHAR, 0, 1), 0);
}

// In array 190 the indexes from 0xFFF0 up belong to the base class. Everything below is left to
// the app.
TEST_F(RegisterDispatchTest, TimingRegistersAreAnsweredByTheBase)
{
    RegApp* app = App(kApp);
    // One start and one end make one finished cycle, which index 0xFFF8 reports.
    app->CycleStart();
    app->CycleEnd();
    uint32_t v = 0;
    EXPECT_EQ(AppRegisterGet(kApp, 190, 0xFFF8, &v, sizeof v), 4);
    EXPECT_EQ(v, 1u);  // the cycle count, not the app's own answer
    // Index 65520 is 0xFFF0, the first of the range. The one after it cannot be read, so the range
    // has gaps.
    EXPECT_EQ(AppRegisterGet(kApp, 190, 65520, &v, sizeof v), 4);
    EXPECT_EQ(AppRegisterGet(kApp, 190, 65521, &v, sizeof v), 0);
    // A timing value has 4 bytes, and a buffer of 2 is refused here just as for an app's own
    // register.
    uint16_t tooSmall = 0;
    EXPECT_EQ(AppRegisterGet(kApp, 190, 0xFFF8, &tooSmall, sizeof tooSmall), 0);
    EXPECT_EQ(AppRegisterGet(kApp, 190, 5, &v, sizeof v), 4);
    EXPECT_EQ(v, 99u);  // below 0xFFF0 the app answers
    EXPECT_EQ(AppRegisterGetType(kApp, 190), RegTypeULONG);
    EXPECT_EQ(AppRegisterGetSize(kApp, 190, 0xFFF3), 4);

    const uint32_t any = 1;
    // Writing index 65522 restarts the measurement whatever the value is meant to be. Index 65521
    // takes no writes.
    EXPECT_EQ(AppRegisterSet(kApp, 190, 65522, &any, sizeof any), 4);
    EXPECT_EQ(AppRegisterSet(kApp, 190, 0xFFF1, &any, sizeof any), 0);
    app->CycleStart();
    app->CycleEnd();
    app->CycleStart();
    app->CycleEnd();
    // Without the restart the count would stand at 3, as one cycle ran before it and two after it.
    AppRegisterGet(kApp, 190, 0xFFF8, &v, sizeof v);
    EXPECT_EQ(v, 2u);  // restarted at the reset, then one more cycle
}

// A value written to array 11 of the type 1 app also appears in the System app. Here 11.3 arrives
// there as 7.42.
TEST_F(RegisterDispatchTest, InterfaceArrayElevenIsMirroredToTheSystemApp)
{
    const float value = 12.75f;
    EXPECT_EQ(AppRegisterSet(kIoApp, 11, 3, &value, sizeof value), 4);
    EXPECT_EQ(Get(7, 42, 0), B(value));
    const float other = 99.0f;
    // The same array and index in a type 4 app is an ordinary register, so the copy must keep the
    // first value.
    EXPECT_EQ(AppRegisterSet(kApp, 11, 3, &other, sizeof other), 4);
    EXPECT_EQ(Get(7, 42, 0), B(value));  // not from an app of another type
}

// Array 90 holds addresses of objects in this process. Code in the process may store and fetch
// them, while calls marked as coming from a host are refused in both directions.
TEST_F(RegisterDispatchTest, HostsCannotWriteOrReadAddressRegisters)
{
    int object = 5;
    const Register ptr{kApp, kPointerArray, 0};
    // Without an origin given, the call counts as internal, and that is why this write is
    // accepted.
    EXPECT_EQ(SetRegPointer(&ptr, &object), static_cast<int>(sizeof(void*)));
    EXPECT_EQ(GetRegPointer(&ptr), &object);
    EXPECT_EQ(GetRegPointer(kApp, kPointerArray, 0), &object);

    // A host's bytes never become an address.
    const uint64_t forged = 0x4141414141414141ull;
    EXPECT_EQ(AppRegisterSet(kApp, kPointerArray, 0, &forged, sizeof forged, RegOrigin::Host), 0);
    EXPECT_EQ(SetRegRaw(&ptr, &forged, sizeof forged, RegOrigin::Host), 0);
    // After each refused write the old address must still be there, so the refusal happened before
    // anything was stored.
    EXPECT_EQ(GetRegPointer(&ptr), &object);
    // Nor is an address handed out to a host.
    RegValueBuf buf;
    EXPECT_EQ(AppRegisterGet(kApp, kPointerArray, 0, buf, RegOrigin::Host), 0);
    EXPECT_EQ(GetRegRaw(&ptr, buf, RegOrigin::Host), -1);
    // A calibration event from a host is refused before the app sees it.
    const int writesBefore = App(kApp)->writes;
    // The internal form of this array contains pointers to records, and the receiver would follow
    // them. Bytes from outside must therefore stop before that.
    uint8_t event[24] = {};
    std::memset(event, 0x41, sizeof event);
    EXPECT_EQ(AppRegisterSet(kApp, 40, 0, event, sizeof event, RegOrigin::Host), 0);
    EXPECT_EQ(App(kApp)->writes, writesBefore);
    EXPECT_TRUE(App(kApp)->received.empty());

    // Ordinary registers take host writes, and the app learns the origin.
    const uint32_t v = 3;
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 0, &v, sizeof v, RegOrigin::Host), 4);
    EXPECT_EQ(App(kApp)->lastOrigin, RegOrigin::Host);
    EXPECT_EQ(AppRegisterGet(kApp, RegTypeULONG, 0, buf, RegOrigin::Host), 4);

    // Typed access never reaches an address register: 4 bytes are no address.
    uint8_t four[4] = {1, 2, 3, 4};
    // Code 10 moves a 4-byte register address, which is narrower than a pointer. Storing it would
    // overwrite a part of the address, so it is refused.
    EXPECT_EQ(SetRegAs(10, four, &ptr), 0);
    EXPECT_EQ(GetRegAs(10, four, &ptr), 0);
    EXPECT_EQ(GetRegPointer(&ptr), &object);
    EXPECT_EQ(SetRegU32(&ptr, 7u), 0);
    // A Pointer answer is only given for Pointer registers.
    const Register plain{kApp, RegTypeULONG, 0};
    // Asking a ULONG register for a pointer gives null, so a stored number is never turned into an
    // address.
    EXPECT_EQ(GetRegPointer(&plain), nullptr);
    EXPECT_EQ(SetRegPointer(&plain, &object), 0);
}

// The event is sent as a reference and kept by each receiver as a flat copy of 164 bytes, which
// the test compares with the event itself.
TEST_F(RegisterDispatchTest, CalibrationEventGoesToTheSystemAppAndEveryMeterRun)
{
    TUBECALSTRUC event;
    event.before = SampleRecord(1.0f);
    event.after = SampleRecord(3.0f);
    event.reg = Register{kIoApp, 3, 2};
    TubeCalRef ref;
    event.GetRef(&ref);
    // The reference points into the local event, so the event must stay unchanged until the call
    // is back.
    EXPECT_EQ(SetRegisterAllMeasurementApps(ref), static_cast<int>(sizeof(TubeCalRef)));
    const Bytes flat = B(event);
    ASSERT_EQ(App(kApp)->received.size(), 1u);
    EXPECT_EQ(App(kApp)->received[0], flat);
    ASSERT_EQ(App(kVCone)->received.size(), 1u);
    EXPECT_EQ(App(kVCone)->received[0], flat);
    // The communication app has array 40 too, but it is no measurement app and gets nothing.
    EXPECT_TRUE(App(kComm)->received.empty());
    uint8_t stored[200] = {};
    // The System app stores the event already flattened, so it stays readable after the sender's
    // records are gone.
    EXPECT_EQ(AppRegisterGet(0, kSystemCalEventArray, 0, stored), 164);
    EXPECT_EQ(Bytes(stored, stored + 164), flat);

    // The generic form takes only the in-process reference.
    EXPECT_EQ(SetRegisterAllMeasurementApps(40, 0, &ref, sizeof ref), static_cast<int>(sizeof ref));
    EXPECT_EQ(App(kApp)->received.size(), 2u);
    // The flat event has the wrong size for a reference and is refused, as is a reference without
    // records. The count stays at 2.
    EXPECT_EQ(SetRegisterAllMeasurementApps(40, 0, &event, sizeof event), 0);
    EXPECT_EQ(SetRegisterAllMeasurementApps(TubeCalRef{}), 0);
    EXPECT_EQ(App(kApp)->received.size(), 2u);
}

// Each broadcast goes to the apps of one kind and answers the width stored by an app, or 0 when
// there was no app to write to.
TEST_F(RegisterDispatchTest, BroadcastsReachTheirSets)
{
    // The record has 12 bytes and the register 16, so the last four must arrive as zeros and the
    // answer is 16.
    const uint8_t record[12] = {1, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0};
    EXPECT_EQ(SetRegisterAllMeasurementApps(41, 0, record, sizeof record), 16);
    EXPECT_EQ(Get(41, 0, kApp), Bytes({1, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Get(41, 0, kVCone)[4], 10);
    EXPECT_EQ(Get(41, 0, kComm)[4], 0);

    EXPECT_EQ(SetRegisterAllDtuApps(50, 1, record, sizeof record), 16);
    EXPECT_EQ(Get(50, 1, kDtu)[0], 1);
    EXPECT_EQ(Get(50, 1, kApp)[0], 0);
    EXPECT_EQ(SetRegisterAllType41Apps(51, 2, record, sizeof record), 16);
    EXPECT_EQ(Get(51, 2, kType41)[0], 1);
    EXPECT_EQ(SetRegisterAllAppsOfType(52, 3, record, sizeof record, 3), 16);
    // Type 3 covers the three default communication apps and the one in slot 9, so all four must
    // have the record.
    for (uint8_t s : {uint8_t{1}, uint8_t{2}, uint8_t{3}, kComm})
        EXPECT_EQ(Get(52, 3, s)[0], 1) << int(s);
    EXPECT_EQ(Get(52, 3, kApp)[0], 0);
    EXPECT_EQ(SetRegisterAllAppsOfType(52, 3, record, sizeof record, 200), 0);  // nobody
}

// A pin keeps an app from being freed while it is in use. Whoever wants to free it waits for the
// pin to go.
TEST_F(RegisterDispatchTest, PinnedAppIsWaitedForBeforeItIsFreed)
{
    {
        // The inner block sets the lifetime of the pin. While it lives, the wait gives up after
        // its 20 ms and answers false.
        PinnedApp pin(kApp);
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin.get(), GetApp(kApp));
        EXPECT_FALSE(WaitAppSlotUnpinned(kApp, 20));
    }
    EXPECT_TRUE(WaitAppSlotUnpinned(kApp, 20));
    // Pinning an empty slot gives a pin that tests as false, so it must be checked before the app
    // is used.
    PinnedApp none(6);
    EXPECT_FALSE(none);
}

// An empty slot whose record still has a type counts as an app on its way back. A write then waits
// for it instead of failing at once.
TEST_F(RegisterDispatchTest, WriteWaitsForAnAppBeingRecreated)
{
    // Sets a short step between two looks at the slot, so the test does not last long but still
    // leaves time for the other thread.
    SetAppSlotWaitStepMs(5);
    // The false keeps the record, which the type check two lines below confirms. With an empty
    // record there would be nothing to wait for.
    DeleteApp(kApp, false, 0);  // the record stays: the slot is being re-created
    ASSERT_EQ(GetApp(kApp), nullptr);
    ASSERT_EQ(GetAppRecordType(kApp), 4);

    // The writer holds the System app's lock, which the re-creating thread
    // needs; the wait lets it through.
    CqxBaseApp* sys = GetApp(0);
    // Taken before the thread starts, so the thread is certain to find the lock held.
    ASSERT_TRUE(AccessLock(sys, sys->GetLock(), false, 1000));
    std::thread recreator([&] {
        // Waits without a limit. If the writer kept the lock through its own wait, the app could
        // not come back and the write would end without success.
        AccessLock(sys, sys->GetLock(), false, kLockWaitForever);
        StartAppInSlot(kApp, 4, "Dir = \\Meter5", "", false, 0);
        AccessUnlock(sys, sys->GetLock(), false);
    });
    const uint32_t v = 77;
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 0, &v, sizeof v), 4);
    recreator.join();
    // Pairs with the lock taken above, which this thread holds again after the wait.
    AccessUnlock(sys, sys->GetLock(), false);
    EXPECT_EQ(GetRegU32(kApp, RegTypeULONG, 0), 77u);  // landed on the new app
}

TEST_F(RegisterDispatchTest, SlotWaitEndsOnExitAndAfterItsRounds)
{
    DeleteApp(kApp, false, 0);
    ASSERT_EQ(GetAppRecordType(kApp), 4);
    const uint32_t v = 1;
    using Clock = std::chrono::steady_clock;
    // The exit flag ends the wait early. The limit of 200 ms leaves room for a slow machine.
    AppExiting.store(1);
    auto t0 = Clock::now();
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 0, &v, sizeof v), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
    AppExiting.store(0);

    // The same write with the exit flag cleared now goes through all its rounds before it gives up
    // with 0.
    SetAppSlotWaitStepMs(1);
    t0 = Clock::now();
    EXPECT_EQ(AppRegisterSet(kApp, RegTypeULONG, 0, &v, sizeof v), 0);
    const auto waited = Clock::now() - t0;
    // The lower bound lies a little under 600 ms, and the upper one is wide because each short
    // sleep may take longer than asked.
    EXPECT_GE(waited, std::chrono::milliseconds(550));  // 600 rounds of 1 ms
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// ---- Typed reads ----------------------------------------------------------------------------

enum class As { U8, I16, U16, I32, U32, I64, U64, F32, F64, Text };

// Turns the result of each typed read into text, so one table can hold the expected values of all
// result types.
std::string ReadAsText(const Register* r, As as)
{
    char t[80];
    switch (as) {
    case As::U8: std::snprintf(t, sizeof t, "%u", GetRegU8(r)); break;
    case As::I16: std::snprintf(t, sizeof t, "%d", GetRegI16(r)); break;
    case As::U16: std::snprintf(t, sizeof t, "%u", GetRegU16(r)); break;
    case As::I32: std::snprintf(t, sizeof t, "%d", GetRegI32(r)); break;
    case As::U32: std::snprintf(t, sizeof t, "%u", GetRegU32(r)); break;
    case As::I64: std::snprintf(t, sizeof t, "%lld", static_cast<long long>(GetRegI64(r))); break;
    case As::U64: std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(GetRegU64(r))); break;
    // Nine digits for a float and seventeen for a double are enough to tell any two different
    // values apart.
    case As::F32: std::snprintf(t, sizeof t, "%.9g", GetRegFloat(r)); break;
    case As::F64: std::snprintf(t, sizeof t, "%.17g", GetRegDouble(r)); break;
    case As::Text: {
        char s[65];
        GetRegString(r, s);
        return s;
    }
    }
    return t;
}

// The type serves as array number too. The raw bytes are stored as they are, and the one read
// named by as does the conversion.
struct ReadCase {
    int type;
    Bytes raw;
    As as;
    const char* expect;
};

// A raw value already read (a run of an app's values) converts as the
// typed read does: every unsigned 16- and 32-bit form as it stands, a
// shorter raw value zero-extended, the other types through their value.
TEST(ConvertRawAs, RawValuesConvertAsTheTypedReadsDo)
{
    // The low byte comes first: two bytes give 0x1234 and all four give 0x56781234. A single byte
    // gives 0x34.
    const uint8_t raw[4] = {0x34, 0x12, 0x78, 0x56};
    // The fraction is dropped and not rounded, so 1234.75 must give 1234.
    const float f = 1234.75f;
    uint8_t fraw[4];
    std::memcpy(fraw, &f, 4);
    const struct {
        int type;
        const uint8_t* bytes;
        uint32_t size;
        int code;
        uint32_t want;
    } cases[] = {
        {RegTypeUINT, raw, 2, 4, 0x1234},          {RegTypeBit16, raw, 2, 4, 0x1234},
        {RegTypeUINT, raw, 1, 4, 0x34},            {RegTypeULONG, raw, 4, 6, 0x56781234},
        {RegTypePI, raw, 4, 6, 0x56781234},        {RegTypeBit32, raw, 4, 6, 0x56781234},
        {RegTypeULONG, raw, 2, 6, 0x1234},         {RegTypeULONG, raw, 4, 4, 0x1234},
        {RegTypeUINT, raw, 2, 6, 0x1234},          {RegTypeSINT, raw, 2, 6, 0x1234},
        {RegTypeFLOAT, fraw, 4, 4, 1234},          {RegTypeFLOAT, fraw, 4, 6, 1234},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {};
        const int n = ConvertRawAs(c.type, c.bytes, c.size, c.code, out);
        // The answer is the width of the wanted type, 2 bytes for code 4 and 4 bytes for code 6,
        // and does not depend on the source.
        ASSERT_EQ(n, c.code == 4 ? 2 : 4) << c.type << "/" << c.code;
        // Cleared first, since only two bytes are copied in the short case.
        uint32_t got = 0;
        std::memcpy(&got, out, static_cast<size_t>(n));
        EXPECT_EQ(got, c.want) << c.type << "/" << c.size << "/" << c.code;
    }
}

// The rules differ by source type, so a change to one conversion must be checked against the rows
// of that type and not against its neighbours.
TEST_F(RegisterDispatchTest, TypedReadsConvertWithSaturation)
{
    // A value that is no number gives 0 in the integer reads of a FLOAT, but stays what it is when
    // a DOUBLE is read as a float.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integers of up to 32 bits keep their low bits: -70000 as a signed 16-bit value is -70000 +
    // 65536 = -4464. The 64-bit types stop at the limit when too large, so 100000 gives 32767.
    // FLOAT and DOUBLE part ways for 70000 as an unsigned 16-bit value: the first wraps to 4464,
    // the second stops at 65535.
    const ReadCase cases[] = {
        // Byte types are unsigned, SCHAR included.
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::U8, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::I16, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::U16, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::I32, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::U32, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::I64, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::U64, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::F32, "255"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), As::F64, "255"},
        {RegTypeDO, B<uint8_t>(1), As::F64, "1"},
        // SINT and UINT
        {RegTypeSINT, B<int16_t>(-2), As::U8, "254"},
        {RegTypeSINT, B<int16_t>(-2), As::U16, "65534"},
        {RegTypeSINT, B<int16_t>(-2), As::I32, "-2"},
        {RegTypeSINT, B<int16_t>(-2), As::U32, "4294967294"},
        {RegTypeSINT, B<int16_t>(-2), As::U64, "18446744073709551614"},
        {RegTypeUINT, B<uint16_t>(65535), As::I16, "-1"},
        {RegTypeUINT, B<uint16_t>(65535), As::I32, "65535"},
        {RegTypeBit16, B<uint16_t>(0x8001), As::I64, "32769"},
        // 32-bit
        {RegTypeSLONG, B<int32_t>(-70000), As::I16, "-4464"},
        {RegTypeSLONG, B<int32_t>(-70000), As::U8, "144"},
        {RegTypeSLONG, B<int32_t>(-70000), As::I64, "-70000"},
        {RegTypeSLONG, B<int32_t>(-1), As::U64, "18446744073709551615"},
        {RegTypeULONG, B<uint32_t>(0xFFFFFFFF), As::I32, "-1"},
        {RegTypeULONG, B<uint32_t>(0xFFFFFFFF), As::I64, "4294967295"},
        {RegTypeULONG, B<uint32_t>(0xFFFFFFFF), As::F32, "4.2949673e+09"},
        {RegTypePI, B<uint32_t>(16777217), As::F32, "16777216"},
        // FLOAT and its kin
        {RegTypeFLOAT, B(-1.5f), As::U8, "255"},
        {RegTypeFLOAT, B(-1.5f), As::I16, "-1"},
        {RegTypeFLOAT, B(-1.5f), As::U16, "0"},
        {RegTypeFLOAT, B(-1.5f), As::U32, "0"},
        {RegTypeFLOAT, B(-1.5f), As::I32, "-1"},
        {RegTypeFLOAT, B(-1.5f), As::I64, "-1"},
        {RegTypeFLOAT, B(-1.5f), As::U64, "0"},
        {RegTypeFLOAT, B(300.0f), As::U8, "255"},
        {RegTypeFLOAT, B(-200.0f), As::U8, "128"},
        {RegTypeFLOAT, B(-128.0f), As::U8, "128"},
        {RegTypeFLOAT, B(70000.0f), As::I16, "4464"},
        {RegTypeFLOAT, B(70000.0f), As::U16, "4464"},
        {RegTypeFLOAT, B(3e9f), As::I32, "2147483647"},
        {RegTypeFLOAT, B(-3e9f), As::I32, "-2147483648"},
        {RegTypeFLOAT, B(3e9f), As::U32, "3000000000"},
        {RegTypeFLOAT, B(5e9f), As::U32, "4294967295"},
        {RegTypeFLOAT, B(1e30f), As::I64, "9223372036854775807"},
        {RegTypeFLOAT, B(static_cast<float>(nan)), As::U8, "0"},
        {RegTypeFLOAT, B(static_cast<float>(nan)), As::I32, "0"},
        {RegTypeFLOAT, B(static_cast<float>(nan)), As::U64, "0"},
        {RegTypeAI, B(2.5f), As::F64, "2.5"},
        {RegTypeAISTRUCT, B(AIStruct{2.5f, 4, 9}), As::U8, "2"},
        {RegTypeAISTRUCT, B(AIStruct{2.5f, 4, 9}), As::F32, "2.5"},
        // STRING
        {RegTypeSTRING, Text("  -42abc"), As::I32, "-42"},
        {RegTypeSTRING, Text("  -42abc"), As::U8, "214"},
        {RegTypeSTRING, Text("  -42abc"), As::U16, "65494"},
        {RegTypeSTRING, Text("99999999999"), As::I32, "2147483647"},
        {RegTypeSTRING, Text("-99999999999"), As::I32, "-2147483648"},
        {RegTypeSTRING, Text("abc"), As::I32, "0"},
        {RegTypeSTRING, Text("12.5e1x"), As::F64, "125"},
        {RegTypeSTRING, Text("12.5e1x"), As::F32, "125"},
        {RegTypeSTRING, Text("0x10"), As::F64, "0"},
        {RegTypeSTRING, Text("-1"), As::U64, "18446744073709551615"},
        {RegTypeSTRING, Text("99999999999999999999"), As::U64, "18446744073709551615"},
        {RegTypeSTRING, Text("-9223372036854775809"), As::I64, "-9223372036854775808"},
        {RegTypeSTRING, Text("hello"), As::Text, "hello"},
        // SINT64
        {RegTypeSINT64, B<int64_t>(-1), As::U16, "65535"},
        {RegTypeSINT64, B<int64_t>(-1), As::U32, "4294967295"},
        {RegTypeSINT64, B<int64_t>(-129), As::U8, "128"},
        {RegTypeSINT64, B<int64_t>(-1), As::U8, "255"},
        {RegTypeSINT64, B<int64_t>(300), As::U8, "255"},
        {RegTypeSINT64, B<int64_t>(100000), As::I16, "32767"},
        {RegTypeSINT64, B<int64_t>(-100000), As::I16, "-32768"},
        {RegTypeSINT64, B<int64_t>(65536), As::U16, "65535"},
        {RegTypeSINT64, B<int64_t>(1LL << 33), As::U32, "4294967295"},
        {RegTypeSINT64, B<int64_t>(1LL << 40), As::I32, "2147483647"},
        {RegTypeSINT64, B<int64_t>(-(1LL << 40)), As::I32, "-2147483648"},
        {RegTypeSINT64, B<int64_t>(-1), As::U64, "18446744073709551615"},
        // UINT64 and Bit64
        {RegTypeUINT64, B<uint64_t>(300), As::U8, "255"},
        {RegTypeUINT64, B<uint64_t>(40000), As::I16, "32767"},
        {RegTypeUINT64, B<uint64_t>(70000), As::U16, "65535"},
        {RegTypeUINT64, B<uint64_t>(3000000000u), As::I32, "2147483647"},
        {RegTypeUINT64, B<uint64_t>(1ULL << 33), As::U32, "4294967295"},
        {RegTypeUINT64, B<uint64_t>((1ULL << 63) + 5), As::I64, "9223372036854775807"},
        {RegTypeBit64, B<uint64_t>((1ULL << 63) + 5), As::I64, "9223372036854775807"},
        {RegTypeBit64, B<uint64_t>(70000), As::U16, "65535"},
        // DOUBLE
        {RegTypeDOUBLE, B(1e-300), As::F32, "1.17549435e-38"},
        {RegTypeDOUBLE, B(-1e-300), As::F32, "-1.17549435e-38"},
        {RegTypeDOUBLE, B(-1e300), As::F32, "-3.40282347e+38"},
        {RegTypeDOUBLE, B(1e300), As::F32, "3.40282347e+38"},
        {RegTypeDOUBLE, B(0.0), As::F32, "0"},
        {RegTypeDOUBLE, B(nan), As::F32, "nan"},
        {RegTypeDOUBLE, B(1e300), As::U32, "4294967295"},
        {RegTypeDOUBLE, B(4294967296.0), As::U32, "4294967295"},
        {RegTypeDOUBLE, B(70000.0), As::I16, "32767"},
        {RegTypeDOUBLE, B(-70000.0), As::I16, "-32768"},
        {RegTypeDOUBLE, B(70000.0), As::U16, "65535"},
        {RegTypeDOUBLE, B(-5.0), As::U16, "0"},
        {RegTypeDOUBLE, B(-1.5), As::U8, "255"},
        {RegTypeDOUBLE, B(-1e20), As::I64, "-9223372036854775808"},
        {RegTypeDOUBLE, B(-7.9), As::U64, "0"},
        {RegTypeDOUBLE, B(1e20), As::U64, "18446744073709551615"},
    };
    // All cases of a type share index 0, so each one has to store its raw value before it reads.
    for (const auto& c : cases) {
        // The raw write stores the bytes unconverted, so a wrong result can only come from the
        // read.
        Put(static_cast<uint8_t>(c.type), 0, c.raw);
        const Register r{kApp, static_cast<uint8_t>(c.type), 0};
        EXPECT_EQ(ReadAsText(&r, c.as), c.expect) << "type " << c.type << " as " << static_cast<int>(c.as);
    }
}

// The text of a value comes in three ways: into a buffer, as a string object, and converted in
// place. All three must agree.
TEST_F(RegisterDispatchTest, TextFormsOfEveryType)
{
    // The Bit types write decimal digits filled up with zeros, so 255 gives x0255X for 16 bits.
    // FLOAT shows six significant digits, so 1234567 becomes 1.23457e+06.
    const struct {
        int type;
        Bytes raw;
        const char* text;
    } cases[] = {
        {RegTypeBOOL, B<uint8_t>(1), "1"},
        {RegTypeSCHAR, B<uint8_t>(0xFF), "255"},
        {RegTypeSINT, B<int16_t>(-5), "-5"},
        {RegTypeUINT, B<uint16_t>(65535), "65535"},
        {RegTypeBit16, B<uint16_t>(255), "x0255X"},
        {RegTypeSLONG, B<int32_t>(-1), "-1"},
        {RegTypeULONG, B<uint32_t>(4294967295u), "4294967295"},
        {RegTypePI, B<uint32_t>(12), "12"},
        {RegTypeBit32, B<uint32_t>(255), "x00000255X"},
        {RegTypeFLOAT, B(1.5f), "1.5"},
        {RegTypeAO, B(1234567.0f), "1.23457e+06"},
        {RegTypeAISTRUCT, B(AIStruct{3.25f, 1, 0}), "3.25"},
        {RegTypeDOUBLE, B(1e20), "1e+20"},
        {RegTypeSTRING, Text("hello"), "hello"},
        {RegTypeSINT64, B<int64_t>(-1), "-1"},
        {RegTypeUINT64, B<uint64_t>(UINT64_MAX), "18446744073709551615"},
        {RegTypeBit64, B<uint64_t>(255), "0000000000000255X"},
    };
    for (const auto& c : cases) {
        Put(static_cast<uint8_t>(c.type), 1, c.raw);
        char out[65];
        // The filler shows whether the text is ended properly and whether the last byte of the
        // buffer is cleared.
        std::memset(out, 'Z', sizeof out);
        const Register r{kApp, static_cast<uint8_t>(c.type), 1};
        EXPECT_EQ(GetRegString(&r, out), static_cast<int>(std::strlen(c.text))) << c.type;
        EXPECT_STREQ(out, c.text) << c.type;
        EXPECT_EQ(out[64], 0);
        EXPECT_EQ(GetRegString(kApp, static_cast<uint8_t>(c.type), 1).Narrow(), c.text);
        // The area holds the raw value before the call and the text after it, so it must be large
        // enough for the longest text.
        RegValueBuf area = {};
        std::memcpy(area, c.raw.data(), c.raw.size());
        EXPECT_EQ(ConvRegString(c.type, area), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(reinterpret_cast<char*>(area), c.text);
    }
    // A 64-character text fills the area; unreadable registers read empty.
    const std::string longest(64, 'q');
    // With 64 characters only the terminator is left of the 65 bytes.
    Put(RegTypeSTRING, 2, Text(longest.c_str()));
    char out[65];
    EXPECT_EQ(GetRegString(kApp, RegTypeSTRING, 2, out), 64);
    // A missing app gives length 0 and an empty text, not the text from the read before.
    EXPECT_EQ(GetRegString(6, RegTypeSTRING, 2, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(GetRegString(6, RegTypeSTRING, 2).IsEmpty());
    RegValueBuf area = {};
    // A type without a text form answers -1, which keeps it apart from a text of length 0.
    EXPECT_EQ(ConvRegString(RegTypeSTRUCT, area), -1);
}

// Formats a raw value without any register. Unlike the register reads above, the Bit types come
// out in hexadecimal, 0xAB as 00AB, and a register address as its three numbers.
TEST_F(RegisterDispatchTest, FormatRegValueByType)
{
    // Code 251 is written as days and time of day: 90061 seconds are 86400 + 3600 + 60 + 1, so 01
    // 01:01:01. TIME counts seconds from 1970 and gives a date.
    const struct {
        int type;
        Bytes raw;
        const char* text;
    } cases[] = {
        {RegTypeBOOL, B<uint8_t>(1), "1"},
        {RegTypeDI, B<uint8_t>(200), "200"},
        {RegTypeSINT, B<int16_t>(-2), "-2"},
        {RegTypeUINT, B<uint16_t>(40000), "40000"},
        {RegTypeSLONG, B<int32_t>(-7), "-7"},
        {RegTypeULONG, B<uint32_t>(4000000000u), "4000000000"},
        {RegTypeFLOAT, B(0.5f), "0.5"},
        {RegTypeAISTRUCT, B(AIStruct{0.25f, 1, 0}), "0.25"},
        {RegTypeDOUBLE, B(2.5e-7), "2.5e-07"},
        {RegTypeSTRING, Text("abc"), "abc"},
        {RegTypeREGISTER, B(Register{1, 2, 300}), "1.2.300"},
        {RegTypeSINT64, B<int64_t>(-9), "-9"},
        {RegTypeUINT64, B<uint64_t>(UINT64_MAX), "18446744073709551615"},
        {RegTypeBit16, B<uint16_t>(0xAB), "00AB"},
        {RegTypeBit32, B<uint32_t>(0xAB), "000000AB"},
        {RegTypeBit64, B<uint64_t>(0xAB), "00000000000000AB"},
        {RegTypeTIME, B<uint32_t>(0), "01/01/70 00:00:00"},
        {RegTypeTIME, B<uint32_t>(1714561199), "05/01/24 10:59:59"},
        {251, B<uint32_t>(90061), "01 01:01:01"},
    };
    for (const auto& c : cases) {
        char out[65];
        EXPECT_EQ(CqxBaseApp::FormatRegValue(c.type, c.raw.data(), out), static_cast<int>(std::strlen(c.text)))
            << c.type;
        EXPECT_STREQ(out, c.text) << c.type;
    }
    // A type that cannot be formatted answers 0 and leaves the buffer as it was, so a caller must
    // not take the buffer for an empty text.
    char untouched[65] = "keep";
    const uint32_t any = 1;
    EXPECT_EQ(CqxBaseApp::FormatRegValue(RegTypeSTRUCT, &any, untouched), 0);
    EXPECT_EQ(CqxBaseApp::FormatRegValue(RegTypePointer, &any, untouched), 0);
    EXPECT_STREQ(untouched, "keep");
    // A text value without a terminator stops at 64 characters.
    Bytes full(65, 'w');
    char out[65];
    EXPECT_EQ(CqxBaseApp::FormatRegValue(RegTypeSTRING, full.data(), out), 64);
}

// The read forms report failure in different ways. The test fixes which form answers what, since
// callers depend on the difference.
TEST_F(RegisterDispatchTest, StatusFormsAndStructures)
{
    RegValueBuf scratch;
    Put(RegTypeFLOAT, 0, B(2.5f));
    const Register f{kApp, RegTypeFLOAT, 0};
    const Register missing{6, RegTypeFLOAT, 0};
    const Register structure{kApp, RegTypeSTRUCT, 0};

    // The preset 9 shows that a failed read sets the output to 0 and does not leave it alone.
    uint8_t u8 = 9;
    EXPECT_EQ(ConvRegU8(&u8, &f, scratch), 1);
    EXPECT_EQ(u8, 2);
    EXPECT_EQ(ConvRegU8(&u8, &missing, scratch), 0);
    EXPECT_EQ(u8, 0);
    uint32_t u32 = 9;
    EXPECT_EQ(ConvRegU32(&u32, &f, scratch), 4);
    // Here failure is negative, while the 8-bit and the double form answer 0 for the same missing
    // app.
    EXPECT_LT(ConvRegU32(&u32, &missing, scratch), 0);
    EXPECT_EQ(u32, 0u);
    float fl = 9;
    EXPECT_EQ(GetRegFloat(&fl, &f), 4);
    EXPECT_EQ(fl, 2.5f);
    EXPECT_LT(GetRegFloat(&fl, &missing), 0);
    // The app exists, but a STRUCT has no numeric value, so this counts as a failure too.
    EXPECT_LT(GetRegU32(&u32, &structure), 0);
    double d = 9;
    EXPECT_EQ(ConvRegDouble(&d, &f, scratch), 8);
    EXPECT_EQ(ConvRegDouble(&d, &missing, scratch), 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(GetRegI16Buf(&f, scratch), 2);
    // The 2 is the value, 2.5 without its fraction, and not a width, which would be 8.
    EXPECT_EQ(GetRegU64Buf(&f, scratch), 2u);

    // Width forms answer the width whatever happens.
    int16_t i16 = 5;
    // The answer is 2 even though the app is missing, so it says nothing about success. Only the 0
    // in the output hints at it.
    EXPECT_EQ(GetRegI16(&missing, &i16), 2);
    EXPECT_EQ(i16, 0);
    double dv = 0;
    EXPECT_EQ(GetRegDouble(&f, &dv), 8);
    EXPECT_EQ(dv, 2.5);
    EXPECT_EQ(GetRegU8(kApp, RegTypeFLOAT, 0), 2);

    AIStruct ai{};
    // Answers the pointer it was given. A plain FLOAT supplies only the value, and the other two
    // fields are filled in as 1 and 0.
    EXPECT_EQ(GetRegAIStruct(&ai, &f), &ai);
    EXPECT_EQ(static_cast<float>(ai.value), 2.5f);  // a copy: no reference into the packed record
    EXPECT_EQ(ai.flag, 1);
    EXPECT_EQ(ai.second, 0);
    Put(RegTypeAISTRUCT, 0, B(AIStruct{7.0f, 4, 9}));
    // A register that already holds the structure passes all three fields through unchanged.
    GetRegAIStruct(&ai, kApp, RegTypeAISTRUCT, 0);
    EXPECT_EQ(static_cast<float>(ai.value), 7.0f);
    EXPECT_EQ(ai.flag, 4);
    EXPECT_EQ(ai.second, 9);
    GetRegAIStruct(&ai, &missing);
    // On failure all six bytes are cleared, the two extra fields included.
    EXPECT_EQ(B(ai), Bytes(6, 0));

    // Raw values of a given type as double.
    double out = 1;
    const float half = 0.5f;
    // Works on raw bytes of a type named by the caller, without an app. The bytes must really be
    // of that type, as nothing else describes them.
    EXPECT_EQ(RegData_Double(RegTypeAI, &out, &half), 8);
    EXPECT_EQ(out, 0.5);
    EXPECT_EQ(RegData_Double(RegTypeSTRING, &out, "12.5"), 8);
    EXPECT_EQ(out, 12.5);
    const int16_t minus = -3;
    EXPECT_EQ(RegData_Double(RegTypeSINT, &out, &minus), 8);
    EXPECT_EQ(out, -3.0);
    EXPECT_EQ(RegData_Double(RegTypeSTRUCT, &out, &minus), 0);
    // A type without a number sets the output to 0 as well as answering 0.
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(RegData_Double(RegTypeInvalid, &out, &minus), 0);
}

// Reads a register address either from a text register or from a REGISTER, and answers the type of
// the register it read.
TEST_F(RegisterDispatchTest, RegisterFromText)
{
    const Register text{kApp, RegTypeSTRING, 5};
    Register out{9, 9, 9};
    Put(RegTypeSTRING, 5, Text("3.4.5"));
    EXPECT_EQ(GetRegRegisterFromText(&text, &out), RegTypeSTRING);
    EXPECT_TRUE(out == (Register{3, 4, 5}));
    // Cut to 8 bits, 300 would become 300 - 256 = 44 and name another app. The result must be the
    // null address instead.
    Put(RegTypeSTRING, 5, Text("300.1.1"));  // no register: not wrapped to 44.1.1
    GetRegRegisterFromText(&text, &out);
    EXPECT_TRUE(IsRegisterNull(&out));
    Put(RegTypeSTRING, 5, Text("abcd"));
    GetRegRegisterFromText(&text, &out);
    // The output held 3.4.5 at first, so the null address shows that a bad text clears it.
    // ParseRegister itself leaves its output alone.
    EXPECT_TRUE(IsRegisterNull(&out));
    Put(RegTypeREGISTER, 5, B(Register{1, 2, 3}));
    const Register ref{kApp, RegTypeREGISTER, 5};
    EXPECT_EQ(GetRegRegisterFromText(&ref, &out), RegTypeREGISTER);
    EXPECT_TRUE(out == (Register{1, 2, 3}));
    EXPECT_TRUE(GetRegRegister(&ref) == (Register{1, 2, 3}));
    EXPECT_TRUE(GetRegRegister(kApp, RegTypeREGISTER, 5) == (Register{1, 2, 3}));
    // A null pointer is answered with the null address.
    EXPECT_TRUE(IsRegisterNull(&(const Register&)GetRegRegister(nullptr)));
}

// The caller supplies a printf format, which must have exactly one conversion that suits the
// register's type. The length in the format is replaced by the one the value needs.
TEST_F(RegisterDispatchTest, CallerFormatsAreCheckedAndSized)
{
    Put(RegTypeFLOAT, 0, B(2.5f));
    Put(RegTypeSLONG, 0, B<int32_t>(-3));
    Put(RegTypeULONG, 0, B<uint32_t>(7));
    Put(RegTypeSINT64, 0, B<int64_t>(-1));
    Put(RegTypeUCHAR, 0, B<uint8_t>(5));
    Put(RegTypeSTRING, 0, Text("abc"));
    // The doubled percent sign is plain text and does not count as a conversion. An empty format
    // for a text register gives the text itself.
    const struct {
        int type;
        const char* format;
        const char* text;
    } cases[] = {
        {RegTypeFLOAT, "%5.2f", " 2.50"},
        {RegTypeFLOAT, "v=%g V", "v=2.5 V"},
        {RegTypeSLONG, "%ld", "-3"},
        {RegTypeULONG, "%04lx", "0007"},
        {RegTypeSINT64, "%d", "-1"},  // sized to the 64-bit value
        {RegTypeSINT64, "%llx", "ffffffffffffffff"},
        {RegTypeUCHAR, "%%%d%%", "%5%"},
        {RegTypeSTRING, "", "abc"},
        {RegTypeSTRING, "[%s]", "[abc]"},
        // Refused: no text, no crash.
        {RegTypeFLOAT, "%d", ""},
        {RegTypeSLONG, "%s", ""},
        {RegTypeSLONG, "%n", ""},
        {RegTypeSLONG, "%d %d", ""},
        {RegTypeSLONG, "%*d", ""},
        {RegTypeSLONG, "no conversion", ""},
        {RegTypeSTRING, "%d", ""},
        {RegTypeSINT64, "%c", ""},
    };
    for (const auto& c : cases) {
        char out[65];
        const Register r{kApp, static_cast<uint8_t>(c.type), 0};
        EXPECT_EQ(GetRegStringFmt(&r, c.format, out), static_cast<int>(std::strlen(c.text))) << c.format;
        EXPECT_STREQ(out, c.text) << c.format;
    }
    char out[65];
    const Register r{kApp, RegTypeFLOAT, 0};
    // The format asks for 70 characters and the buffer holds 64 and the terminator, so the answer
    // is the cut length and not the wanted one.
    EXPECT_EQ(GetRegStringFmt(&r, "%070.3f", out), 64);  // cut at 64 characters
}

TEST_F(RegisterDispatchTest, CallerFormatsWithHugeFieldsAreRefusedAtOnce)
{
    // printf would pad or compute every character of such a field (seconds
    // and gigabytes) before the text is cut at 64.
    Put(RegTypeFLOAT, 0, B(1.5f));
    Put(RegTypeSLONG, 0, B<int32_t>(-3));
    Put(RegTypeSTRING, 0, Text("abc"));
    // A field of 255 is still accepted and then cut to 64 characters, while 256 is refused. The
    // precision of a text may be larger, since it can only shorten the output.
    const struct {
        int type;
        const char* format;
        int length;
    } cases[] = {
        {RegTypeFLOAT, "%.999999999f", 0},
        {RegTypeFLOAT, "%2000000000e", 0},
        {RegTypeSLONG, "%2000000000d", 0},
        {RegTypeSLONG, "%.99999999999999999999d", 0},
        {RegTypeFLOAT, "%-256.1f", 0},
        {RegTypeFLOAT, "%-255.1f", 64},
        {RegTypeFLOAT, "%.255f", 64},
        {RegTypeSTRING, "%.100000s", 3},  // a text's precision only bounds it
        {RegTypeSTRING, "%256s", 0},
    };
    for (const auto& c : cases) {
        char out[65];
        const Register r{kApp, static_cast<uint8_t>(c.type), 0};
        EXPECT_EQ(GetRegStringFmt(&r, c.format, out), c.length) << c.format;
        // Also checks the buffer, so the answer cannot claim a length that the text does not have.
        EXPECT_EQ(std::strlen(out), static_cast<size_t>(c.length)) << c.format;
    }
}

// A typed access asks for the type first. If no conversion exists for it, the app's read must not
// be called and the refusal is noted in the debug log.
TEST_F(RegisterDispatchTest, RefusedTypesAreReportedAndNeverRead)
{
    // Sends the debug output to a file below the test's root, so its lines can be searched.
    ASSERT_TRUE(DbgUseFile("/mmcData/Logs/register.log"));
    const Register structure{kApp, RegTypeSTRUCT, 0};
    const int readsBefore = App(kApp)->reads;
    EXPECT_EQ(GetRegU32(&structure), 0u);
    // Typed reads start with an empty buffer, which an app could take for a request. The unchanged
    // counter shows that it was not called.
    EXPECT_EQ(App(kApp)->reads, readsBefore);  // a request register is not called with a zero buffer
    EXPECT_EQ(SetRegU32(&structure, 5u), 0);
    const Register wide{kApp, kWideArray, 0};
    EXPECT_EQ(GetRegFloat(&wide), 0.0f);
    // Ends the output to the file before it is read and keeps later tests from writing to it.
    DbgUseFile(nullptr);
    const std::string log = root.read("/mmcData/Logs/register.log");
    // The logged address is slot 5, array 9, index 0.
    EXPECT_NE(log.find("register 5.9.0 type 9 NOT IN SWITCH"), std::string::npos) << log;
    EXPECT_NE(log.find("RegConvert.cpp:"), std::string::npos) << log;  // the location line
}

// ---- Typed writes ---------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    int type;
    // The typed write under test. It gets the register from the loop, so each row brings only its
    // value and the form of the call.
    std::function<int(const Register*)> write;
    Bytes expect;  // empty: refused, the register keeps its value
};

// The value is converted to the type of the register, and the register's width is the answer. A
// pair of types without a conversion must answer 0 and store nothing.
TEST_F(RegisterDispatchTest, TypedWritesConvertToTheRegistersType)
{
    const AIStruct ai{1.5f, 3, 4};
    // Writes follow their own rules. A float of 300 for an 8-bit register keeps the low bits, 300
    // - 256 = 44, while -5 gives 0. A double of 1e300 becomes infinity in a FLOAT, although
    // reading such a DOUBLE as a float stops at the largest finite value. Into a text, 12.5 is
    // written with six decimals and 1234567 in exponent form.
    const WriteCase cases[] = {
        {"u64 2^63 -> SINT64", RegTypeSINT64, [](auto r) { return SetRegU64(r, 1ULL << 63); },
         B<int64_t>(INT64_MAX)},
        {"float -2 -> UINT64", RegTypeUINT64, [](auto r) { return SetRegFloat(r, -2.0f); }, B<uint64_t>(0)},
        {"float 1234567 -> STRING", RegTypeSTRING, [](auto r) { return SetRegFloat(r, 1234567.0f); },
         Text("1.23457e+06")},
        {"float 12.5 -> STRING", RegTypeSTRING, [](auto r) { return SetRegFloat(r, 12.5f); }, Text("12.500000")},
        {"double 1.2e14 -> STRING", RegTypeSTRING, [](auto r) { return SetRegDouble(r, 123456789012345.0); },
         Text("1.23457e+14")},
        {"double 12.5 -> STRING", RegTypeSTRING, [](auto r) { return SetRegDouble(r, 12.5); }, Text("12.500000")},
        {"float -> AISTRUCT", RegTypeAISTRUCT, [](auto r) { return SetRegFloat(r, 3.0f); }, {}},
        {"double -> AISTRUCT", RegTypeAISTRUCT, [](auto r) { return SetRegDouble(r, 3.0); }, {}},
        {"i16 -> AISTRUCT", RegTypeAISTRUCT, [](auto r) { return SetRegI16(r, int16_t{3}); }, {}},
        {"u8 7 -> AISTRUCT", RegTypeAISTRUCT, [](auto r) { return SetRegU8(r, uint8_t{7}); },
         B(AIStruct{7.0f, 1, 0})},
        {"AIStruct -> AISTRUCT", RegTypeAISTRUCT, [ai](auto r) { return SetRegAIStruct(r, ai); }, B(ai)},
        {"AIStruct -> FLOAT", RegTypeFLOAT, [ai](auto r) { return SetRegAIStruct(r, ai); }, B(1.5f)},
        {"AIStruct -> STRING", RegTypeSTRING, [ai](auto r) { return SetRegAIStruct(r, &ai); }, Text("1.500000")},
        {"AIStruct -> SLONG", RegTypeSLONG, [ai](auto r) { return SetRegAIStruct(r, ai); }, B<int32_t>(1)},
        {"i16 -1 -> ULONG", RegTypeULONG, [](auto r) { return SetRegI16(r, int16_t{-1}); }, B<uint32_t>(0xFFFFFFFF)},
        {"u16 max -> ULONG", RegTypeULONG, [](auto r) { return SetRegU16(r, uint16_t{65535}); }, B<uint32_t>(65535)},
        {"i16 -1 -> UINT64", RegTypeUINT64, [](auto r) { return SetRegI16(r, int16_t{-1}); }, B<uint64_t>(UINT64_MAX)},
        {"i32 -1 -> UCHAR", RegTypeUCHAR, [](auto r) { return SetRegI32(r, -1); }, B<uint8_t>(0xFF)},
        {"i64 0x1234 -> BOOL", RegTypeBOOL, [](auto r) { return SetRegI64(r, int64_t{0x1234}); }, B<uint8_t>(0x34)},
        {"u32 0x12345 -> SINT", RegTypeSINT, [](auto r) { return SetRegU32(r, 0x12345u); }, B<uint16_t>(0x2345)},
        {"float 300 -> UCHAR", RegTypeUCHAR, [](auto r) { return SetRegFloat(r, 300.0f); }, B<uint8_t>(44)},
        {"float -5 -> UCHAR", RegTypeUCHAR, [](auto r) { return SetRegFloat(r, -5.0f); }, B<uint8_t>(0)},
        {"float -1.5 -> SINT", RegTypeSINT, [](auto r) { return SetRegFloat(r, -1.5f); }, B<int16_t>(-1)},
        {"float 70000 -> SINT", RegTypeSINT, [](auto r) { return SetRegFloat(r, 70000.0f); }, B<int16_t>(4464)},
        {"float -1.5 -> UINT", RegTypeUINT, [](auto r) { return SetRegFloat(r, -1.5f); }, B<uint16_t>(0)},
        {"double 3e9 -> SLONG", RegTypeSLONG, [](auto r) { return SetRegDouble(r, 3e9); }, B<int32_t>(INT32_MAX)},
        {"double -1 -> ULONG", RegTypeULONG, [](auto r) { return SetRegDouble(r, -1.0); }, B<uint32_t>(0)},
        {"double 1e300 -> PI", RegTypePI, [](auto r) { return SetRegDouble(r, 1e300); }, B<uint32_t>(0xFFFFFFFF)},
        {"double 1e300 -> FLOAT", RegTypeFLOAT, [](auto r) { return SetRegDouble(r, 1e300); },
         B(std::numeric_limits<float>::infinity())},
        {"i32 16777217 -> FLOAT", RegTypeFLOAT, [](auto r) { return SetRegI32(r, 16777217); }, B(16777216.0f)},
        {"u8 200 -> STRING", RegTypeSTRING, [](auto r) { return SetRegU8(r, uint8_t{200}); }, Text("200")},
        {"i16 -5 -> STRING", RegTypeSTRING, [](auto r) { return SetRegI16(r, int16_t{-5}); }, Text("-5")},
        {"u64 max -> STRING", RegTypeSTRING, [](auto r) { return SetRegU64(r, UINT64_MAX); },
         Text("18446744073709551615")},
        {"u32 4e9 -> SINT64", RegTypeSINT64, [](auto r) { return SetRegU32(r, 4000000000u); },
         B<int64_t>(4000000000LL)},
        {"i32 -2 -> SINT64", RegTypeSINT64, [](auto r) { return SetRegI32(r, -2); }, B<int64_t>(-2)},
        {"i64 -1 -> Bit64", RegTypeBit64, [](auto r) { return SetRegI64(r, int64_t{-1}); }, B<uint64_t>(UINT64_MAX)},
        {"float 1e20 -> SINT64", RegTypeSINT64, [](auto r) { return SetRegFloat(r, 1e20f); }, B<int64_t>(INT64_MAX)},
        {"double -7.9 -> SINT64", RegTypeSINT64, [](auto r) { return SetRegDouble(r, -7.9); }, B<int64_t>(-7)},
        {"i64 -> DOUBLE", RegTypeDOUBLE, [](auto r) { return SetRegI64(r, int64_t{-12}); }, B(-12.0)},
        {"float -> DOUBLE", RegTypeDOUBLE, [](auto r) { return SetRegFloat(r, 0.1f); },
         B(static_cast<double>(0.1f))},
        {"text -42 -> SLONG", RegTypeSLONG, [](auto r) { return SetRegString(r, "  -42 apples"); }, B<int32_t>(-42)},
        {"text 1e3 -> DOUBLE", RegTypeDOUBLE, [](auto r) { return SetRegString(r, "1e3"); }, B(1000.0)},
        {"text abc -> FLOAT", RegTypeFLOAT, [](auto r) { return SetRegString(r, "abc"); }, B(0.0f)},
        {"text -1 -> UINT64", RegTypeUINT64, [](auto r) { return SetRegString(r, "-1"); }, B<uint64_t>(UINT64_MAX)},
        {"text big -> SINT64", RegTypeSINT64, [](auto r) { return SetRegString(r, "99999999999999999999"); },
         B<int64_t>(INT64_MAX)},
        {"text 300 -> UCHAR", RegTypeUCHAR, [](auto r) { return SetRegString(r, "300"); }, B<uint8_t>(44)},
        {"text -> AISTRUCT", RegTypeAISTRUCT, [](auto r) { return SetRegString(r, "1"); }, {}},
        {"text -> STRING", RegTypeSTRING, [](auto r) { return SetRegString(r, NVX_String(L"wide")); }, Text("wide")},
        {"u32 -> STRUCT", RegTypeSTRUCT, [](auto r) { return SetRegU32(r, 1u); }, {}},
    };
    for (const auto& c : cases) {
        // For the types used here the array number equals the type code.
        const uint8_t array = static_cast<uint8_t>(c.type);
        const uint32_t width = static_cast<uint32_t>(AppRegisterGetSize(kApp, array));
        // Every byte of the register gets a pattern first. A refused write must leave it whole,
        // and an accepted one must replace all of it.
        const Bytes sentinel(width, 0x5A);
        Put(array, 9, sentinel);
        const Register r{kApp, array, 9};
        const int n = c.write(&r);
        // Reads the app's cell directly, so an error in a typed read cannot hide an error in the
        // write.
        const Bytes now = App(kApp)->Cell(array, 9, width);
        if (c.expect.empty()) {
            EXPECT_EQ(n, 0) << c.name;
            EXPECT_EQ(now, sentinel) << c.name;
        } else {
            EXPECT_EQ(n, static_cast<int>(width)) << c.name;
            Bytes want = c.expect;
            // Brings the expected bytes to the register's width, so bytes behind a shorter value
            // must be zeros.
            want.resize(width, 0);
            EXPECT_EQ(now, want) << c.name;
        }
    }
}

// Goes through the remaining call forms: by pointer, by slot, array and index, from a work area,
// and by type number.
TEST_F(RegisterDispatchTest, WriteFormsAndBounds)
{
    const Register s{kApp, RegTypeSTRING, 0};
    const std::string hundred(100, 'x');
    // The answer is the width of the text register, 65, and not the number of characters taken,
    // which is 64.
    EXPECT_EQ(SetRegString(&s, hundred.c_str()), 65);
    char out[65];
    EXPECT_EQ(GetRegString(&s, out), 64);  // at most 64 characters taken
    EXPECT_EQ(SetRegString(&s, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(SetRegString(kApp, RegTypeSTRING, 0, "ok"), 65);
    EXPECT_EQ(GetRegString(&s, out), 2);

    EXPECT_EQ(SetRegFloat(&kNullRegister, 1.0f), 0);
    // A null register, a null value, a missing app and a slot past the table are all answered with
    // 0.
    EXPECT_EQ(SetRegFloat(static_cast<const Register*>(nullptr), 1.0f), 0);
    const Register missing{6, RegTypeFLOAT, 0};
    EXPECT_EQ(SetRegFloat(&missing, 1.0f), 0);
    const Register outOfRange{GetAppCount(), RegTypeFLOAT, 0};
    EXPECT_EQ(SetRegFloat(&outOfRange, 1.0f), 0);
    const float f = 4.0f;
    // The value is converted here as well: the float 4.0 arrives in the ULONG register as the
    // integer 4.
    EXPECT_EQ(SetRegFloat(kApp, RegTypeULONG, 0, &f), 4);
    EXPECT_EQ(GetRegU32(kApp, RegTypeULONG, 0), 4u);
    EXPECT_EQ(SetRegFloat(kApp, RegTypeULONG, 0, static_cast<const float*>(nullptr)), 0);

    RegValueBuf area = {};
    const int16_t minus = -300;
    std::memcpy(area, &minus, sizeof minus);
    const Register u8{kApp, RegTypeUCHAR, 0};
    // Takes its value from the start of the area. The low byte of -300 is 212, since -300 + 512 =
    // 212.
    EXPECT_EQ(SetRegI16Buf(u8, area), 1);
    EXPECT_EQ(GetRegU8(&u8), static_cast<uint8_t>(-300 & 0xFF));
    RegValueBuf text = {};
    // Only the two digits are copied, and the zeros already in the area end the text.
    std::memcpy(text, "77", 2);
    EXPECT_EQ(SetRegStringBuf(u8, text), 1);
    EXPECT_EQ(GetRegU8(&u8), 77);

    // Codes given by number.
    const uint16_t word = 0xABCD;
    const Register w{kApp, RegTypeUINT, 0};
    // The number names the type of the caller's value. The answer follows that type and not the
    // register, as the text and the double below show for the same 2-byte register.
    EXPECT_EQ(SetRegAs(20, &word, &w), 2);
    uint16_t wordBack = 0;
    EXPECT_EQ(GetRegAs(4, &wordBack, &w), 2);
    EXPECT_EQ(wordBack, 0xABCD);
    // A text answers its length, 3 for "123", although the register takes only 2 bytes.
    EXPECT_EQ(SetRegAs(8, "123", &w), 3);
    EXPECT_EQ(GetRegU16(&w), 123);
    char textOut[65];
    EXPECT_EQ(GetRegAs(8, textOut, &w), 3);
    EXPECT_STREQ(textOut, "123");
    const Register reg{kApp, RegTypeREGISTER, 7};
    const Register target{1, 2, 3};
    // Code 10 on a REGISTER moves the address itself and does not follow it to the register it
    // names.
    EXPECT_EQ(SetRegAs(10, &target, &reg), 4);
    Register regBack{};
    EXPECT_EQ(GetRegAs(10, &regBack, &reg), 4);
    EXPECT_TRUE(regBack == target);
    const double dd = 2.0;
    // The answer is 8 for the double that was given, while the register stores the converted 2.
    EXPECT_EQ(SetRegAs(19, &dd, &w), 8);
    EXPECT_EQ(GetRegU16(&w), 2);
    uint8_t any[8] = {};
    // Codes without a typed form are refused in both directions.
    EXPECT_EQ(GetRegAs(9, any, &w), 0);
    EXPECT_EQ(SetRegAs(40, any, &w), 0);
}

// ---- REGISTER references ---------------------------------------------------------------------

TEST_F(RegisterDispatchTest, ReferencesAreFollowedToTheirTarget)
{
    Put(RegTypeFLOAT, 3, B(6.5f));
    // Register 5.10.0 holds the address of the FLOAT register, and a typed access to it works on
    // that register.
    Put(RegTypeREGISTER, 0, B(Register{kApp, RegTypeFLOAT, 3}));
    const Register ref{kApp, RegTypeREGISTER, 0};
    EXPECT_EQ(GetRegFloat(&ref), 6.5f);
    EXPECT_EQ(GetRegI32(&ref), 6);
    char out[65];
    EXPECT_EQ(GetRegString(&ref, out), 3);
    EXPECT_STREQ(out, "6.5");
    // The conversion uses the target's type: the byte 9 is stored as 9.0, and the answer 4 is the
    // width of the FLOAT.
    EXPECT_EQ(SetRegU8(&ref, uint8_t{9}), 4);
    EXPECT_EQ(Get(RegTypeFLOAT, 3), B(9.0f));
    EXPECT_EQ(SetRegString(&ref, "1.25"), 4);
    EXPECT_EQ(Get(RegTypeFLOAT, 3), B(1.25f));
    // A reference to a missing app reads nothing and writes nothing.
    Put(RegTypeREGISTER, 1, B(Register{6, RegTypeFLOAT, 3}));
    const Register dangling{kApp, RegTypeREGISTER, 1};
    EXPECT_EQ(GetRegFloat(&dangling), 0.0f);
    EXPECT_EQ(SetRegFloat(&dangling, 1.0f), 0);
}

// References may lead to references, but only up to a fixed number of steps. The limit is what
// ends a loop, and it holds for reads and writes alike.
TEST_F(RegisterDispatchTest, ReferenceChainsAreCutAtTheirDepth)
{
    Put(RegTypeULONG, 0, B<uint32_t>(1234));
    // Index i refers to i - 1; index 0 refers to the ULONG register.
    Put(RegTypeREGISTER, 100, B(Register{kApp, RegTypeULONG, 0}));
    // Builds ten more links, so the chain is longer than the limit that is tested.
    for (uint16_t i = 101; i <= 110; ++i)
        Put(RegTypeREGISTER, i, B(Register{kApp, RegTypeREGISTER, static_cast<uint16_t>(i - 1)}));
    // Gives the register from which the target is reached over the stated number of references: 1
    // is index 100, which names the ULONG register, and 2 is index 101.
    const auto through = [](uint16_t refs) { return Register{kApp, RegTypeREGISTER, static_cast<uint16_t>(99 + refs)}; };
    const Register eight = through(kMaxRegisterChain);
    // One reference more than allowed. The read gives 0 and the write is refused, although the
    // chain does end at a valid register.
    const Register nine = through(kMaxRegisterChain + 1);
    EXPECT_EQ(GetRegU32(&eight), 1234u);
    EXPECT_EQ(GetRegU32(&nine), 0u);
    EXPECT_EQ(SetRegU32(&eight, 55u), 4);
    EXPECT_EQ(GetRegU32(kApp, RegTypeULONG, 0), 55u);
    EXPECT_EQ(SetRegU32(&nine, 66u), 0);
    // The value from the longest allowed chain must still be there, so the refused write changed
    // nothing on its way.
    EXPECT_EQ(GetRegU32(kApp, RegTypeULONG, 0), 55u);

    // A reference to itself, and two that name each other, end at once.
    Put(RegTypeREGISTER, 200, B(Register{kApp, RegTypeREGISTER, 200}));
    Put(RegTypeREGISTER, 201, B(Register{kApp, RegTypeREGISTER, 202}));
    Put(RegTypeREGISTER, 202, B(Register{kApp, RegTypeREGISTER, 201}));
    // Covers a loop of one and a loop of two. Number, text, structure and both writes are tried,
    // since each of them has to stop and give its own empty result.
    for (uint16_t i : {200, 201}) {
        const Register loop{kApp, RegTypeREGISTER, i};
        char out[65];
        EXPECT_EQ(GetRegFloat(&loop), 0.0f);
        EXPECT_EQ(GetRegString(&loop, out), 0);
        AIStruct ai{};
        GetRegAIStruct(&ai, &loop);
        EXPECT_EQ(B(ai), Bytes(6, 0));
        EXPECT_EQ(SetRegDouble(&loop, 1.0), 0);
        EXPECT_EQ(SetRegString(&loop, "x"), 0);
    }
}

}  // namespace
