// CtubeApp: the event records of the event log and the class description
// table (temperature limits and the bit-register event table).
#include <cstring>
#include <vector>

#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

constexpr int kEventTableEntries = 162;
constexpr uint32_t kEventTableOffset = 40;

// {legacy register number, value type, bit mask} by event code 0..161.
constexpr uint8_t kEventTable[kEventTableEntries][3] = {
    {0, 0, 0},    {2, 6, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {30, 1, 0},   {0, 0, 0},
    {0, 0, 0},    {58, 4, 0},   {43, 1, 64},  {25, 6, 0},   {26, 6, 0},   {38, 6, 0},   {39, 6, 0},
    {40, 6, 0},   {45, 1, 0},   {43, 1, 32},  {0, 0, 0},    {0, 0, 0},    {43, 1, 128}, {43, 1, 1},
    {43, 1, 2},   {43, 1, 4},   {43, 1, 8},   {43, 1, 16},  {41, 1, 8},   {42, 1, 4},   {42, 1, 2},
    {41, 1, 2},   {41, 1, 1},   {42, 1, 1},   {41, 1, 4},   {42, 1, 16},  {42, 1, 8},   {44, 1, 1},
    {44, 1, 2},   {44, 1, 4},   {44, 1, 8},   {44, 1, 16},  {44, 1, 32},  {44, 1, 64},  {44, 1, 128},
    {42, 1, 32},  {41, 1, 16},  {51, 1, 1},   {51, 1, 2},   {51, 1, 4},   {51, 1, 8},   {51, 1, 16},
    {49, 5, 0},   {35, 5, 0},   {23, 5, 0},   {52, 1, 1},   {52, 1, 2},   {52, 1, 4},   {52, 1, 8},
    {52, 1, 16},  {55, 5, 0},   {56, 5, 0},   {57, 6, 0},   {3, 5, 0},    {4, 5, 0},    {5, 5, 0},
    {6, 5, 0},    {7, 5, 0},    {8, 5, 0},    {9, 5, 0},    {10, 5, 0},   {11, 5, 0},   {12, 5, 0},
    {13, 5, 0},   {14, 5, 0},   {15, 5, 0},   {16, 5, 0},   {17, 5, 0},   {18, 5, 0},   {19, 5, 0},
    {20, 5, 0},   {21, 5, 0},   {22, 5, 0},   {24, 5, 0},   {28, 5, 0},   {29, 5, 0},   {31, 5, 0},
    {32, 5, 0},   {37, 5, 0},   {33, 7, 0},   {34, 7, 0},   {53, 1, 1},   {53, 1, 2},   {53, 1, 4},
    {53, 1, 8},   {53, 1, 16},  {53, 1, 32},  {53, 1, 64},  {53, 1, 128}, {46, 5, 0},   {47, 5, 0},
    {50, 5, 0},   {54, 5, 0},   {54, 5, 0},   {48, 5, 0},   {59, 1, 0},   {61, 5, 0},   {62, 5, 0},
    {63, 5, 0},   {64, 5, 0},   {65, 5, 0},   {66, 1, 0},   {41, 1, 32},  {42, 1, 64},  {69, 1, 0},
    {70, 5, 0},   {0, 0, 0},    {0, 0, 0},    {73, 5, 0},   {75, 2, 0},   {76, 3, 0},   {0, 3, 0},
    {78, 5, 0},   {79, 5, 0},   {80, 5, 0},   {81, 5, 0},   {82, 5, 0},   {83, 5, 0},   {84, 5, 0},
    {85, 5, 0},   {86, 5, 0},   {87, 5, 0},   {88, 5, 0},   {89, 5, 0},   {90, 5, 0},   {91, 5, 0},
    {92, 5, 0},   {93, 5, 0},   {94, 5, 0},   {98, 5, 0},   {99, 5, 0},   {100, 5, 0},  {101, 1, 0},
    {102, 1, 0},  {103, 1, 0},  {104, 1, 0},  {101, 1, 8},  {96, 5, 0},   {95, 5, 0},   {0, 0, 0},
    {106, 6, 0},  {107, 6, 0},  {108, 3, 0},  {109, 1, 0},  {110, 6, 0},  {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {101, 1, 16}, {101, 1, 32}, {102, 1, 2},  {102, 1, 16},
    {102, 1, 32},
};
static_assert(sizeof kEventTable == kEventTableEntries * 3);

// The class description table: temperature limits, then the event table.
struct DescriptionTable {
    uint8_t bytes[kEventTableOffset + sizeof kEventTable];
    DescriptionTable()
    {
        std::memset(bytes, 0, sizeof bytes);
        const float limits[2] = {-300.0f, 1100.0f};
        std::memcpy(bytes, limits, sizeof limits);
        std::memcpy(bytes + kEventTableOffset, kEventTable, sizeof kEventTable);
    }
};

const DescriptionTable& Description()
{
    static const DescriptionTable table;
    return table;
}

}  // namespace

const uint8_t* CtubeApp::GetEventBitTable()
{
    return Description().bytes;
}

void CtubeApp::LogEvent(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    // Identity events exist only in approval mode.
    if ((code == 894 || code == 895) && ApprovalMode() == 0)
        return;
    std::vector<uint8_t> rec(m_eventSize < sizeof(EventRecord) ? sizeof(EventRecord) : m_eventSize, 0);
    const uint16_t capacity = m_cfg.eventCapacity;
    const uint16_t sequence = NextSequence(m_state.eventSequence, capacity);
    EventRecord e{};
    if (code == 1 && oldValue != nullptr)
        std::memcpy(&e.time, oldValue, sizeof e.time);
    else
        e.time = GetFlowMeasurementClock()->LocalSeconds();
    e.sequence = sequence;
    e.code = code;
    e.closeFlag = EventClosesLogPeriod(code, oldValue, newValue);
    if (size > 0) {
        const uint32_t n = size < 4 ? size : 4;
        if (oldValue != nullptr)
            std::memcpy(e.oldValue, oldValue, n);
        if (newValue != nullptr)
            std::memcpy(e.newValue, newValue, n);
    }
    std::memcpy(rec.data(), &e, sizeof e);
    rec[17] = CalcCheckByte(rec.data(), 17);
    if (EventQueue().PushData(rec.data(), m_eventSize) == 0) {
        QX_LOCATION();
        PrintDebugString("App %d Failed to Que sn %d code %d", m_appNo, sequence, code);
        return;
    }
    m_configChanged = 1;
    if (m_state.eventRecordCount < capacity)
        ++m_state.eventRecordCount;
    m_state.eventSequence = sequence;
}

uint8_t CtubeApp::EventClosesLogPeriod(uint16_t code, const void* oldValue, const void* newValue)
{
    bool closes = false;
    switch (code) {
    case 1:
        if (oldValue != nullptr && newValue != nullptr) {
            uint32_t before = 0, after = 0;
            std::memcpy(&before, oldValue, 4);
            std::memcpy(&after, newValue, 4);
            closes = IntervalBoundaryReached(after, before, m_cfg.logPeriod) ||
                     IntervalBoundaryReached(before, after, m_cfg.logPeriod);
        }
        break;
    case 5:
    case 10:
    case 11:
    case 12:
    case 162:
    case 895: closes = true; break;
    default: break;
    }
    if (!closes || m_state.closeRequest != 0)
        return 0;
    m_state.closeRequest = 1;
    return 8;
}

void CtubeApp::LogRegisterChange(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)
{
    if (code > 1000) {
        const uint8_t before = oldValue ? *static_cast<const uint8_t*>(oldValue) : 0;
        const uint8_t after = newValue ? *static_cast<const uint8_t*>(newValue) : 0;
        LogBitRegisterChanges(code, before, after);
        return;
    }
    LogEvent(code, oldValue, newValue, size);
}

void CtubeApp::LogBitRegisterChanges(uint16_t code, uint8_t oldByte, uint8_t newByte)
{
    const uint8_t n = static_cast<uint8_t>(code - 1000);
    const uint8_t* table = GetEventBitTable() + kEventTableOffset;
    for (uint16_t i = 1; i < kEventTableEntries; ++i) {
        const uint8_t reg = table[i * 3], mask = table[i * 3 + 2];
        if (reg != n || mask == 0 || ((oldByte ^ newByte) & mask) == 0)
            continue;
        const uint32_t before = (oldByte & mask) ? 1 : 0;
        const uint32_t after = (newByte & mask) ? 1 : 0;
        LogEvent(i, &before, &after, 4);
    }
    if (n == 52 && ((oldByte ^ newByte) & 0x20)) {
        const uint32_t before = (oldByte & 0x20) ? 1 : 0;
        const uint32_t after = (newByte & 0x20) ? 1 : 0;
        LogEvent(16, &before, &after, 4);
    }
}

int CtubeApp::LogInputChanges(const void*)
{
    // Calibration events of the inputs come with the event-log work.
    return 12;
}
