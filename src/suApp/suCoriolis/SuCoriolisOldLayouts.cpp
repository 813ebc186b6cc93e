/*
 * Rewrites the older results and state records into the current blocks. Tables of moves go through
 * tubeold::ApplyMoves, which widens f32 values to f64 or copies bytes. The results conversion
 * calls the state conversion for its embedded record, and that one calls the group conversion.
 */
#include "suApp/suCoriolis/SuCoriolisOldLayouts.h"

#include <iterator>

#include "suApp/suAga3/SuAga3OldLayouts.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"

using tubeold::Move;

void SuConvertOldGroups(uint8_t* current, const uint8_t* old, uint16_t to, uint16_t from, uint16_t n)
{
    for (uint16_t g = 0; g < n; ++g) {
        const uint16_t f = static_cast<uint16_t>(from + 12 * g), t = static_cast<uint16_t>(to + 24 * g);
        // A group grows from 12 to 24 bytes: two floats widen to 16 bytes and the u32 moves from
        // +8 to +16.
        const Move moves[] = {{f, t, 2, true}, {static_cast<uint16_t>(f + 8), static_cast<uint16_t>(t + 16), 4, false}};
        tubeold::ApplyMoves(old, current, moves, std::size(moves));
    }
}

void SuCorConvertOldState(uint8_t* state1200, const uint8_t* old832)
{
    static constexpr Move kMoves[] = {
        {0, 0, 1, false},     {4, 8, 4, true},        {20, 40, 1, false},   {24, 44, 8, false},
        {32, 52, 1, false},   {36, 56, 56, false},    {96, 112, 208, false}, {304, 320, 8, false},
        {312, 328, 12, false}, {324, 344, 12, true},  {372, 440, 4, false}, {376, 444, 8, false},
        {384, 452, 4, false}, {388, 456, 20, false},  {408, 476, 1, false}, {410, 478, 2, false},
        {412, 480, 12, false}, {756, 1056, 4, true},  {824, 1192, 6, false},
    };
    tubeold::ApplyMoves(old832, state1200, kMoves, std::size(kMoves));
    // Six groups end where the statistics records begin: 524 + 6 x 12 = 596 old, 592 + 6 x 24 =
    // 736 new.
    SuConvertOldGroups(state1200, old832, 592, 524, 6);
    for (uint32_t s = 0; s < 4; ++s)
        suold::ConvertOldStatsRecord(state1200 + 736 + suold::kStatsRecord * s,
                                     old832 + 596 + suold::kOldStatsRecord * s);
}

void SuCorConvertOldResults(uint8_t* calc2256, const uint8_t* old1336)
{
    static constexpr Move kMoves[] = {
        {0, 0, 16, false},      {848, 1216, 32, false},  {880, 1248, 1, true},     {884, 1256, 8, false},
        {892, 1264, 1, true},   {896, 1272, 12, false},  {908, 1284, 144, false},  {1052, 1428, 144, false},
        {1196, 1572, 8, false}, {1204, 2080, 12, true},  {1252, 2176, 24, false},  {1276, 2200, 4, false},
        {1280, 2204, 28, false}, {1316, 2240, 4, false}, {1320, 2244, 12, false},
    };
    tubeold::ApplyMoves(old1336, calc2256, kMoves, std::size(kMoves));
    // The state lies at 16 in both records and ends at 848 old and 1216 new, where the second move
    // starts.
    SuCorConvertOldState(calc2256 + 16, old1336 + 16);
}
