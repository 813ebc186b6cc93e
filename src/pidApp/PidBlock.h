// One loop of the PID control app: its tuning, working set point and
// run-time memory, the velocity-form step and the block's stored form.
//
// Stored form (PidBlockRecord, 52 bytes, little-endian), placed by the
// owner in its file: u32 body size 40, tag "PID\0", u32 version 1, then
// bytes 0..39 of the block. A reader takes an identical header, a newer
// version with a body of at most 40 bytes, or version 0 with a body of at
// least 40; anything else leaves the block and the file position alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "osal/osal_file.h"

#pragma pack(push, 1)
struct PidBlock {
    // Configuration (stored).
    float setPoint;        // working set point
    float scale;           // overall gain; negative: reverse action
    float deadBand;
    float deadBandFactor;  // gain multiplier inside the dead band
    float proportional;
    float derivative;      // derivative time
    float filter;          // derivative filter time
    float integral;        // integral time, 0 = none
    float interval;        // loop interval, s (the step's dt)
    uint32_t form;         // 1 = incremental, other = positional
    // Run time.
    float lastError;
    float filtered;  // filtered error change
    float output;
    float lastPv;
    uint8_t initialised;
    uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(PidBlock) == 60);
static_assert(offsetof(PidBlock, form) == 36);
static_assert(offsetof(PidBlock, lastError) == 40);
static_assert(offsetof(PidBlock, initialised) == 56);

constexpr uint32_t kPidBlockBody = 40;
constexpr uint32_t kPidBlockRecordSize = 52;
constexpr uint32_t kPidBlockVersion = 1;
constexpr uint32_t kPidFormIncremental = 1;

// All bytes 0, then the defaults: scale 0.0001, proportional 0.5,
// filter 1.0, interval 1.0.
void PidBlockInit(PidBlock& block);
inline uint32_t PidBlockStoredSize()
{
    return kPidBlockRecordSize;
}
// -1 reverse action (negative scale), else 1.
int PidBlockSign(const PidBlock& block);
// One control step; tracking is the output really applied.
void PidBlockStep(PidBlock& block, bool hold, float pv, float tracking);
// Loop intervals below 1 s (or no number) are 1: the step divides by them.
float PidIntervalAllowed(float interval);

// The 52 stored bytes of a block.
void PidBlockEncode(const PidBlock& block, uint8_t out[kPidBlockRecordSize]);
// Reads (read) or writes the stored form at the file's position: 1 on
// success, 0 on failure with the position restored (a refused header
// leaves the block, a short body leaves it at its defaults).
int PidBlockIo(PidBlock& block, OSAL_FILE file, bool read);
