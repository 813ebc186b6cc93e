// The flow equation of the selectable-units wedge gas run (method 12) in
// US units (inches, psia, inches of water, degF, cP): the wedge's
// equivalent beta, the 1992 expansion factor, the flow coefficient of its
// 16-point table and the flow and volume factors, with the checks of the
// wedge's setup download.
#pragma once

#include <cstdint>

#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "flowcalc/gasProps/GasTypes.h"

namespace suwedge {

constexpr int kMaxPoints = 16;
constexpr double kFlowConstant = 253.90363;
constexpr double kReynoldsConstant = 22737.5;     // per inch and cP
constexpr double kIterationConstant = 0.0705287829;
constexpr double kReynoldsTolerance = 2.0;
constexpr uint32_t kMaxPasses = 100;
constexpr float kFallbackHeightIn = 1.0f;
constexpr float kFallbackPipeIn = 4.026f;

#pragma pack(push, 1)
struct WedgePoint {
    float reynolds;
    float coefficient;
};
#pragma pack(pop)
static_assert(sizeof(WedgePoint) == 8);

// Coefficient modes (31.4).
enum CoefficientMode : uint8_t {
    kModeFixed = 0,
    kModeMean = 1,
    kModeTable = 2,
};

struct WedgeTable {
    uint8_t count = 0;  // 0..16
    WedgePoint point[kMaxPoints]{};
};

// A point count as stored: 17 or more is the whole table.
uint8_t ClampPointCount(unsigned count);
// An H/D the run takes: strictly between 0 and 1.
bool ValidHeightRatio(float hd);

// 0.077631 + 1.675472 h - 0.93568 h^2 + 0.210001 h^3, h = H/D.
double EquivalentBeta(double h);

// The table's coefficient at Reynolds number x: no point 1.0, one point its
// coefficient, two the line through them (also outside), more interpolated
// between neighbours and held at the ends.
float TableCoefficient(const WedgeTable& t, float x);
// The mean of the table's coefficients; no point: the fixed coefficient, or
// 1.0 when that is 0.
float MeanCoefficient(const WedgeTable& t, float fixed);

struct ReynoldsIteration {
    float Cd;
    float Re;
    uint32_t passes;
    bool overrun;  // 100 passes: Cd is the mean of the first and last points
};
// Mode 2 with two or more points: Re = q0 Cd kRe from startCd until Re
// moves no more than 2.0. No flow (q0 kRe not positive) makes no pass.
ReynoldsIteration IterateTable(const WedgeTable& t, double q0, double kRe, float startCd);

// Cd by mode (status bit 0x20 when the iteration does not settle).
float FlowCoefficient(uint8_t mode, const WedgeTable& t, float fixed, double q0, double kRe, float previousCd,
                      uint32_t& status);

struct WedgeGeometry {
    float H, D;   // at flowing temperature, inches
    float h;      // H / D
    float Fa;
    bool replaced;  // 1 inch in 4.026 inches (status bit 0)
};
// The wedge at tF degF: the pipe D at its expansion and reference, the
// opening (1 - H/D) D at the element's; without 0 < H < D the fallback.
WedgeGeometry GeometryAtTemp(float H, float D, float elementPerF, float elementRefF, float pipePerF,
                             float pipeRefF, float tF);

// Flow factor Cd 253.90363 Y Fip Fa.
double FlowFactor(float Cd, float Y, float Fip, float Fa);
// The flow factor per base density; none (0 with status 0x40) without a
// positive density.
double VolumeFactor(double flowFactor, double baseDensity, uint32_t& status);
// The minute's rate: 3600 / cycles x volume; 0 (false) without a cycle.
bool MinuteRate(double volume, uint32_t cycles, double& rate);

// Bytes of the setup download of a table of count points: its last field
// ends at 355 + 8 per point.
constexpr uint32_t kDownloadFixedBytes = 355;
uint32_t DownloadLengthFor(unsigned count);
// True when a download of length bytes holds every field it names (the
// count at byte 354, clamped to 16).
bool DownloadLengthOk(const uint8_t* in, uint32_t length);

}  // namespace suwedge
