// The older data file of the selectable-units turbine run: the turbine run's
// older blocks, then the class's data and result blocks with f32 where the
// current blocks hold doubles.
#include <cstring>

#include "suApp/suAga3/SuAga3OldLayouts.h"
#include "suApp/suAga7/SuAga7App.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"

static_assert(sizeof(Aga7StateV3) == suaga7old::kState);
static_assert(sizeof(Aga7CalcBlockV2) == suaga7old::kCalc);
static_assert(suold::kOldDataRecord == suaga7old::kData);

void CsuAga7App::ConvertOldData(const uint8_t* old304)
{
    // Every 8-byte slot of the block was a 4-byte one: the orifice run's
    // data block has the same slots.
    suold::ConvertOldData(m_data, old304);
}

void CsuAga7App::ConvertOldResult(const uint8_t* old336)
{
    using tubeold::Move;
    static constexpr Move kMoves[] = {
        {0, 0, 8, false},      // Zb, Zf
        {8, 8, 1, false},      // heating-value basis used
        {12, 16, 4, true},     // the results and the period's energy and mass
        {28, 48, 1, false},    // flag byte
        {32, 52, 8, false},    // base and flowing density
        {40, 60, 1, false},    // flag byte
        {44, 64, 52, false},   // the f32 factors; the spare word at 116 is newer
        {96, 120, 192, false}, // the double factors
        {288, 312, 12, true},  // the totals
    };
    tubeold::ApplyMoves(old336, m_res, kMoves, std::size(kMoves));
}

bool CsuAga7App::ReadOldData()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassDataPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // The turbine run's converters fill its blocks; a file that ends early
    // puts every block back.
    const Aga7State pulse = m_pulse;
    const Aga7CalcBlock calc = m_calc;
    const uint8_t changed = m_configChanged;
    uint8_t data[suaga7old::kData], result[suaga7old::kResult];
    const bool ok = h.version <= suaga7old::kLastDataVersion && ReadConfigBlock(f, h.version) &&
                    ReadDataBlock(f, h.version) && FileRead(f, data, sizeof data) == sizeof data &&
                    FileRead(f, result, sizeof result) == sizeof result;
    FileClose(f);
    if (!ok) {
        m_pulse = pulse;
        m_calc = calc;
        m_configChanged = changed;
        return false;
    }
    ConvertOldData(data);
    ConvertOldResult(result);
    // Saved in the current layout.
    m_configChanged = 1;
    return true;
}
