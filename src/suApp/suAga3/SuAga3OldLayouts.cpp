#include "suApp/suAga3/SuAga3OldLayouts.h"

#include <cstring>

#include "tubeApp/tubeApp/TubeOldLayouts.h"

namespace suold {

using tubeold::Move;

void ConvertOldStatsRecord(uint8_t* current80, const uint8_t* old40)
{
    static constexpr Move kMoves[] = {
        {0, 0, 4, true},     // four sums
        {16, 32, 4, false},  // the count
        {20, 40, 5, true},   // five values
    };
    tubeold::ApplyMoves(old40, current80, kMoves, sizeof kMoves / sizeof kMoves[0]);
}

void ConvertOldData(uint8_t* block600, const uint8_t* old304)
{
    static constexpr Move kMoves[] = {
        {0, 0, 6, false},     // input-source flags
        {8, 8, 14, true},     // the doubles up to the first triple's two sums
        {64, 120, 4, false},  // the first triple's count
        {288, 568, 4, true},  // month masses
    };
    tubeold::ApplyMoves(old304, block600, kMoves, sizeof kMoves / sizeof kMoves[0]);
    // Five {f32, f32, u32} groups into {f64, f64, u32, 4 bytes kept}.
    for (uint16_t g = 0; g < 5; ++g) {
        const uint16_t from = static_cast<uint16_t>(68 + 12 * g), to = static_cast<uint16_t>(128 + 24 * g);
        const Move group[] = {{from, to, 2, true}, {static_cast<uint16_t>(from + 8), static_cast<uint16_t>(to + 16), 4, false}};
        tubeold::ApplyMoves(old304, block600, group, 2);
    }
    for (uint32_t s = 0; s < 4; ++s)
        ConvertOldStatsRecord(block600 + 248 + kStatsRecord * s, old304 + 128 + kOldStatsRecord * s);
}

void ConvertOldSecondData(uint8_t* block464, const uint8_t* old464)
{
    block464[0] = old464[0];
    block464[1] = old464[1];
    std::memcpy(block464 + 4, old464 + 4, 24);
    std::memcpy(block464 + 32, old464 + 32, 336);
    std::memset(block464 + 368, 0, 96);
}

}  // namespace suold
