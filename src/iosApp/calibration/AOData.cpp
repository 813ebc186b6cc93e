/*
 * Converts an analog output between raw counts and percent or engineering units, and runs its
 * calibration. A set holds the same calibration twice: as entered (cal and eng ends, zero offset)
 * and as derived factors, which are all that the conversions use. Derive goes from entered to
 * derived and UpdateFromDerived goes back. A calibration starts with Begin, which copies the live
 * set; Command then edits that copy, and code 15 derives from it and replaces the live set only if
 * the result is valid.
 */
#include "iosApp/calibration/AOData.h"

#include <cmath>

namespace {

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

// A reversed or empty count range gives span 0 instead of a wrapped difference, and Derive then
// refuses.
CAOData::CAOData(uint16_t lo, uint16_t hi)
    : lowest(lo), highest(hi), span(static_cast<uint16_t>(hi > lo ? hi - lo : 0))
{
    SetDefaults();
}

void CAOData::SetDefaults()
{
    set.zeroOffset = 0.0f;
    set.calLow = kAODefaultCalLow;
    set.calHigh = kAODefaultCalHigh;
    set.engLow = 4.0f;
    set.engHigh = 20.0f;
    Recalc();
    set.mask = 0;
}

bool CAOData::DerivedValid(const AOCalSet& s)
{
    if (!Finite(s.count4mA) || !Finite(s.countsPerPercent) || !Finite(s.engLowDerived) ||
        !Finite(s.percentPerUnit) || !Finite(s.offsetPercent))
        return false;
    // The last test keeps the 100 percent point within 16 bits.
    return s.countsPerPercent > 0.0f && s.count4mA >= 0.0f && s.percentPerUnit != 0.0f &&
           static_cast<double>(s.count4mA) + 100.0 * s.countsPerPercent <= 65535.0;
}

bool CAOData::Derive(const AOCalSet& p, AOCalSet* out) const
{
    const double width = static_cast<double>(p.calHigh) - p.calLow;
    if (!Finite(width) || width <= 0.0 || span == 0)
        return false;
    // Counts per mA. With span 20000 and cal ends 0 and 20, m is 1000, count4mA is 4000 and
    // countsPerPercent is (20000 - 4000) / 100 = 160.
    const double m = span / width;
    AOCalSet r = p;
    const double b4 = std::trunc(0.5 + (4.0 - p.calLow) * m);
    r.count4mA = static_cast<float>(b4);
    r.countsPerPercent = static_cast<float>(std::trunc(0.5 + (20.0 - p.calLow) * m - b4) / 100.0);
    double s = static_cast<double>(p.engHigh) - p.engLow;
    if (!Finite(s) || !Finite(p.zeroOffset))
        return false;
    // The magnitude is tested, so a reversed range is allowed: 20 down to 4 gives -6.25 percent
    // per unit.
    if (std::fabs(s) < 1.0) {
        // No engineering range: the output works in percent.
        s = 100.0;
        r.percentPerUnit = 1.0f;
        r.engLowDerived = 0.0f;
    } else {
        r.percentPerUnit = static_cast<float>(100.0 / s);
        r.engLowDerived = p.engLow;
    }
    r.offsetPercent = static_cast<float>(p.zeroOffset * 100.0 / s);
    // The caller's set is written only after this check, so a refusal leaves it as it was.
    if (!DerivedValid(r))
        return false;
    *out = r;
    return true;
}

// Input and output may be the same set because Derive works on a copy.
bool CAOData::Recalc() { return Derive(set, &set); }

bool CAOData::UpdateFromDerived(bool clearMask)
{
    if (!DerivedValid(set))
        return false;
    // mA per count, the inverse of m in Derive: 16 / (160 * 100) = 0.001, so count4mA 4000 and
    // span 20000 give back cal ends 0 and 20.
    const double q = 16.0 / (set.countsPerPercent * 100.0);
    set.calLow = static_cast<float>(4.0 - q * set.count4mA);
    set.calHigh = static_cast<float>(set.calLow + span * q);
    set.engLow = set.engLowDerived;
    // A set derived in percent mode comes back as 0 to 100, not as the narrow range that was
    // entered.
    const double s = 100.0 / set.percentPerUnit;
    set.engHigh = static_cast<float>(set.engLow + s);
    set.zeroOffset = static_cast<float>(s * set.offsetPercent * 0.01);
    if (clearMask)
        set.mask = 0;
    return true;
}

uint16_t CAOData::ClampCounts(double x) const
{
    const double lo = set.count4mA;
    // The callers have already added 0.5 for rounding, so the limit carries it too; the final cast
    // drops it.
    const double top = set.count4mA + 100.0 * set.countsPerPercent + 0.5;
    // NaN would pass every comparison below and reach the integer cast, so it ends here at the 4
    // mA count, or at 0 if that is unusable.
    if (!Finite(x) || !Finite(lo) || !Finite(top))
        return static_cast<uint16_t>(Finite(lo) && lo > 0.0 && lo < 65536.0 ? lo : 0.0);
    if (x < lo)
        x = lo;
    if (x > top)
        x = top;
    if (x < 0.0)
        x = 0.0;
    if (x > 65535.0)
        x = 65535.0;
    return static_cast<uint16_t>(x);
}

uint16_t CAOData::PercentToCounts(float p) const
{
    return ClampCounts(set.count4mA + (static_cast<double>(p) + set.offsetPercent) * set.countsPerPercent + 0.5);
}

// With engineering range 4 to 20, count4mA 4000 and 160 counts per percent, 12 gives 8 * 6.25 = 50
// percent, hence 12000 counts.
uint16_t CAOData::EngToCounts(float e) const
{
    return ClampCounts(set.count4mA +
                       (set.offsetPercent + (static_cast<double>(e) - set.engLowDerived) * set.percentPerUnit) *
                           set.countsPerPercent +
                       0.5);
}

float CAOData::CountsToPercent(uint16_t n) const
{
    // Written as a negation so that NaN is caught along with zero and negative values.
    if (!(set.countsPerPercent > 0.0f))
        return 0.0f;
    return static_cast<float>((n - static_cast<double>(set.count4mA)) / set.countsPerPercent - set.offsetPercent);
}

float CAOData::CountsToEng(uint16_t n) const
{
    if (set.percentPerUnit == 0.0f || !std::isfinite(set.percentPerUnit))
        return 0.0f;
    return static_cast<float>(CountsToPercent(n) / static_cast<double>(set.percentPerUnit) + set.engLowDerived);
}

bool CAOData::Item(int k, float* out)
{
    // Refreshes the entered values so that they match the factors in use; if those are invalid,
    // the values are reported as they stand.
    UpdateFromDerived(false);
    switch (k) {
    case 0:
    case 15: *out = 0.0f; return true;
    case 1: *out = set.calLow; return true;
    case 2: *out = set.engLow; return true;
    case 3: *out = static_cast<float>(highest); return true;
    case 4: *out = set.calHigh; return true;
    case 5: *out = set.engHigh; return true;
    case 6: *out = set.zeroOffset; return true;
    case 7: *out = set.failSafePercent; return true;
    default: return false;
    }
}

float CAOData::Derived(int j) const
{
    switch (j) {
    case 0: return set.count4mA;
    case 1: return set.countsPerPercent;
    case 2: return set.engLowDerived;
    case 3: return set.percentPerUnit;
    default: return set.offsetPercent;
    }
}

void CAOCalibration::Clear()
{
    m_work = AOCalSet{};
    m_work.mask = kAOMaskIdle;
}

void CAOCalibration::Begin(CAOData& d)
{
    d.UpdateFromDerived(true);
    m_work = d.set;
}

CAOCalibration::Result CAOCalibration::Command(CAOData& d, int k, float value, uint16_t* counts)
{
    // Value must be finite even for the codes that ignore it. Nothing has changed yet when this
    // refuses.
    if (!std::isfinite(value) || k < 0 || (k > 7 && k < 14) || k > 15)
        return Refused;
    Result r = Taken;
    switch (k) {
    case 0: *counts = 0, r = Drive; break;
    case 1: m_work.calLow = value; break;
    case 2: m_work.engLow = value; break;
    case 3: *counts = d.highest, r = Drive; break;
    case 4: m_work.calHigh = value; break;
    case 5: m_work.engHigh = value; break;
    case 6: m_work.zeroOffset = value; break;
    case 7:
        // Stays in the working copy until code 15 stores it; mask 255 gets past that code's test
        // for a lone driven end.
        m_work.failSafePercent = value;
        m_work.mask = 255;
        d.set.mask = 255;
        return Taken;
    case 14:
        // Drops the edits; the live calibration values were never touched. Begin must run again
        // before further edits, or they would start from a default set.
        Clear();
        d.set.mask = kAOMaskIdle;
        return Taken;
    default: {
        // Nothing measured, only an end driven: nothing to store.
        if (d.set.mask == 1 || d.set.mask == 8)
            return Refused;
        AOCalSet next;
        // On refusal both the live set and the edits remain, so a value can be corrected and the
        // commit repeated.
        if (!d.Derive(m_work, &next))
            return Refused;
        d.set = next;
        d.set.mask = kAOMaskIdle;
        // Only now, since the live set has taken over the edits. The count returned next is 100
        // percent under the new calibration.
        Clear();
        *counts = d.PercentToCounts(100.0f);
        return Committed;
    }
    }
    // Only codes 0 to 6 get here, so the bit fits the byte: codes 1 and 4 on an empty mask give
    // 18.
    d.set.mask = static_cast<uint8_t>(d.set.mask | (1u << k));
    return r;
}

