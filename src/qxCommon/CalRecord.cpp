/*
 * Derives raw calibration points from segment slopes, converts a calibration event between address
 * form and flat form, and sums weighted values. Assign copies the records the addresses point at,
 * while GetRef only lends addresses into this object, which must outlive their use. Accumulate
 * weighs the value held at that moment, so set it first.
 */
#include "qxCommon/CalRecord.h"

#include <cstring>

void MpCalRecord::RecomputeRawPoints()
{
    // Ascending order matters because each point builds on the one before: slope 2 over a
    // reference step of 25 adds 12.5.
    for (int k = 0; k < 4; ++k) {
        const float slope = segments[k].slope;
        if (slope != 0.0f)
            rawPoints[k + 1] = rawPoints[k] + (refPoints[k + 1] - refPoints[k]) / slope;
    }
}

TUBECALSTRUC::TUBECALSTRUC() : reg(kNullRegister)
{
    before.RecomputeRawPoints();
    after.RecomputeRawPoints();
}

TUBECALSTRUC::TUBECALSTRUC(const TubeCalRef& ref) : TUBECALSTRUC()
{
    Assign(ref);
}

int TUBECALSTRUC::Assign(const TubeCalRef& ref)
{
    if (ref.before == nullptr || ref.after == nullptr)
        return 0;
    std::memcpy(&before, ref.before, sizeof before);
    std::memcpy(&after, ref.after, sizeof after);
    reg = ref.reg;
    return sizeof(TUBECALSTRUC);
}

int TUBECALSTRUC::GetRef(TubeCalRef* out) const
{
    if (out == nullptr)
        return 0;
    out->before = &before;
    out->after = &after;
    out->reg = reg;
    return sizeof(TubeCalRef);
}

double WeightedAverage::Accumulate(double weight)
{
    m_weightedSum += weight * m_value;
    m_totalWeight += weight;
    return m_weightedSum;
}

void WeightedAverage::Merge(const WeightedAverage& other)
{
    m_value = other.m_value;
    m_weightedSum += other.m_weightedSum;
    m_totalWeight += other.m_totalWeight;
}

double WeightedAverage::GetAverage() const
{
    return m_totalWeight == 0.0 ? m_value : m_weightedSum / m_totalWeight;
}

bool ProbeReadable(const uint8_t* p, uint32_t size)
{
    return p != nullptr && size != 0;
}
