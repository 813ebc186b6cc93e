/*
 * Converts state data of an older layout, whose totals were floats, into the layout of TubeState,
 * where many are doubles. Tables of moves give the old offset, the new offset and the length, and
 * ApplyMoves runs them. ConvertOldTubeData reads the old body and passes it through head,
 * accumulators and statistics, which write separate ranges of one working copy.
 */
#include "tubeApp/tubeApp/TubeOldLayouts.h"

#include <cstring>

#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace tubeold {

void ApplyMoves(const uint8_t* old, uint8_t* current, const Move* moves, size_t count)
{
    // For a widening move the length counts floats, not bytes: {456, 480, 15, true} reads 60 bytes
    // and writes 120. Nothing is bounds-checked, so both buffers must cover the whole table.
    for (size_t i = 0; i < count; ++i) {
        const Move& m = moves[i];
        if (!m.widen) {
            std::memcpy(current + m.to, old + m.from, m.length);
            continue;
        }
        for (uint16_t k = 0; k < m.length; ++k) {
            float f;
            // memcpy because packed offsets need not be aligned for float or double.
            std::memcpy(&f, old + m.from + 4 * k, sizeof f);
            const double d = f;
            std::memcpy(current + m.to + 8 * k, &d, sizeof d);
        }
    }
}

void ImportOldResults(const uint8_t* record504, uint8_t* block888, bool methodFields)
{
    // These runs adjoin and cover bytes 0 to 411 at unchanged offsets.
    static constexpr Move kAlways[] = {
        {0, 0, 116, false}, {116, 116, 144, false}, {260, 260, 144, false}, {404, 404, 8, false},
    };
    // Offsets stay equal up to 480, where six floats become doubles and fill 480 to 527.
    static constexpr Move kMethod[] = {
        {412, 412, 44, false}, {456, 456, 9, false}, {468, 468, 4, false},
        {472, 472, 1, false},  {476, 476, 4, false}, {480, 480, 6, true},
    };
    ApplyMoves(record504, block888, kAlways, std::size(kAlways));
    if (methodFields)
        ApplyMoves(record504, block888, kMethod, std::size(kMethod));
}

}  // namespace tubeold

using tubeold::Move;

namespace {

// Bytes of the old state head that are not taken (they have other meanings now).
constexpr Move kStateHead[] = {
    {0, 0, 2, false},      {4, 4, 2, false},     {8, 8, 23, false},    {32, 32, 13, false},
    {48, 48, 78, false},   {128, 128, 46, false}, {176, 176, 252, false},
};
// Each sum is the end of a run; the last, 428, is where kAccumulators starts reading.
static_assert(31 == 8 + 23 && 45 == 32 + 13 && 126 == 48 + 78 && 174 == 128 + 46 && 428 == 176 + 252);

constexpr Move kAccumulators[] = {
    {428, 432, 2, false}, {430, 434, 1, false}, {431, 435, 1, false}, {432, 436, 4, false},
    {436, 440, 4, false}, {440, 448, 1, true},  {444, 456, 4, false}, {448, 464, 1, true},
    {452, 472, 4, false}, {456, 480, 15, true},
};

constexpr Move kStatisticsHead[] = {{516, 600, 16, false}, {532, 616, 4, false}, {536, 620, 4, false}};
// Ten floats from 2168 become the doubles from monthVolume on; the ninth, at 2200, lands in
// runningTotal at 2568.
constexpr Move kStatisticsTail[] = {{1564, 1888, 604, false}, {2168, 2496, 10, true}};

// Volume and energy widen from 36 and 40 to 40 and 48, which pushes minA from 44 to 56.
constexpr Move kShortBlock[] = {
    {0, 0, 36, false},  {36, 40, 1, true}, {40, 48, 1, true}, {44, 56, 20, false},
    {64, 76, 16, false}, {80, 96, 1, true}, {84, 104, 1, true}, {88, 112, 8, false},
};
constexpr Move kLongBlock[] = {
    {0, 0, 36, false},   {36, 40, 1, true},   {40, 48, 1, true},    {44, 56, 44, false},
    {88, 104, 8, false}, {96, 112, 1, true},  {100, 120, 1, true},  {104, 128, 8, false},
};
constexpr uint16_t kOldShort = 96, kOldLong = 112, kShort = 120, kLong = 136;
static_assert(sizeof(StatsBlockShort) == kShort && sizeof(StatsBlockLong) == kLong);
static_assert(offsetof(TubeState, interval) == 624 && offsetof(TubeState, logPeriod) == 1344);
static_assert(offsetof(TubeState, gasQualitySource) == 1888 && offsetof(TubeState, monthVolume) == 2496);

}  // namespace

void CtubeApp::ConvertOldStateHead(const uint8_t* old, uint8_t* state)
{
    tubeold::ApplyMoves(old, state, kStateHead, std::size(kStateHead));
}

void CtubeApp::ConvertOldAccumulators(const uint8_t* old, uint8_t* state)
{
    tubeold::ApplyMoves(old, state, kAccumulators, std::size(kAccumulators));
}

void CtubeApp::ConvertOldShortStatsBlock(const uint8_t* old96, uint8_t* block120)
{
    tubeold::ApplyMoves(old96, block120, kShortBlock, std::size(kShortBlock));
}

void CtubeApp::ConvertOldLongStatsBlock(const uint8_t* old112, uint8_t* block136)
{
    tubeold::ApplyMoves(old112, block136, kLongBlock, std::size(kLongBlock));
}

void CtubeApp::ConvertOldStatistics(const uint8_t* old, uint8_t* state)
{
    tubeold::ApplyMoves(old, state, kStatisticsHead, std::size(kStatisticsHead));
    // Block 1, for example, moves from 636 to 744, prevInterval.
    for (int i = 0; i < 6; ++i)
        ConvertOldShortStatsBlock(old + 540 + i * kOldShort, state + 624 + i * kShort);
    for (int i = 0; i < 4; ++i)
        ConvertOldLongStatsBlock(old + 1116 + i * kOldLong, state + 1344 + i * kLong);
    tubeold::ApplyMoves(old, state, kStatisticsTail, std::size(kStatisticsTail));
}

int CtubeApp::ConvertOldTubeData(OSAL_FILE f)
{
    // The old blocks must adjoin: six short ones end at 1116, four long ones at 1564, where the
    // tail begins.
    static_assert(540 + 6 * kOldShort == 1116 && 1116 + 4 * kOldLong == 1564);
    uint8_t old[tubeold::kOldStateBody];
    if (FileRead(f, old, sizeof old) != sizeof old)
        return 0;  // a cut file converts nothing
    // Starting from the current state keeps its values in bytes that no move writes.
    TubeState s = m_state;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&s);
    ConvertOldStateHead(old, bytes);
    ConvertOldAccumulators(old, bytes);
    ConvertOldStatistics(old, bytes);
    m_state = s;
    return 1;
}
