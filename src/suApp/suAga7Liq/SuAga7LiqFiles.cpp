// The liquid meter run's class files: the configuration (AGA-7 block and
// LiquidConfig), the data (pulse state and LiquidCalcState) and the liquid
// data file (LiquidData, the two average blocks and running total 1).
// Every read is whole or nothing: a short file, a wrong header or a length
// above its block leaves the blocks as they were.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "suApp/suAga3/SuAga3Layouts.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

namespace {

using OwnLock = AppLockHold;

// Largest class file read back.
constexpr int64_t kMaxClassFileBytes = 65536;

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return false;
    out.resize(static_cast<size_t>(size < kMaxClassFileBytes ? size : kMaxClassFileBytes));
    const uint32_t n = FileRead(path.c_str(), out.data(), static_cast<uint32_t>(out.size()), 0);
    out.resize(n);
    return n > 0;
}

// A cursor that never reads past the end.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool Take(void* out, size_t n)
    {
        if (n > size - pos)
            return false;
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    // length bytes of a block of blockSize: refused above it, a shorter
    // block (an older layout) fills the front.
    bool Block(void* out, uint32_t length, uint32_t blockSize)
    {
        if (length > blockSize || length > size - pos)
            return false;
        std::memcpy(out, data + pos, length);
        pos += length;
        return true;
    }
};

// Pulse-state version of the data file's first block.
constexpr uint16_t kDatFileVersion = 4;

// Liquid blocks of this version and older carry the K-factor settings.
constexpr uint16_t kLastOldLiquidVersion = 3;
constexpr uint8_t kOldKFactorPoints = 11;

// Liquid data blocks of this version and older hold the period values of
// the pulse state (its first 128 bytes) at 744.
constexpr uint16_t kLastOldDataVersion = 2;
constexpr size_t kOldPeriodValues = 744;
constexpr size_t kOldPeriodValuesSize = 128;
static_assert(offsetof(Aga7State, volumeView) == kOldPeriodValuesSize);
static_assert(kOldPeriodValues + kOldPeriodValuesSize == offsetof(LiquidData, unitFactorE));

}  // namespace

bool CsuAga7LiqApp::SplitClassFile(const uint8_t* bytes, size_t size, uint8_t type, void* first, uint32_t firstSize,
                                   void* second, uint32_t secondSize, uint16_t* blockVersion)
{
    if (bytes == nullptr)
        return false;
    Cursor c{bytes, size};
    FileHeader3 h{};
    if (!c.Take(&h, sizeof h) || h.type != type)
        return false;
    std::vector<uint8_t> a(firstSize), b(secondSize);
    std::memcpy(a.data(), first, firstSize);
    std::memcpy(b.data(), second, secondSize);
    uint32_t length = 0;
    if (!c.Take(&length, sizeof length) || !c.Block(a.data(), length, firstSize))
        return false;
    FileHeader7 bh{};
    if (!c.Take(&bh, sizeof bh) || bh.type != type || !c.Block(b.data(), bh.length, secondSize))
        return false;
    std::memcpy(first, a.data(), firstSize);
    std::memcpy(second, b.data(), secondSize);
    if (blockVersion != nullptr)
        *blockVersion = bh.version;
    return true;
}

bool CsuAga7LiqApp::WriteClassConfig()
{
    uint8_t buf[kLiqCfgFileSize];
    size_t n;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        n = suaga3::BuildClassFileBytes(buf, sizeof buf, m_type, kLiqCfgFileVersion, &m_aga7, sizeof m_aga7,
                                        kLiqCfgBlockVersion, &m_liq, sizeof m_liq);
    }
    return n != 0 && FileWriteAtomic(ClassConfigPath().c_str(), buf, static_cast<uint32_t>(n));
}

bool CsuAga7LiqApp::ReadClassConfig()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassConfigPath(), bytes))
        return false;
    uint16_t version = 0;
    if (!SplitClassFile(bytes.data(), bytes.size(), m_type, &m_aga7, sizeof m_aga7, &m_liq, sizeof m_liq, &version))
        return false;
    if (version <= kLastOldLiquidVersion) {
        ConvertOldLiquidConfig(version);
        m_configChanged = 1;
    }
    m_configRead = true;
    return true;
}

// Liquid blocks up to version 3 kept the K-factor settings (offsets
// 20-231) and, in version 3, the meter-factor curve (591 on) themselves;
// versions 0-2 had one meter factor at 294.
void CsuAga7LiqApp::ConvertOldLiquidConfig(uint16_t version)
{
    const uint8_t* c = CfgBytes();
    // K-factor: flag bytes, K-factor and cut-off, the table and the
    // working copy, each at most 11 points of 8 bytes.
    m_aga7.tableEnable = c[20];
    m_aga7.kInvert = c[21];
    m_aga7.tableOption = c[22];
    m_aga7.kMode = c[23];
    m_aga7.kFactor = LiqLoad<float>(c, 28);
    m_aga7.pulseCutoff = LiqLoad<float>(c, 32);
    const auto points = [c](size_t countAt) {
        const uint8_t n = c[countAt];
        return static_cast<uint8_t>(n < kOldKFactorPoints ? n : kOldKFactorPoints);
    };
    std::memset(m_aga7.kTable, 0, sizeof m_aga7.kTable);
    m_aga7.kPoints = points(36);
    std::memcpy(m_aga7.kTable, c + 40, 8u * m_aga7.kPoints);
    std::memset(m_pulse.working, 0, sizeof m_pulse.working);
    m_pulse.workingPoints = points(136);
    std::memcpy(m_pulse.working, c + 140, 8u * m_pulse.workingPoints);
    MeterFactorCurve& curve = m_aga7.curve;
    if (version == kLastOldLiquidVersion) {
        curve.rateScale = LiqLoad<float>(c, 591);
        curve.secondValue = LiqLoad<float>(c, 595);
        curve.option = c[599];
        curve.mode = c[600];
        const uint8_t n = c[601] < kMeterFactorPoints ? c[601] : static_cast<uint8_t>(kMeterFactorPoints);
        curve.rateUnit = c[602];
        std::memset(curve.point, 0, sizeof curve.point);
        std::memcpy(curve.point, c + 603, 8u * n);
        curve.points = n;
        if (n < 2)
            curve.mode = 0;  // no curve through fewer than two points
        if (n == 0) {
            curve.points = 1;
            curve.point[0].factor = 1.0f;
        }
    } else {
        // One point of the old single factor; one that is no factor at all
        // becomes 1.0 in both places.
        curve.rateScale = 1.0f;
        curve.mode = 0;
        curve.points = 1;
        std::memset(curve.point, 0, sizeof curve.point);
        const float old = LiqLoad<float>(c, 294);
        curve.point[0].factor = std::isfinite(old) && old > 0.0f ? old : 1.0f;
        LiqStore(CfgBytes(), 294, curve.point[0].factor);
    }
    m_calc.meterFactor = curve.point[0].factor;
}

bool CsuAga7LiqApp::WriteClassData()
{
    std::vector<uint8_t> dat(sizeof(FileHeader3) + 4 + sizeof(Aga7State) + sizeof(FileHeader7) + sizeof(LiquidCalcState));
    std::vector<uint8_t> vol(kLiqVolFileSize);
    size_t nd;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        nd = suaga3::BuildClassFileBytes(dat.data(), dat.size(), m_type, kDatFileVersion, &m_pulse, sizeof m_pulse,
                                         kLiqDatBlockVersion, &m_lstate, sizeof m_lstate);
        uint8_t* p = vol.data();
        const FileHeader7 h{m_type, kLiqVolBlockVersion, sizeof m_ldata};
        std::memcpy(p, &h, sizeof h);
        p += sizeof h;
        std::memcpy(p, &m_ldata, sizeof m_ldata);
        p += sizeof m_ldata;
        std::memcpy(p, m_avg, sizeof m_avg);
        p += sizeof m_avg;
        const uint32_t length = sizeof(LiquidAccumulator);
        std::memcpy(p, &length, 4);
        p += 4;
        std::memcpy(p, &m_running[0], sizeof m_running[0]);
    }
    const bool a = nd != 0 && FileWriteAtomic(ClassDataPath().c_str(), dat.data(), static_cast<uint32_t>(nd));
    const bool b = FileWriteAtomic(ClassVolumePath().c_str(), vol.data(), static_cast<uint32_t>(vol.size()));
    return a && b;
}

bool CsuAga7LiqApp::TakeVolumeFile(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr)
        return false;
    Cursor c{bytes, size};
    FileHeader7 h{};
    if (!c.Take(&h, sizeof h) || h.type != m_type)
        return false;
    alignas(8) LiquidData d = m_ldata;
    LiqAverageBlock avg[2] = {m_avg[0], m_avg[1]};
    LiquidAccumulator total = m_running[0];
    if (!c.Block(&d, h.length, sizeof d))
        return false;
    for (LiqAverageBlock& b : avg) {
        // An average block of another layout is not taken; one of fewer
        // items fills the front (its header becomes the current one).
        uint32_t head[5] = {};
        if (!c.Take(head, sizeof head))
            return false;
        const uint32_t magic = head[0], dataSize = head[3], itemSize = head[4];
        if (magic != kLiqAverageMagic || itemSize != sizeof(LiqAverage) || dataSize % sizeof(LiqAverage) != 0)
            return false;
        LiqAverageBlock in{};
        if (!c.Block(in.item, dataSize, sizeof in.item))
            return false;
        b = in;
    }
    uint32_t length = 0;
    if (!c.Take(&length, sizeof length) || !c.Block(&total, length, sizeof total))
        return false;
    if (h.version <= kLastOldDataVersion) {
        // These versions kept the pulse state's period values where the
        // data block has reserved bytes now.
        std::memcpy(&m_pulse, reinterpret_cast<const uint8_t*>(&d) + kOldPeriodValues, kOldPeriodValuesSize);
        std::memset(reinterpret_cast<uint8_t*>(&d) + kOldPeriodValues, 0, kOldPeriodValuesSize);
        m_configChanged = 1;
    }
    m_ldata = d;
    m_avg[0] = avg[0];
    m_avg[1] = avg[1];
    m_running[0] = total;
    return true;
}

bool CsuAga7LiqApp::ReadClassData()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassDataPath(), bytes))
        return false;
    if (!SplitClassFile(bytes.data(), bytes.size(), m_type, &m_pulse, sizeof m_pulse, &m_lstate, sizeof m_lstate,
                        nullptr))
        return false;
    if (!ReadWholeFile(ClassVolumePath(), bytes))
        return false;
    return TakeVolumeFile(bytes.data(), bytes.size());
}
