// Calibration records and events, and the weighted average accumulator.
//
// MpCalRecord is the multi-point calibration of one input: the same bytes in
// memory, in calibration files and inside the calibration event. The event
// travels to the meter runs in its register form (TubeCalRef: the addresses
// of the two records) and is stored flat (TUBECALSTRUC) by the System app.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
struct MpCalSegment {
    float offset;  // raw value at which the segment's line crosses 0
    float slope;   // value = (raw - offset) x slope
};

struct MpCalRecord {
    uint16_t state = 128;  // 128: not calibrated (the identity below)
    uint16_t reserved = 0;
    float zeroShift = 0.0f;
    MpCalSegment segments[4] = {{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}};
    float refPoints[5] = {0.0f, 25.0f, 50.0f, 75.0f, 100.0f};
    float rawPoints[5] = {0.0f, 25.0f, 50.0f, 75.0f, 100.0f};

    // raw[k+1] = raw[k] + (ref[k+1] - ref[k]) / slope[k] for the four
    // segments; a segment of slope 0 has no such point and leaves it alone.
    void RecomputeRawPoints();
};

struct TubeCalRef;

// The calibration event, flat.
struct TUBECALSTRUC {
    MpCalRecord before;
    MpCalRecord after;
    Register reg;

    // Both halves get their raw points 2 to 5 recomputed; no register.
    TUBECALSTRUC();
    explicit TUBECALSTRUC(const TubeCalRef& ref);
    // Copies both records the reference points at and its register;
    // returns 164 (0 when a record address is null, nothing copied).
    int Assign(const TubeCalRef& ref);
    // Points out at the two halves of this record; returns sizeof(TubeCalRef).
    int GetRef(TubeCalRef* out) const;
};
#pragma pack(pop)
static_assert(sizeof(MpCalSegment) == 8);
static_assert(sizeof(MpCalRecord) == 80);
static_assert(sizeof(TUBECALSTRUC) == 164);

// Register form of a calibration event, the value of meter-run register
// 40.0. It holds addresses of this process, so it is a native struct (its
// size follows the pointer width) that is never stored, sent or accepted
// from outside: the dispatch refuses host writes of such registers.
struct TubeCalRef {
    const MpCalRecord* before = nullptr;
    const MpCalRecord* after = nullptr;
    Register reg = kNullRegister;
};

// Flow-weighted (or plain) average over a period; stored in records as 24
// bytes {value, weighted sum, total weight}.
class WeightedAverage {
public:
    WeightedAverage() = default;
    void Clear() { m_value = m_weightedSum = m_totalWeight = 0.0; }
    bool operator==(const WeightedAverage& o) const
    {
        return m_value == o.m_value && m_weightedSum == o.m_weightedSum && m_totalWeight == o.m_totalWeight;
    }

    double& GetValue() { return m_value; }
    double GetValue() const { return m_value; }
    void SetValue(double v) { m_value = v; }
    // Adds weight x value (the flow increment of the interval, or 1.0 for a
    // plain average); returns the new weighted sum.
    double Accumulate(double weight);
    // Takes the other's latest value and adds its sum and weight.
    void Merge(const WeightedAverage& other);
    double GetWeight() const { return m_totalWeight; }
    double GetWeightedSum() const { return m_weightedSum; }
    // Weighted sum / total weight; the latest value while the weight is 0.
    double GetAverage() const;

private:
    double m_value = 0.0;
    double m_weightedSum = 0.0;
    double m_totalWeight = 0.0;
};
static_assert(sizeof(WeightedAverage) == 24);
static_assert(std::is_trivially_copyable_v<WeightedAverage> && std::is_trivially_copyable_v<TUBECALSTRUC>);

// True when p and size are both non-zero (no other effect).
bool ProbeReadable(const uint8_t* p, uint32_t size);
