/*
 * Keeps running averages of 28 measurement variables, weighted once by flow and once by time, for
 * the open log period and for the day. Feed is the way in for each calc period: it clears or
 * freezes entries according to the two flowed flags, stores the current values through SetVariable
 * and then weights them through AccumulateAll. The getters pick the weighting from the same flags,
 * so flags and entries have to change together. All of it sits in one flat block, which is written
 * to and read from the file as raw bytes.
 */
#include "tubeApp/tubeApp/TubeStatistics.h"

#include <cstring>
#include <vector>

#include "qxFile/qxFile.h"

namespace {

// Where each variable comes from: V (the gas-quality items) or W (the
// approval settings), and the item.
struct Source {
    bool w;
    uint8_t item;
};
// The position in this table is the variable number that the averages and the saved block use, so
// reordering it would give stored entries another meaning. Variable 0, for example, reads V[23],
// and variables 11 and 19 read W[0] and W[8].
constexpr Source kSources[kTubeStatVariables] = {
    {false, 23}, {false, 24}, {false, 1},  {false, 0},  {false, 5},  {false, 6},  {false, 7},
    {false, 9},  {false, 8},  {false, 11}, {false, 10}, {true, 0},   {false, 12}, {false, 13},
    {false, 14}, {false, 15}, {false, 16}, {false, 22}, {false, 31}, {true, 8},   {false, 17},
    {false, 3},  {false, 2},  {false, 4},  {false, 19}, {false, 18}, {false, 20}, {false, 21},
};

void ClearEntries(WeightedAverage* a)
{
    for (int i = 0; i < kTubeStatVariables; ++i)
        a[i].Clear();
}

int Averages(float* out, int count, const uint8_t* select, const WeightedAverage* a)
{
    if (out == nullptr || select == nullptr || count <= 0)
        return 0;
    // A larger count is cut to 28 and elements of out beyond that stay untouched; the returned
    // count tells the caller how many were written.
    const int n = count < kTubeStatVariables ? count : kTubeStatVariables;
    for (int i = 0; i < n; ++i)
        out[i] = select[i] != 0 ? static_cast<float>(a[i].GetAverage()) : 0.0f;
    return n;
}

}  // namespace

TubeStatistics::TubeStatistics() = default;

void TubeStatistics::SetVariable(uint32_t variable, bool logPeriodOnly, float value)
{
    if (variable >= kTubeStatVariables)
        return;
    // This only sets the value; it enters an average when AccumulateAll gives it a weight
    // afterwards.
    m_block.logPeriodFlowWeighted[variable].SetValue(value);
    m_block.logPeriodTimeWeighted[variable].SetValue(value);
    if (!logPeriodOnly) {
        m_block.dayFlowWeighted[variable].SetValue(value);
        m_block.dayTimeWeighted[variable].SetValue(value);
    }
}

void TubeStatistics::AccumulateAll(const double* flowIncrement, bool flowing)
{
    // A missing increment weighs 0.
    const double w = flowIncrement != nullptr ? *flowIncrement : 0.0;
    for (int i = 0; i < kTubeStatVariables; ++i) {
        if (flowing) {
            m_block.logPeriodFlowWeighted[i].Accumulate(w);
            m_block.dayFlowWeighted[i].Accumulate(w);
        }
        // Each call weighs 1, so the time average treats calc periods alike whatever flow they
        // had.
        m_block.logPeriodTimeWeighted[i].Accumulate(1.0);
        m_block.dayTimeWeighted[i].Accumulate(1.0);
    }
    if (flowing)
        m_block.logPeriodFlow = 1;
}

void TubeStatistics::Feed(const float* V, const float* W, const double* flowIncrement, bool flowing)
{
    if (V == nullptr || W == nullptr)
        return;
    bool logPeriodOnly = false;
    if (flowing) {
        // The first flowing period starts the flow-weighted averages anew.
        if (m_block.logPeriodFlow == 0) {
            // Both weightings are cleared, so values gathered while nothing flowed do not mix with
            // those of the flowing time. The flag is still 0 here, which makes this happen once
            // per log period.
            ClearEntries(m_block.logPeriodFlowWeighted);
            ClearEntries(m_block.logPeriodTimeWeighted);
        }
        if (m_block.dayFlow == 0) {
            ClearEntries(m_block.dayFlowWeighted);
            ClearEntries(m_block.dayTimeWeighted);
        }
        m_block.logPeriodFlow = 1;
        m_block.dayFlow = 1;
    } else {
        // A period that has flowed keeps its flow-weighted averages.
        if (m_block.logPeriodFlow != 0)
            return;
        // Without flow in a day that has flowed, the new values go to the log period's entries
        // alone.
        logPeriodOnly = m_block.dayFlow != 0;
    }
    for (int i = 0; i < kTubeStatVariables; ++i) {
        const Source s = kSources[i];
        SetVariable(static_cast<uint32_t>(i), logPeriodOnly, s.w ? W[s.item] : V[s.item]);
    }
    AccumulateAll(flowIncrement, flowing);
}

void TubeStatistics::ClearLogPeriod()
{
    m_block.logPeriodFlow = 0;
    ClearEntries(m_block.logPeriodFlowWeighted);
    ClearEntries(m_block.logPeriodTimeWeighted);
}

void TubeStatistics::ClearDay()
{
    m_block.dayFlow = 0;
    ClearEntries(m_block.dayFlowWeighted);
    ClearEntries(m_block.dayTimeWeighted);
}

void TubeStatistics::Reset()
{
    ClearLogPeriod();
    ClearDay();
}

int TubeStatistics::GetLogPeriodAverages(float* out, int count, const uint8_t* select, uint8_t mode) const
{
    const bool time = mode == 1 || m_block.logPeriodFlow == 0;
    return Averages(out, count, select, time ? m_block.logPeriodTimeWeighted : m_block.logPeriodFlowWeighted);
}

int TubeStatistics::GetDayAverages(float* out, int count, const uint8_t* select, uint8_t mode) const
{
    const bool time = mode == 1 || m_block.dayFlow == 0;
    return Averages(out, count, select, time ? m_block.dayTimeWeighted : m_block.dayFlowWeighted);
}

bool TubeStatistics::WriteFile(const char* path, const uint8_t header[3]) const
{
    if (path == nullptr || header == nullptr)
        return false;
    uint8_t file[kTubeStatFileSize];
    std::memcpy(file, header, 3);
    // The length word is 16 + 3080 = 3096, and with the 3 header bytes in front the file has 3099
    // bytes.
    const uint32_t words[4] = {kTubeStatFileLength, kTubeStatMagic, kTubeStatVersion, 1};
    std::memcpy(file + 3, words, sizeof words);
    std::memcpy(file + 19, &m_block, sizeof m_block);
    return FileWriteAtomic(path, file, sizeof file, 128);
}

int TubeStatistics::ReadBytes(const uint8_t* data, size_t size, const uint8_t header[3])
{
    // Of the header only the app type in byte 0 is compared.
    if (data == nullptr || header == nullptr || size < 3 + 16 || data[0] != header[0])
        return 0;
    uint32_t words[4];
    std::memcpy(words, data + 3, sizeof words);
    const uint32_t length = words[0];
    // The length counts the four words: below 16 it names no block at all.
    if (words[1] != kTubeStatMagic || words[2] != kTubeStatVersion || length < 16 ||
        length - 16 > sizeof(TubeStatisticsBlock))
        return 0;
    // A short block leaves the rest cleared.
    TubeStatisticsBlock b{};
    // The block is limited by the bytes really present: with length 3096 but 1000 bytes of data,
    // 981 bytes are taken and the rest stays zero.
    size_t n = length - 16;
    if (n > size - 19)
        n = size - 19;
    std::memcpy(&b, data + 19, n);
    m_block = b;
    return 1;
}

int TubeStatistics::ReadFile(const char* path, const uint8_t header[3])
{
    if (path == nullptr)
        return 0;
    std::vector<uint8_t> file(kTubeStatFileSize);
    OSAL_FILE f = FileOpenRead(path);
    if (!FileHandleValid(f))
        return 0;
    const uint32_t got = FileRead(f, file.data(), static_cast<uint32_t>(file.size()));
    FileClose(f);
    return ReadBytes(file.data(), got, header);
}
