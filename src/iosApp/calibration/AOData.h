// 4-20 mA scaling of one converter output: the 48-byte calibration set
// (what the ".cal" file holds after its header), the line through the two
// measured end currents and the conversions between counts, percent and
// engineering units.
//
// A set is only ever used with a sound line: Recalc refuses parameters
// that give no positive finite slope and leaves the set as it was, and a
// set read back from a file is checked with DerivedValid before it is
// taken. Conversions of values that are not finite answer the 4 mA count.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct AOCalSet {
    uint8_t mask;  // calibration commands entered; 128 after a commit or cancel
    uint8_t pad[3];
    float count4mA;
    float countsPerPercent;
    float engLowDerived;
    float percentPerUnit;
    float offsetPercent;
    float calLow;   // mA at count 0
    float calHigh;  // mA at the top count
    float engLow;
    float engHigh;
    float zeroOffset;       // engineering units
    float failSafePercent;
};
#pragma pack(pop)
static_assert(sizeof(AOCalSet) == 48);
static_assert(offsetof(AOCalSet, count4mA) == 4);
static_assert(offsetof(AOCalSet, calLow) == 24);
static_assert(offsetof(AOCalSet, failSafePercent) == 44);

constexpr uint8_t kAOMaskIdle = 128;
constexpr float kAODefaultCalLow = 3.84f;
constexpr float kAODefaultCalHigh = 21.38f;

class CAOData {
public:
    explicit CAOData(uint16_t lowest = 0, uint16_t highest = 4095);

    void SetDefaults();
    // The derived values from the parameters; false (set unchanged) when
    // they make no output line.
    bool Recalc();
    // The parameters from the derived values; false (unchanged) when those
    // are not a sound line.
    bool UpdateFromDerived(bool clearMask);

    uint16_t ClampCounts(double x) const;
    uint16_t PercentToCounts(float p) const;
    uint16_t EngToCounts(float e) const;
    float CountsToPercent(uint16_t n) const;
    float CountsToEng(uint16_t n) const;

    // Calibration item k as a tool reads it (parameters from the derived
    // values first): 0 and 15 0.0, 1 calibration low, 2 engineering low,
    // 3 the top count, 4 calibration high, 5 engineering high, 6 zero
    // offset, 7 fail-safe value; false for another item.
    bool Item(int k, float* out);
    // Derived value j: count at 4 mA, counts per percent, engineering low,
    // percent per unit, offset in percent.
    float Derived(int j) const;

    // Finite derived values, a positive count per percent, a non-negative
    // 4 mA count, a non-zero percent per unit and a 20 mA count in 16 bits.
    static bool DerivedValid(const AOCalSet& s);
    // The derived values of the parameters; false when they are not sound.
    bool Derive(const AOCalSet& params, AOCalSet* out) const;

    AOCalSet set{};
    float spare = 0.0f;
    uint16_t lowest;
    uint16_t highest;
    uint16_t span;
};

// A calibration of one CAOData in progress: the working copy of its set
// (mask 128 while none runs) and the commands that fill it.
//   0, 3    the output to count 0 or to the top count (measure the current)
//   1, 4    the current measured at count 0 / at the top count
//   2, 5, 6 engineering low, high, zero offset
//   7       fail-safe value in percent
//   14, 15  cancel, commit
class CAOCalibration {
public:
    enum Result { Refused, Taken, Drive, Committed };

    CAOCalibration() { Clear(); }
    bool Running() const { return m_work.mask != kAOMaskIdle; }
    void Clear();
    // Starts on d: its parameters from its derived values, mask cleared.
    void Begin(CAOData& d);
    // Command k with its value on d (Begin first). Drive: *counts is the
    // output to set; Committed: d has the new set and *counts is its
    // 100 % output. A commit is refused when only one range end was driven
    // and when the parameters make no output line (d unchanged).
    Result Command(CAOData& d, int k, float value, uint16_t* counts);
    const AOCalSet& Work() const { return m_work; }

private:
    AOCalSet m_work{};
};

