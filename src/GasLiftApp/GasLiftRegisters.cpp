// Register arrays of the gas lift app and the names of its parameters.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "GasLiftApp/GasLiftApp.h"
#include "GasLiftApp/GasLiftGroupTable.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"

namespace {

// The texts of array 0.
enum GasLiftText : uint16_t {
    kTextName = 0,
    kTextText = 1,
    kTextProduction = 2,
    kTextFree = 3,
    kTextInjection = 4,
    kTextState = 5,
    kTextOil = 6,
    kTextWater = 7,
    // Ten names follow from here, so array-0 indexes 10 to 19 belong to the members. Indexes 8 and
    // 9 have no text, and a read or write there returns 0.
    kTextMemberFirst = 10,  // the group members' names
};

}  // namespace

namespace {

// Indexed directly by U(29). GetText allows only values up to 13 as an index, so a new state needs
// its text here and a higher bound there.
const char* const kStateTexts[14] = {"Closed", "Open",     "Assist", "Cleanup", "Afterflow", "Manual", "Critical",
                                     "Wait",   "Slow",     "Hold",   "Shutdown", "Reset",    "Cleanup Close",
                                     "Stabilize"};

// Parameters 1-78; 80; 81-96; 100-126; 127-129.
const char* const kNames1[] = {
    "Warm Start", "Cold Start", "Luke Warm Start", "Gas Lift Enable", "GasLift Mode", "Shutdown Status", "Log Size",
    "SRT Size", "Group Size", "Production App Slot", "Injection App Slot", "Plunger App Slot",
    "Output / PID App Slot", "Shutdown App Slot", "Production Units", "Injection Units", "Compressor Master FR Low",
    "Compressor Master FR High", "Injector FR Low", "Injector FR High", "SRT End State", "SRT Optimize Input",
    "SRT State", "Step Rate Test - End Rate", "SRT Auto Start - Next", "SRT Auto Start Freq",
    "SRT Auto Step Off TIme", "SRT Auto Step On Time", "SRT Auto Step Enable", "SRT Auto Start Enable",
    "Auto Step Increment", "Intermit On Time", "Intermit Off Time", "Intermit Inject Rate", "Critical Multiplier",
    "Critical Tune Delta", "Critical Multiplier Min", "Critical Multiplier Max", "Critical Water Density",
    "Critical Gas Gravity", "Critical K1", "Critical K2", "Critical K3", "Afterflow Multiplier",
    "Afterflow Arrival Setpoint", "Afterflow Max FR", "Inject DP Add", "Afterflow Tune", "Afterflow Tune Min",
    "Afterflow Tune Max", "Pre Low Casing", "Pre High Casing", "Pre Inject Rate", "Casing Override Inject",
    "Option Tune", "Option Arrival", "Option Afterflow", "Cleanup TimeLimit", "AfterFlow TimeLimit",
    "AF Eval TimeLimit", "Critical Time Limit", "Setpoint TimeLimit", "CPO Max Casing", "Tube Inner Diameter",
    "Plunger Slow Assist", "Plunger Slow TimeLimit", "Plunger Pre-Charge", "Casing Override", "Unit Value Gas",
    "Unit Value Oil", "Unit Value Water", "Unit Value Injection", "Input Type: Gas", "Input Type: Oil",
    "Input Type: Water", "Input Type: Injection", "Output / PID Setpoint", "Hold"};
// The name tables are indexed by position, so a dropped or added string would shift every later
// name. The asserts turn a wrong count into a build error.
static_assert(std::size(kNames1) == 78);
const char* const kNames81[] = {
    "Address: Plunger Tubing Length", "Address: Plunger Tubing ID", "Address: Plunger Turner Mode",
    "Address: Plunger Detector Type", "Address: Plunger State Status", "Address: Plunger Main State",
    "Address: Plunger PL Status", "Address: Plunger Timer Max State", "Address: Plunger Timer State",
    "Address: Plunger Main Close Manual", "Address: Plunger Arrival Timer", "Address: Shutdown Run",
    "Address: Prod Desc", "Address: Prod Units", "Address: Inject Desc", "Address: Inject Units"};
static_assert(std::size(kNames81) == 16);
const char* const kNames100[] = {
    "Address: Production AP", "Address: Production DP", "Address: Production Flow Rate", "Address: Production TF",
    "Address: Production BP", "Address: Production Vol", "Address: Production Z Factor",
    "Address: Production Contract", "Address: Production Vol Today", "Address: Production Vol Yesterday",
    "Address: Injection Flow Rate", "Address: Injection AP", "Address: Injection Vol",
    "Address: Injection Vol Today", "Address: Injection Vol Yest", "Address: Plunger Slow Time Limit ",
    "Address: Plunger Tube", "Address: Plunger Case", "Address: Output / PID Command",
    "Address: Output / PID Features", "Address: Output / PID Setpoint", "Address: Output / PID Position",
    "Address: Compressor Pressure", "Address: Compressor Flow Rate", "Address: Gas FR/Vol", "Address: Oil FR/Vol",
    "Address: Water FR/Vol", "SRT Mode", "Shutdown Mode", "SRT Winning Step/Inject"};
static_assert(std::size(kNames100) == 30);
const char* const kNames190[] = {"Address: Oil FR",        "Address: Oil Vol",   "Address: Oil Vol Today",
                                 "Address: Oil Vol Yest",  "Address: Oil Desc",  "Address: Oil Units",
                                 "Address: Oil App Slot"};
const char* const kNames200[] = {"Address: Water FR",       "Address: Water Vol",  "Address: Water Vol Today",
                                 "Address: Water Vol Yest", "Address: Water Desc", "Address: Water Units",
                                 "Address: Water App Slot"};

// Hands RegPut a zero-filled 65-byte area rather than the text itself, so the bytes after the
// terminator are zeros and not stack contents. Longer text is cut to 64 characters.
int PutText(void* out, const RegAccess& access, const char* text)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text);
    return RegPut(out, access, area, sizeof area);
}

// Compares the stored bits, not the numbers. A NaN written over the same NaN counts as no change,
// where == would log it on each write, while 0.0 and -0.0 count as different.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Array-1 write rules: parameter, kind and largest value.
enum U32Kind : uint8_t { kLog, kYesNo, kNoLog, kSlot };
// max is inclusive, and 0xFFFFFFFF lets every value through. param is the number handed to the
// change log and is 0 for kNoLog, which writes no record.
struct U32Rule {
    uint16_t param;
    U32Kind kind;
    uint32_t max;
};
// Looks up the rule for an array-1 index that SetU32 has no case of its own for. False leaves out
// untouched, and SetU32 then refuses the write, so an index left out of the table is read only
// unless SetU32 handles it itself.
bool FindU32Rule(uint16_t index, U32Rule* out)
{
    struct Entry {
        uint16_t index;
        U32Rule rule;
    };
    // The kSlot entries stop at 254, so their values fit the uint8_t that SetU32 passes to
    // ApplySlotDefaults.
    static const Entry kRules[] = {
        {1, {55, kYesNo, 0xFFFFFFFFu}}, {4, {58, kLog, 0xFFFFFFFFu}},  {6, {59, kLog, 0xFFFFFFFFu}},
        {8, {60, kLog, 0xFFFFFFFFu}},   {10, {61, kLog, 0xFFFFFFFFu}}, {12, {10, kSlot, 254}},
        {13, {15, kLog, 0xFFFFFFFFu}},  {14, {11, kSlot, 254}},        {15, {16, kLog, 0xFFFFFFFFu}},
        {16, {12, kSlot, 254}},         {17, {0, kNoLog, 0xFFFFFFFFu}}, {18, {0, kNoLog, 0xFFFFFFFFu}},
        {19, {0, kNoLog, 0xFFFFFFFFu}}, {20, {13, kSlot, 254}},        {21, {0, kNoLog, 0xFFFFFFFFu}},
        {23, {56, kYesNo, 0xFFFFFFFFu}}, {24, {57, kYesNo, 0xFFFFFFFFu}}, {26, {62, kLog, 0xFFFFFFFFu}},
        {30, {4, kYesNo, 0xFFFFFFFFu}}, {33, {78, kYesNo, 0xFFFFFFFFu}}, {34, {65, kYesNo, 0xFFFFFFFFu}},
        {36, {14, kSlot, 254}},         {38, {0, kNoLog, 0xFFFFFFFFu}}, {41, {67, kYesNo, 0xFFFFFFFFu}},
        {42, {68, kYesNo, 0xFFFFFFFFu}}, {43, {32, kLog, 0xFFFFFFFFu}}, {44, {33, kLog, 0xFFFFFFFFu}},
        {47, {8, kLog, 10}},            {84, {25, kLog, 0xFFFFFFFFu}}, {85, {26, kLog, 0xFFFFFFFFu}},
        {86, {73, kLog, 0xFFFFFFFFu}},  {87, {74, kLog, 0xFFFFFFFFu}}, {88, {75, kLog, 0xFFFFFFFFu}},
        {89, {76, kLog, 0xFFFFFFFFu}},  {90, {9, kLog, 10}},           {95, {27, kLog, 0xFFFFFFFFu}},
        {96, {28, kLog, 0xFFFFFFFFu}},  {97, {29, kYesNo, 0xFFFFFFFFu}}, {98, {30, kYesNo, 0xFFFFFFFFu}},
        {102, {128, kLog, 0xFFFFFFFFu}}, {105, {196, kSlot, 254}},     {106, {197, kLog, 0xFFFFFFFFu}},
        {107, {206, kSlot, 254}},       {108, {207, kLog, 0xFFFFFFFFu}}, {109, {127, kLog, 0xFFFFFFFFu}},
    };
    for (const Entry& e : kRules)
        if (e.index == index) {
            *out = e.rule;
            return true;
        }
    // Two runs of ten share one formula: index 50 gives parameter 130, named "SRT On Time[1]", and
    // index 69 gives 149, named "SRT Off Time[10]".
    if (index >= 50 && index < 70) {
        *out = {static_cast<uint16_t>(80 + index), kLog, 0xFFFFFFFFu};
        return true;
    }
    return false;
}

// Array-2 address parameters; 0 not served.
uint16_t AddressParam(uint16_t index)
{
    // The ranges and the pair list together must give each address its own parameter, since the
    // number is what the change log stores and GasLiftParameterName turns into text. Index 12, for
    // example, gives 113, "Address: Injection Vol Today".
    if (index <= 9)
        return 100 + index;
    if (index == 10)
        return 110;
    if (index >= 11 && index <= 13)
        return 101 + index;
    static const uint16_t kOthers[][2] = {{14, 116}, {15, 117}, {16, 118}, {17, 119}, {18, 120},
                                          {19, 115}, {20, 111}, {21, 122}, {22, 123}, {25, 121}};
    for (const auto& p : kOthers)
        if (p[0] == index)
            return p[1];
    // Index 27 gives 81 and index 42 gives 96, the ends of kNames81.
    if (index >= 27 && index <= 42)
        return 54 + index;
    // Index 43 gives 190 and index 48 gives 195. Parameter 196 is no address but the slot in array
    // 1 at index 105.
    if (index >= 43 && index <= 48)
        return 147 + index;
    // Index 50 gives 200 and index 55 gives 205. Parameter 206 is likewise a slot, at index 107 of
    // array 1.
    if (index >= 50 && index <= 55)
        return 150 + index;
    // Indexes 23, 24, 26 and 49 end here, the same four that RegisterGet refuses to read.
    return 0;
}

// Array-3 inputs writable while their address is not set.
int MirrorAddress(uint16_t index)
{
    // Pairs of array-3 value and array-2 address, the reverse of kFloatInputs in the scan. An
    // input added there needs its pair here too, or it cannot be entered by hand when it has no
    // address. Values 14 and 15 are missing because SetFloat handles them earlier.
    static const int16_t kMap[][2] = {{0, 0},    {1, 1},     {2, 3},     {3, 2},     {4, 5},     {5, 4},
                                      {6, 8},    {7, 9},     {8, 10},    {9, 11},    {10, 12},   {11, 13},
                                      {12, 15},  {13, 14},   {30, 6},    {47, 20},   {113, 21},  {114, 22},
                                      {123, 44}, {124, 51},  {144, 43},  {146, 45},  {147, 46},  {280, 50},
                                      {282, 52}, {283, 53}};
    for (const auto& m : kMap)
        if (m[0] == index)
            return m[1];
    // The result must be -1 and not 0, because 0 is a real address index, the one of value 0.
    return -1;
}

// Array-3 settings and their parameters (0: stored without a record).
int FloatParam(uint16_t index)
{
    static const int16_t kMap[][2] = {
        {21, 35},  {22, 36},  {23, 37},  {24, 38},  {26, 39},  {27, 40},  {31, 41},  {32, 42},  {33, 43},
        {36, 44},  {37, 45},  {38, 46},  {42, 47},  {43, 48},  {44, 49},  {45, 50},  {51, 51},  {52, 52},
        {53, 53},  {54, 63},  {55, 34},  {59, 54},  {110, 24}, {112, 31}, {116, 17}, {128, 69}, {129, 70},
        {130, 71}, {131, 72}, {138, 20}, {139, 19}, {46, 0},   {20, 0},   {28, 0},   {29, 0},   {126, 0},
        {127, 0}};
    for (const auto& m : kMap)
        if (m[0] == index)
            return m[1];
    // Index 60 gives 150, "SRT Rate[1]", and index 69 gives 159.
    if (index >= 60 && index < 70)
        return 90 + index;
    // Index 210 gives 170, "Group[1] Inject Allocation", and index 220 gives 180, "Group[1] Inject
    // High Limit".
    if (index >= 210 && index < 230)
        return index - 40;
    return -1;
}

}  // namespace

// Writes the name of a parameter into out65, which must hold 65 bytes. Each number yields some
// text: 0 gives an empty one, and a number without a name gives the number itself with a mark, so
// a change record with an unknown parameter still reads as something.
void GasLiftParameterName(uint32_t n, char* out65)
{
    const char* name = nullptr;
    char made[65] = {};
    if (n == 0)
        name = "";
    else if (n <= 78)
        name = kNames1[n - 1];
    else if (n == 80)
        name = "Intermit Run/Stop";
    else if (n >= 81 && n <= 96)
        name = kNames81[n - 81];
    else if (n >= 100 && n <= 129)
        name = kNames100[n - 100];
    else if (n >= 130 && n <= 189) {
        // Parameters 130 to 189 are six groups of ten, built from a head, a number counted from 1
        // and a tail. For 165, g is (165 - 130) / 10 = 3 and the remainder 5, which makes
        // "Group[6] GL Slot".
        static const char* const kGroups[6] = {"SRT On Time", "SRT Off Time", "SRT Rate", "Group",
                                               "Group",       "Group"};
        static const char* const kTails[6] = {"", "", "", " GL Slot", " Inject Allocation", " Inject High Limit"};
        const uint32_t g = (n - 130) / 10;
        std::snprintf(made, sizeof made, "%s[%u]%s", kGroups[g], (n - 130) % 10 + 1, kTails[g]);
        name = made;
    } else if (n >= 190 && n <= 196)
        name = kNames190[n - 190];
    else if (n >= 200 && n <= 206)
        name = kNames200[n - 200];
    else if (n <= 209) {
        // Reached by the gaps between the tables, such as 79 or 97 to 99; 79 reads "79?".
        std::snprintf(made, sizeof made, "%u?", n);
        name = made;
    } else {
        // Numbers from 210 on take the other form, so 210 reads "210=?".
        std::snprintf(made, sizeof made, "%ld=?", static_cast<long>(n));
        name = made;
    }
    std::snprintf(out65, 65, "%s", name);
}

// The type depends on the array alone. An index is not checked, so a type is returned even for one
// that RegisterGet refuses.
int cGas_Lift_App::RegisterType(uint8_t array, uint16_t)
{
    switch (array) {
    case 0: return RegTypeSTRING;
    case 1: case 4: return RegTypeULONG;
    case 2: return RegTypeREGISTER;
    case 3: case 5: return RegTypeFLOAT;
    case 6: return RegTypeSTRUCT;
    default: return -1;
    }
}

// Texts and the logged values of array 6 take 65 bytes, the size of oldValue and newValue in
// GasLiftChangeRecord. An unknown array has size 0.
int cGas_Lift_App::RegisterSize(uint8_t array, uint16_t)
{
    switch (array) {
    case 0: case 6: return 65;
    case 1: case 2: case 3: case 4: case 5: return 4;
    default: return 0;
    }
}

// Serves array 0 except the member names, which RegisterGet answers before it comes here. The
// caller holds the app lock, as m_changes and the text fields are read in place.
int cGas_Lift_App::GetText(uint16_t index, void* out, const RegAccess& access)
{
    char text[65] = {};
    // The thousands choose the column and the rest the change record: 1005 is the old value of
    // record 5, 2005 its new value and 3005 the name of its parameter.
    if (index >= 1000 && index < 4000) {
        const uint32_t k = index % 1000;
        if (k >= m_changes.size())
            return 0;
        const GasLiftChangeRecord& r = m_changes[k];
        // The test for 3000 must come first. After it, index < 2000 is enough to tell the old
        // value from the new one.
        if (index >= 3000)
            GasLiftParameterName(r.parameter, text);
        else if (FormatRegValue(static_cast<int>(r.valueType), index < 2000 ? r.oldValue : r.newValue, text) <= 0)
            std::snprintf(text, sizeof text, "%.64s", index < 2000 ? r.oldValue : r.newValue);
        return PutText(out, access, text);
    }
    switch (index) {
    case kTextName: GetName(text); return PutText(out, access, text);
    case kTextState:
        // The bound keeps a state beyond the table from reading past kStateTexts; state 14 reads
        // "14=?" instead.
        if (U(29) <= 13)
            return PutText(out, access, kStateTexts[U(29)]);
        std::snprintf(text, sizeof text, "%ld=?", static_cast<long>(U(29)));
        return PutText(out, access, text);
    default: {
        const char* fallback = nullptr;
        const char* field = TextField(index, nullptr, &fallback);
        if (field == nullptr)
            return 0;
        // The fallback is only shown, not stored, so the field stays empty and goes on following
        // its default until a text is set.
        return PutText(out, access, field[0] == 0 && fallback != nullptr ? fallback : field);
    }
    }
}

// The stored text of array 0 at index, read and written alike: size its
// bytes, fallback the text read while it is empty; null for the computed
// ones (name and state).
char* cGas_Lift_App::TextField(uint16_t index, uint32_t* size, const char** fallback)
{
    static const char* const kDescDefaults[4] = {"Production", "Injection", "Oil", "Water"};
    char* field = nullptr;
    uint32_t n = 0;
    const char* empty = nullptr;
    auto desc = [&](int d) {
        field = m_desc[d];
        n = sizeof m_desc[d];
        empty = kDescDefaults[d];
    };
    switch (index) {
    case kTextText: field = m_text; n = sizeof m_text; break;
    case kTextProduction: desc(0); break;
    case kTextFree: field = m_free; n = sizeof m_free; break;
    case kTextInjection: desc(1); break;
    case kTextOil: desc(2); break;
    case kTextWater: desc(3); break;
    default:
        // A member has no fallback here. RegisterGet builds one, because it may have to ask
        // another app for it.
        if (index >= kTextMemberFirst && index < kTextMemberFirst + kGlMembers) {
            field = m_member[index - kTextMemberFirst];
            n = kGlMemberName;
        }
        break;
    }
    if (size != nullptr)
        *size = n;
    if (fallback != nullptr)
        *fallback = empty;
    return field;
}

// Reads the state log (arrays 4 and 5) and the raw change values (array 6). The index is column *
// 1000 + record, which works because SetU32 keeps the log size below 1000. The caller holds the
// lock.
int cGas_Lift_App::GetLog(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const uint32_t k = index % 1000, f = index / 1000;
    if (array == 6) {
        // Column 1 is the old value and column 2 the new one, given as the stored 65 bytes; array
        // 0 gives the same values formatted as text.
        if ((f != 1 && f != 2) || k >= m_changes.size())
            return 0;
        return RegPut(out, access, f == 1 ? m_changes[k].oldValue : m_changes[k].newValue, 65);
    }
    // Both limits count: the first keeps the read inside the vector, the second hides records
    // beyond the set log size. Record U(3) itself is still served, since record 0 comes on top of
    // it.
    if (k >= m_log.size() || k > U(3))
        return 0;
    const GasLiftStateRecord& r = m_log[k];
    if (array == 4) {
        // Index 3012 is column 3 of record 12 and so word 17, the mode.
        static const int kWords[4] = {0, 1, 2, 17};
        return f < 4 ? RegPutValue(out, access, r.w[kWords[f]]) : 0;
    }
    // Columns 11 and 12 are swapped against the word order: index 11004 reads word 15 of record 4
    // and index 12004 word 14.
    static const int kFloatWords[14] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16};
    return f < 14 ? RegPut(out, access, &r.w[kFloatWords[f]], 4) : 0;
}

// Returns the bytes put out, or 0 for an unknown index, a null out or a lock not gained. Except
// for the member names, the whole read runs under one lock, which GetText and GetLog rely on.
int cGas_Lift_App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array > 6 || out == nullptr)
        return 0;
    if (array == 0 && index >= kTextMemberFirst && index < kTextMemberFirst + kGlMembers) {
        // A member without a name of its own shows its production description,
        // read with this app's lock released.
        const int i = index - kTextMemberFirst;
        char text[65] = {};
        uint8_t m = 0;
        {
            // Name and slot are copied in one hold, so they belong together and nothing of this
            // object is touched after the release.
            AppLockHold lock(this);
            if (!lock)
                return 0;
            std::snprintf(text, sizeof text, "%.*s", kGlMemberName - 1, TextField(index, nullptr, nullptr));
            m = static_cast<uint8_t>(U(120 + i));
        }
        // Slot 0 means no member, and this app's own number would lead back into its own register
        // read. A number at or above the app count has no app behind it.
        if (text[0] == 0 && m != 0 && m != GetAppNo() && m < GetAppCount())
            AppRegisterGet(m, 0, 2, text, sizeof text);
        text[64] = 0;
        // Last resort when neither a name nor a description was found: index 12 reads
        // "Controller-3".
        if (text[0] == 0)
            std::snprintf(text, sizeof text, "Controller-%d", i + 1);
        return PutText(out, access, text);
    }
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: return GetText(index, out, access);
    case 1:
        if (index >= kGlU32)
            return 0;
        // Read from the clock itself, because the stored U(25) is renewed only once per scan.
        if (index == 25)
            return RegPutValue(out, access, CoperApp::Now());
        if (index == 48)
            return RegPutValue(out, access, uint32_t{10});
        return RegPutValue(out, access, U(index));
    case 2:
        if (index >= kGlRegs || index == 23 || index == 24 || index == 26 || index == 49)
            return 0;
        return RegPutValue(out, access, R(index));
    case 3: return index < kGlFloats ? RegPutValue(out, access, F(index)) : 0;
    default: return GetLog(array, index, out, access);
    }
}

// Arrays 4 to 6 are logs and cannot be written. The setters called from here run with the lock
// already held and return the bytes taken, or 0 when they refuse the value.
int cGas_Lift_App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array > 3 || in == nullptr)
        return 0;
    // The numeric setters read four bytes from in, so a shorter buffer must be turned away before
    // that. A text may be as short as one byte.
    if (access.size < (array == 0 ? 1u : 4u))
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: {
        char text[65] = {};
        // At most 64 bytes are copied into a zeroed 65-byte buffer, so the text ends properly even
        // when the sender left out the terminator.
        std::memcpy(text, in, std::min<uint32_t>(access.size, 64));
        if (index == kTextName) {
            SetName(text);
        } else {
            // The oil and water descriptions are read only.
            uint32_t size = 0;
            char* field = index == kTextOil || index == kTextWater ? nullptr : TextField(index, &size, nullptr);
            if (field == nullptr)
                return 0;
            // The field's own size limits the copy; a member name keeps 23 characters at most.
            std::snprintf(field, size, "%s", text);
        }
        m_cfgDirty = true;
        return 65;
    }
    case 1: return SetU32(index, ValueAt<uint32_t>(in));
    case 2: return SetRegisterAddress(index, ValueAt<Register>(in));
    default: return SetFloat(index, ValueAt<float>(in));
    }
}

// Indexes with side effects have their own case, the group slots go to SetGroupSlot, and the rest
// follow FindU32Rule. 4 means the write was accepted, also when nothing changed. A change is
// logged before the store, while U(index) still holds the old value.
int cGas_Lift_App::SetU32(uint16_t index, uint32_t v)
{
    if (index >= kGlU32)
        return 0;
    char a[65], b[65];
    switch (index) {
    case 0: return SetMode(v) != 0 ? 4 : 0;
    case 3:
        if (v >= kGlMaxLogSize)
            return 0;
        if (v != U(3)) {
            LogChangeU32(7, U(3), v);
            U(3) = v;
            ResizeStateLog(v);
            m_cfgDirty = true;
        }
        return 4;
    // With a shutdown app slot set in U(36) the write is answered as accepted but has no effect.
    case 22:
        if (U(36) == 0)
            SetShutdownStatus(v != 0 ? 1 : 0);
        return 4;
    case 40:
        if (v != U(40)) {
            U(40) = v;
            // Asks WriteOutputs to pass the new choice on to the register at address 29.
            // CalcCritical uses the same value to pick its pressure.
            m_plWrite[3] = true;
            m_cfgDirty = true;
        }
        return 4;
    case 49:
        if (v > 1)
            return 0;
        if (v == U(49))
            return 4;
        std::snprintf(a, sizeof a, "%s", U(49) == 0 ? "Stop" : "Run");
        std::snprintf(b, sizeof b, "%s", v == 0 ? "Stop" : "Run");
        LogChangeText(23, a, b);
        U(49) = v;
        if (v == 1) {
            SetMode(5);
            // A start clears the ten words 70 to 79 and the step counters, so nothing of an
            // earlier run carries over.
            for (int i = 70; i < 80; ++i)
                U(i) = 0;
            m_w.step = 0;
            U(45) = 0;
            m_w.lastSrtState = -1;
            U(29) = 0;
            m_w.modeBeforeTest = U(0);
            m_w.prevMode = 5;
        }
        m_cfgDirty = m_warmDirty = true;
        return 4;
    case 82:
        // "Plunger" and values above 6 are refused. The text stays in the table so that the list
        // lines up with the numbers.
        if (v == 3 || v > 6)
            return 0;
        if (v != U(82)) {
            auto text = [](uint32_t m, char* out) {
                static const char* const kModes[7] = {"Off",          "Manual",         "Critical", "Plunger",
                                                      "Intermittent", "Step Rate Test", "Retain"};
                std::snprintf(out, 65, "%s", m <= 6 ? kModes[m] : "?");
            };
            text(U(82), a);
            text(v, b);
            LogChangeText(21, a, b);
            U(82) = v;
            m_cfgDirty = true;
        }
        return 4;
    case 83:
        if (v == U(83))
            return 4;
        // A start from another mode switches to mode 4 first and clears the run fields. U(83) is
        // zeroed on the way, so the record below then shows a change from 0 to 1.
        if (v == 1 && U(0) != 4) {
            SetMode(4);
            U(83) = 0;
            U(45) = 0;
            m_w.lastRunStop = -1;
            U(29) = 0;
            m_w.prevMode = 4;
        }
        LogChangeU32(80, U(83), v);
        U(83) = v;
        m_cfgDirty = m_warmDirty = true;
        return 4;
    case 91:
        if (v > 5)
            return 0;
        if (v != U(91)) {
            static const char* const kInputs[6] = {"End Vol", "Gas", "Oil", "Water", "Total Liquids",
                                                   "Avg Daily Value"};
            // The stored value is checked before it is used as an index, since it need not have
            // come through this setter; v was checked above.
            LogChangeText(22, U(91) <= 5 ? kInputs[U(91)] : "?", kInputs[v]);
            U(91) = v;
            m_cfgDirty = true;
        }
        return 4;
    default: break;
    }
    if (index >= 120 && index <= 129)
        return SetGroupSlot(static_cast<uint16_t>(index - 120), v);
    U32Rule rule{};
    if (!FindU32Rule(index, &rule) || v > rule.max)
        return 0;
    // The group size cannot be changed while U(100) is 1, the same condition that locks addresses
    // 21 and 22 in SetRegisterAddress.
    if (index == 90 && U(100) == 1)
        return 0;
    // Reduced to 0 or 1 before the comparison, so writing 5 over a stored 1 is no change and
    // leaves no record.
    if (rule.kind == kYesNo && index == 1)
        v = v != 0;
    if (v == U(index))
        return 4;
    switch (rule.kind) {
    case kLog: case kSlot: LogChangeU32(rule.param, U(index), v); break;
    case kYesNo: LogChangeYesNo(rule.param, U(index), v); break;
    case kNoLog: break;
    }
    // A slot is not stored here; ApplySlotDefaults gets the index and the new number instead.
    if (rule.kind == kSlot)
        ApplySlotDefaults(index, static_cast<uint8_t>(v));
    else
        U(index) = v;
    m_cfgDirty = true;
    return 4;
}

// The parameter number doubles as the permission: an address without one cannot be set. An
// identical address returns 4 without a record.
int cGas_Lift_App::SetRegisterAddress(uint16_t index, const Register& v)
{
    const uint16_t param = AddressParam(index);
    if (index >= kGlRegs || param == 0)
        return 0;
    if ((index == 21 || index == 22) && U(100) == 1)
        return 0;
    if (std::memcmp(&v, &R(index), sizeof v) == 0)
        return 4;
    LogChangeRegister(param, R(index), v);
    R(index) = v;
    m_cfgDirty = true;
    return 4;
}

int cGas_Lift_App::SetFloat(uint16_t index, float v)
{
    if (index >= kGlFloats)
        return 0;
    if (index == 35) {
        // While U(49) is set, the injection setpoint cannot be written from outside.
        if (U(49) != 0)
            return 0;
        const float before = F(35);
        SetInjectionSetpoint(v);
        // Logs what SetInjectionSetpoint left in F(35), not the value asked for, and nothing when
        // the setpoint stayed as it was.
        if (!SameBits(before, F(35)))
            LogChangeFloat(77, before, F(35));
        return 4;
    }
    if (index == 14 || index == 15) {
        if (!SameBits(v, F(index))) {
            if (index == 15)
                LogChangeFloat(64, F(15), v);
            F(index) = v;
            // The flag makes WriteOutputs send the value on, 15 to address 28 and 14 to address
            // 27. Until then ScanInputs skips reading that input, which would otherwise put the
            // old value back.
            m_plWrite[index == 15 ? 1 : 2] = true;
            m_cfgDirty = true;
        }
        return 4;
    }
    if (index == 149) {
        // Written as a negation so that NaN is refused together with zero and negative values.
        if (!(v > 0))
            return 0;
        F(149) = v;
        // With U(100) at 0, values 149, 115 and 220 are kept equal; writing 115 below does the
        // same from the other side.
        if (U(100) == 0)
            F(115) = F(220) = v;
        m_warmDirty = true;
        return 4;
    }
    if (index == 115) {
        if (!SameBits(v, F(115)))
            LogChangeFloat(18, F(115), v);
        F(115) = v;
        if (v > 0 && U(100) == 0)
            F(149) = F(220) = v;
        m_cfgDirty = true;
        return 4;
    }
    const int mirror = MirrorAddress(index);
    if (mirror >= 0) {
        // With an address set, the scan would overwrite the value, so the write is refused. An
        // accepted value is neither logged nor marked for saving.
        if (!IsRegisterNull(&R(mirror)))
            return 0;
        F(index) = v;
        return 4;
    }
    const int param = FloatParam(index);
    if (param < 0)
        return 0;
    // A percentage from 0 to 100; the negated form also turns NaN away.
    if (index >= 210 && index < 220 && !(v >= 0 && v <= 100))
        return 0;
    // A member's limit may not exceed F(115) once that is set: with 500 there, 500 is accepted and
    // 600 refused.
    if (index >= 220 && index < 230 && !(v >= 0 && (!GlIsSet(F(115)) || v <= F(115))))
        return 0;
    if (SameBits(v, F(index)))
        return 4;
    if (param > 0)
        LogChangeFloat(static_cast<uint32_t>(param), F(index), v);
    F(index) = v;
    m_cfgDirty = true;
    return 4;
}
