/*
 * Rebuilds the current data blocks from the cone run's older records. SuVConeReadOldData takes the
 * state record from the front of the body and the results record right behind it, and hands each
 * to its converter, which works through tables of moves from old to new offsets.
 * SuVConeReadOldConfig needs no conversion: it checks the header and copies the block as it
 * stands.
 */
#include "suApp/suVCone/SuVConeOldLayouts.h"

#include <cstring>
#include <iterator>

#include "qxBaseApp/FileHeaders.h"
#include "suApp/suAga3/SuAga3OldLayouts.h"
#include "suApp/suCoriolis/SuCoriolisOldLayouts.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"

using tubeold::Move;

void SuVConeConvertOldState(uint8_t* data776, const uint8_t* old476)
{
    // A move is {old offset, new offset, count, widen}. Without widening the count is in bytes;
    // with it, in f32 values that become doubles: 14 values at old 36 to 91 fill 40 to 151.
    static constexpr Move kMoves[] = {
        {0, 0, 2, false},    {4, 4, 24, false},   {28, 28, 6, false},   {36, 40, 14, true},
        {92, 152, 4, false}, {316, 600, 4, true}, {332, 632, 40, false}, {372, 672, 100, false},
    };
    tubeold::ApplyMoves(old476, data776, kMoves, std::size(kMoves));
    SuConvertOldGroups(data776, old476, 160, 96, 5);
    for (uint32_t s = 0; s < 4; ++s)
        suold::ConvertOldStatsRecord(data776 + 280 + suold::kStatsRecord * s, old476 + 156 + suold::kOldStatsRecord * s);
}

void SuVConeConvertOldResults(uint8_t* vol1352, const uint8_t* old904, uint8_t method)
{
    static constexpr Move kAlways[] = {
        {0, 0, 412, false},    {504, 888, 2, false},   {506, 890, 24, false},
        {530, 914, 3, true},   {542, 938, 312, false}, {856, 1256, 12, true},
    };
    static constexpr Move kMethod[] = {
        {412, 412, 44, false}, {456, 456, 9, false}, {468, 468, 12, false}, {480, 480, 6, true},
    };
    tubeold::ApplyMoves(old904, vol1352, kAlways, std::size(kAlways));
    // For other methods the bytes of these fields in vol1352 stay as the caller left them.
    if (method == 2 || method == 10)
        tubeold::ApplyMoves(old904, vol1352, kMethod, std::size(kMethod));
}

bool SuVConeReadOldData(const uint8_t* body, size_t size, uint8_t method, uint8_t* data776, uint8_t* vol1352)
{
    if (body == nullptr || size < kSuVConeOldStateSize)
        return false;
    SuVConeConvertOldState(data776, body);
    // The subtraction cannot wrap, as the size was checked against the state record above.
    if (size - kSuVConeOldStateSize < kSuVConeOldResultsSize)
        return false;
    SuVConeConvertOldResults(vol1352, body + kSuVConeOldStateSize, method);
    return true;
}

bool SuVConeReadOldConfig(const uint8_t* file, size_t size, uint8_t type, uint8_t* cfg216)
{
    FileHeader3 h{};
    if (file == nullptr || cfg216 == nullptr || size < sizeof h)
        return false;
    std::memcpy(&h, file, sizeof h);
    // A part of a block is not a configuration: the rest would be another
    // run's values or zeroes taken as settings.
    if (h.type != type || h.version >= kSuVConeFileVersion || size - sizeof h < kSuVConeOldConfigSize)
        return false;
    std::memcpy(cfg216, file + sizeof h, kSuVConeOldConfigSize);
    return true;
}
