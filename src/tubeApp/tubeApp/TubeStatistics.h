// Flow-weighted and time-weighted averages of 28 measurement variables of a
// meter run over the running log period and the running day. The calc
// classes feed it once per calc period; a new log period clears its half,
// the day close clears all of it. In approval mode it is kept in
// "AxAverage.DAT" in the meter run's directory:
//   {u8 app type, u8 5, u8 0} u32 3096 u32 4735 u32 1 u32 1 TubeStatisticsBlock
// (the length word counts the four words of the block header and the block).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/CalRecord.h"

constexpr int kTubeStatEntries = 32;    // per array; 0..27 are used
constexpr int kTubeStatVariables = 28;

// 3080 bytes, also the file's block (little-endian).
struct TubeStatisticsBlock {
    uint32_t logPeriodFlow;  // 0 1 once the log period has flowed
    uint32_t dayFlow;        // 4 1 once the day has flowed
    WeightedAverage logPeriodFlowWeighted[kTubeStatEntries];  // 8
    WeightedAverage dayFlowWeighted[kTubeStatEntries];        // 776
    WeightedAverage logPeriodTimeWeighted[kTubeStatEntries];  // 1544
    WeightedAverage dayTimeWeighted[kTubeStatEntries];        // 2312
};
static_assert(sizeof(TubeStatisticsBlock) == 3080);
static_assert(offsetof(TubeStatisticsBlock, dayFlowWeighted) == 776);
static_assert(offsetof(TubeStatisticsBlock, logPeriodTimeWeighted) == 1544);
static_assert(offsetof(TubeStatisticsBlock, dayTimeWeighted) == 2312);

// The file's block header after the 3-byte configuration header.
constexpr uint32_t kTubeStatFileLength = 3096;
constexpr uint32_t kTubeStatMagic = 4735;
constexpr uint32_t kTubeStatVersion = 1;
constexpr uint32_t kTubeStatFileSize = 3 + 16 + sizeof(TubeStatisticsBlock);

class TubeStatistics {
public:
    TubeStatistics();

    // One calc period: V the feeding class's 36 gas-quality items, W its 44
    // approval settings, the period's flow increment (its corrected volume)
    // and whether it flowed.
    void Feed(const float* V, const float* W, const double* flowIncrement, bool flowing);
    // The current value of variable 0..27 (others ignored) in the log
    // period's entries and, unless logPeriodOnly, the day's.
    void SetVariable(uint32_t variable, bool logPeriodOnly, float value);
    void AccumulateAll(const double* flowIncrement, bool flowing);
    void ClearLogPeriod();
    void ClearDay();
    void Reset();
    // The base's hook of a log period that just opened: clears its half.
    void OpenPeriod(uint32_t /*start*/, uint16_t /*sequence*/) { ClearLogPeriod(); }
    // out[i] for i below count (at most 28): the average of variable i when
    // select[i] is set, else 0; time-weighted for mode 1 or a period that
    // has not flowed, else flow-weighted. The values written.
    int GetLogPeriodAverages(float* out, int count, const uint8_t* select, uint8_t mode) const;
    int GetDayAverages(float* out, int count, const uint8_t* select, uint8_t mode) const;

    // The file through a replacing write (a crash leaves the old file or the
    // new one whole); true when it was committed.
    bool WriteFile(const char* path, const uint8_t header[3]) const;
    // 1 when the file was taken; 0 leaves the statistics unchanged (missing
    // file, another app type, magic or version, a length word below 16 or
    // above the block).
    int ReadFile(const char* path, const uint8_t header[3]);
    // The same checks on the file's bytes.
    int ReadBytes(const uint8_t* data, size_t size, const uint8_t header[3]);

    const TubeStatisticsBlock& Block() const { return m_block; }

private:
    TubeStatisticsBlock m_block{};
};
