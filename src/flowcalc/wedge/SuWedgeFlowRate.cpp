/*
 * Computes the factors that turn a wedge meter's raw flow term into a gas rate. GeometryAtTemp
 * corrects the element and pipe for temperature, EquivalentBeta maps the height ratio to a beta,
 * and FlowCoefficient picks Cd by mode, running IterateTable when Cd and Reynolds number depend on
 * each other. FlowFactor, VolumeFactor and MinuteRate then scale the result step by step. Nothing
 * is kept between calls: the caller passes in the previous Cd and the status word, into which bits
 * are only ORed.
 */
#include "flowcalc/wedge/SuWedgeFlowRate.h"

#include <cmath>

#include "flowcalc/iso5167/Iso5167Orifice.h"

namespace suwedge {

using iso5167::Narrow;

namespace {

constexpr uint32_t kCountByte = 354;

float Interpolate(const WedgePoint& a, const WedgePoint& b, float x)
{
    const double dx = static_cast<double>(b.reynolds) - a.reynolds;
    if (dx == 0.0)
        return a.coefficient;  // one Reynolds number twice: no line
    // Not limited to the segment, so x outside it extrapolates: (10000, 0.70) and (20000, 0.72)
    // give 0.71 at 15000 and 0.73 at 25000.
    return Narrow(a.coefficient + (x - static_cast<double>(a.reynolds)) * (b.coefficient - a.coefficient) / dx);
}

}  // namespace

uint8_t ClampPointCount(unsigned count)
{
    return static_cast<uint8_t>(count > kMaxPoints ? kMaxPoints : count);
}

bool ValidHeightRatio(float hd) { return hd > 0.0f && hd < 1.0f; }

double EquivalentBeta(double h)
{
    // h = 0.5 gives 0.077631 + 0.837736 - 0.233920 + 0.026250 = 0.707697.
    return 0.077631 + 1.675472 * h - 0.93568 * h * h + 0.210001 * h * h * h;
}

float TableCoefficient(const WedgeTable& t, float x)
{
    const int n = ClampPointCount(t.count);
    if (n == 0)
        return 1.0f;
    if (n == 1)
        return t.point[0].coefficient;
    if (n == 2)
        return Interpolate(t.point[0], t.point[1], x);
    // The negated comparison also sends a not-a-number x to the first point. From here on the
    // points must ascend in Reynolds number.
    if (!(x > t.point[0].reynolds))
        return t.point[0].coefficient;
    if (!(x < t.point[n - 1].reynolds))
        return t.point[n - 1].coefficient;
    int lo = 0, hi = n - 1;
    // x stays strictly between point lo and point hi, so the loop ends on the two neighbours.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x == t.point[mid].reynolds)
            return t.point[mid].coefficient;
        if (x < t.point[mid].reynolds)
            hi = mid;
        else
            lo = mid;
    }
    return Interpolate(t.point[lo], t.point[hi], x);
}

float MeanCoefficient(const WedgeTable& t, float fixed)
{
    const int n = ClampPointCount(t.count);
    if (n == 0)
        return fixed != 0.0f ? fixed : 1.0f;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += t.point[i].coefficient;
    return Narrow(sum / n);
}

ReynoldsIteration IterateTable(const WedgeTable& t, double q0, double kRe, float startCd)
{
    ReynoldsIteration r{startCd, 0.0f, 0, false};
    double Re = q0 * startCd * kRe;
    // Also catches not-a-number. The result keeps startCd, with Re 0 and no passes.
    if (!(q0 * kRe > 0.0) || !std::isfinite(Re))
        return r;  // no flow: no Reynolds number to look up
    for (;;) {
        if (r.passes >= kMaxPasses) {
            const int n = ClampPointCount(t.count);
            // Needs at least one point, since n - 1 is an index; FlowCoefficient enters only with
            // two or more.
            r.Cd = Narrow((static_cast<double>(t.point[0].coefficient) + t.point[n - 1].coefficient) / 2.0);
            r.overrun = true;
            break;
        }
        r.Cd = TableCoefficient(t, Narrow(Re));
        const double next = q0 * r.Cd * kRe;
        ++r.passes;
        // Compared before Re is overwritten: the test is between this pass's input and its result.
        const bool settled = std::fabs(Re - next) <= kReynoldsTolerance;
        Re = next;
        if (settled || !std::isfinite(Re))
            break;
    }
    r.Re = Narrow(Re);
    return r;
}

float FlowCoefficient(uint8_t mode, const WedgeTable& t, float fixed, double q0, double kRe, float previousCd,
                      uint32_t& status)
{
    const int n = ClampPointCount(t.count);
    switch (mode) {
    case kModeFixed:
        return fixed;
    case kModeMean:
        return MeanCoefficient(t, fixed);
    case kModeTable: {
        // An empty table gives 0 here, and so no flow, where TableCoefficient alone would give
        // 1.0.
        if (n == 0)
            return 0.0f;
        if (n == 1)
            return t.point[0].coefficient;
        const ReynoldsIteration r = IterateTable(t, q0, kRe, previousCd);
        if (r.overrun)
            status |= kAga3StatusCdOverrun;
        return r.Cd;
    }
    default:
        return 1.0f;
    }
}

WedgeGeometry GeometryAtTemp(float H, float D, float elementPerF, float elementRefF, float pipePerF,
                             float pipeRefF, float tF)
{
    WedgeGeometry g{H, D, 0.0f, 1.0f, false};
    if (!(H > 0.0f && H < D)) {
        g.replaced = true;
        H = kFallbackHeightIn;
        D = kFallbackPipeIn;
    }
    const double pipeGrowth = 1.0 + (static_cast<double>(tF) - pipeRefF) * pipePerF * 1e-6;
    const double elementGrowth = 1.0 + (static_cast<double>(tF) - elementRefF) * elementPerF * 1e-6;
    const double Dt = D * pipeGrowth;
    // At both reference temperatures the fallback gives 4.026 - 1 = 3.026, and Dt - opening is H
    // again.
    const double opening = (1.0 - static_cast<double>(H) / D) * D * elementGrowth;
    g.D = Narrow(Dt);
    g.H = Narrow(Dt - opening);
    g.h = Narrow((Dt - opening) / Dt);
    g.Fa = Narrow(pipeGrowth);
    return g;
}

double FlowFactor(float Cd, float Y, float Fip, float Fa)
{
    return static_cast<double>(Cd) * kFlowConstant * Y * Fip * Fa;
}

double VolumeFactor(double flowFactor, double baseDensity, uint32_t& status)
{
    if (baseDensity > 0.0 && std::isfinite(baseDensity))
        return flowFactor / baseDensity;
    status |= kAga3StatusBaseVolume;
    return 0.0;
}

bool MinuteRate(double volume, uint32_t cycles, double& rate)
{
    if (cycles == 0) {
        rate = 0.0;
        return false;
    }
    // 60 cycles give 60 x volume, 30 cycles 120 x volume.
    rate = 3600.0 / cycles * volume;
    return true;
}

uint32_t DownloadLengthFor(unsigned count)
{
    return kDownloadFixedBytes + 8u * ClampPointCount(count);
}

bool DownloadLengthOk(const uint8_t* in, uint32_t length)
{
    // The length is checked first because the count byte is the last of the fixed 355 bytes; 16
    // points need 355 + 128 = 483.
    if (in == nullptr || length < kDownloadFixedBytes)
        return false;
    return length >= DownloadLengthFor(in[kCountByte]);
}

}  // namespace suwedge
