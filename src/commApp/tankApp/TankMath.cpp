/*
 * Turns a gauge level into volumes, room and display text from one tank's strapping table, using
 * nothing but its arguments. A record read from a file goes through TankSanitize first, because
 * that counts the calibration points which TankVolumeAt and TankComputeVolumes take as given.
 * Levels and heights are inches and factors are per quarter inch, hence the 4.0 in each volume
 * step.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/tankApp/TankRecords.h"
#include "qxCommon/TimeUtils.h"

uint8_t TankCountCalPoints(const TankConfig& c)
{
    uint8_t n = 0;
    while (n < kTankCalPoints && c.cal[n].height != 0.0f)
        ++n;
    return n;
}

float TankVolumeAt(const TankConfig& c, float level)
{
    const uint32_t points = c.calPoints <= kTankCalPoints ? c.calPoints : kTankCalPoints;
    const double f0 = c.cal[0].factor != 0.0f ? c.cal[0].factor : 1.0;
    const double L = level;
    // The negated comparison also catches a level that is no number, which then leaves here
    // instead of walking the table.
    if (points == 0 || !(L > c.cal[0].height))
        return static_cast<float>(L * 4.0 * f0);
    double v = static_cast<double>(c.cal[0].height) * 4.0 * c.cal[0].factor;
    for (uint32_t k = 1; k < points; ++k) {
        const double lo = c.cal[k - 1].height;
        const double hi = c.cal[k].height;
        // With heights 10 and 20 and factors 2 and 3, level 15 gives 10 * 4 * 2 = 80 for the first
        // segment plus 5 * 4 * 3 = 60 for half of the second, so 140.
        if (L <= hi)
            return static_cast<float>(v + (L - lo) * 4.0 * c.cal[k].factor);
        v += (hi - lo) * 4.0 * c.cal[k].factor;
    }
    // Above the table the last segment goes on (one point: factor 0 as below it).
    const uint32_t last = points - 1;
    const double factor = last == 0 ? f0 : c.cal[last].factor;
    if (last == 0)
        v = static_cast<double>(c.cal[0].height) * 4.0 * f0;
    return static_cast<float>(v + (L - c.cal[last].height) * 4.0 * factor);
}

void TankComputeVolumes(const TankConfig& c, TankData& d)
{
    if (c.calPoints == 0) {
        d.volume1 = d.volume2 = d.room = 0.0f;
        return;
    }
    const float p = TankVolumeAt(c, d.level1);
    const float w = c.levels == 2 ? TankVolumeAt(c, d.level2) : 0.0f;
    const uint32_t points = c.calPoints <= kTankCalPoints ? c.calPoints : kTankCalPoints;
    const float top = c.cal[points - 1].height;
    d.volume1 = p - w;
    d.volume2 = w;
    // Room is measured up to the lower of the tank height and the highest strapped height, so it
    // does not count on volume beyond the table.
    d.room = TankVolumeAt(c, std::fmin(c.height, top)) - p;
}

int TankLevelText(float level, uint8_t resolution, char* out65)
{
    static const int kSteps[4] = {4, 8, 10, 16};
    // A level no int can hold is shown in feet, whatever the code.
    if (resolution > 3 || !std::isfinite(level) || std::fabs(level) > 1.0e9f)
        return std::snprintf(out65, 65, "%9.3f ft.", static_cast<double>(level) / 12.0) > 64
                   ? 64
                   : static_cast<int>(std::strlen(out65));
    const double L = level;
    int feet = static_cast<int>(std::trunc(L / 12.0));
    int inches = static_cast<int>(std::trunc(L - 12.0 * feet));
    const double rest = L - 12.0 * feet - inches;
    const int n = kSteps[resolution];
    int k = static_cast<int>(std::floor(rest * n + 0.5));
    // A negative level truncates toward zero and leaves a negative rest, so it is shown without a
    // fraction.
    if (k < 0)
        k = 0;
    // Rounding can fill the inch, and the carry then runs on into feet: 35.99 at code 0 starts as
    // 2 ft, 11 in and 4/4 and ends as "3ft. 0 in.".
    if (k >= n) {
        k = 0;
        if (++inches >= 12) {
            inches = 0;
            ++feet;
        }
    }
    char fraction[24] = {};
    if (k != 0) {
        if (resolution == 0 && k == 2)
            std::snprintf(fraction, sizeof fraction, "1/2");
        else
            std::snprintf(fraction, sizeof fraction, "%d/%d", k, n);
    }
    std::snprintf(out65, 65, "%dft. %d %sin.", feet, inches, fraction);
    return static_cast<int>(std::strlen(out65));
}

void TankSanitize(TankRecord& r)
{
    r.cfg.name[sizeof r.cfg.name - 1] = 0;
    r.cfg.calPoints = TankCountCalPoints(r.cfg);
}

void TankSanitize(TankAppRecord& a)
{
    a.name[sizeof a.name - 1] = 0;
    a.text[sizeof a.text - 1] = 0;
    if (a.tankCount > kTankMax)
        a.tankCount = kTankMax;
}

uint8_t DailyHourAt(uint32_t now, uint8_t hour, uint8_t state)
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, now);
    if (p.hour != hour)
        return 0;
    return state == 0 ? 1 : 2;
}
