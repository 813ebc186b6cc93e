// CtubeApp: the gas analysis. The analyser poll and the calibration-hold
// count-down of the "Flow File Que" thread, the live values the analyser
// and the sampled inputs write, the analysis-source settings and the
// analysis-update settings record.
//
// Locks: reads of the analyser app (and of a remote I/O app) are made with
// every hold of the own lock released (the analyser app may be reading
// this meter run meanwhile); everything of this run is touched under its
// own lock.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

static_assert(offsetof(TubeConfig, analysis) + sizeof(GasQualityBlock) == offsetof(TubeConfig, analysisFlags),
              "the entered gas-quality items end where their update-enable bytes begin");
static_assert(offsetof(TubeConfig, heatingValue) == offsetof(TubeConfig, analysis) + 4 * kQualityHeatingValue);
static_assert(offsetof(TubeConfig, relativeDensity) == offsetof(TubeConfig, analysis) + 4 * kQualityRelDensity);
static_assert(offsetof(TubeConfig, c7PlusSum) == offsetof(TubeConfig, analysis) + 4 * kQualityC7Plus);
static_assert(sizeof(TubeState::sampled) == sizeof(GasQualityBlock), "the live gas-quality items");
static_assert(sizeof(TubeConfig::analysisFlags) == kQualityItemCount);

namespace {

constexpr uint32_t kDefaultHoldTimeout = 3600;
constexpr int32_t kLargestHoldTimeout = 0x7FFFFFFF;

bool IsRemoteSlot(uint8_t slot)
{
    return slot >= 1 && slot <= 254;
}

bool IsAnalyserType(uint8_t type)
{
    return type == kAnalyserMasterType || type == kAnalyserSlaveType || type == kAnalyserClientType;
}

// The stream number of a float as the analyser reports it (truncated); 0
// for anything that is no stream.
uint32_t StreamOf(float value)
{
    return value >= 1.0f && value < 256.0f ? static_cast<uint32_t>(value) : 0;
}

uint32_t SourceKey(uint8_t app, uint8_t stream, uint8_t remote)
{
    return static_cast<uint32_t>(app) | (static_cast<uint32_t>(stream) << 8) | (static_cast<uint32_t>(remote) << 16);
}

}  // namespace

// ---- The file thread's pass ----------------------------------------------------------------------------

void CtubeApp::RunAnalysisPass(bool requestFlag)
{
    bool poll = false;
    {
        OwnLock lock(this);
        if (!lock)
            return;
        UpdateHoldTimeout(requestFlag);
        poll = (m_cfg.analysisOptions & kAnalysisOptionLive) != 0 && m_cfg.analyserApp != 0;
    }
    if (poll)
        PollGasAnalyser();
}

// ---- Analyser poll ---------------------------------------------------------------------------------------

uint8_t CtubeApp::GetAnalyserAppType(uint8_t app)
{
    uint8_t remote = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return 255;
        remote = m_cfg.remoteAnalyserApp;
    }
    if (!IsRemoteSlot(remote))
        return GetAppType(app);
    const uint8_t remoteType = GetAppType(remote);
    if (remoteType == 255)
        return GetAppType(app);  // no remote app: the analyser is local
    if (remoteType != kRemoteIoAppType)
        return 255;
    RemoteRegRequest query = RemoteRegRequest::TypeQuery(app);
    if (ReadOtherRegister(remote, kRemoteRequestArray, kRemoteRequestIndex, &query, sizeof query) <= 0)
        return 255;
    return query.appType;
}

int CtubeApp::ThermsRegisterGet(uint8_t app, uint8_t array, uint16_t index, void* out, uint32_t capacity,
                                uint8_t expectedType)
{
    std::memset(out, 0, capacity);
    uint8_t remote = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return 0;
        remote = m_cfg.remoteAnalyserApp;
    }
    int n = 0;
    const uint8_t remoteType = IsRemoteSlot(remote) ? GetAppType(remote) : 255;
    if (remoteType == kRemoteIoAppType) {
        RemoteRegRequest read = RemoteRegRequest::Read(Register{app, array, index}, expectedType, out, capacity);
        n = ReadOtherRegister(remote, kRemoteRequestArray, kRemoteRequestIndex, &read, sizeof read);
    } else if (!IsRemoteSlot(remote) || remoteType == 255) {
        const uint8_t type = GetAppType(app);
        if (type == 255)
            return 0;  // an empty slot: nothing to report
        if (IsAnalyserType(type))
            n = ReadOtherRegister(app, array, index, out, capacity);
    }
    if (n <= 0) {
        std::memset(out, 0, capacity);
        if (m_analysis.readReports.Hit()) {
            QX_LOCATION();
            PrintDebugString("ThermsRegisterGet failed for %d.%d.%d", app, array, index);
        }
        return 0;
    }
    return n;
}

template <typename T, typename Convert>
bool CtubeApp::ReadAnalyserNumber(uint8_t type, uint8_t app, uint8_t array, uint16_t index, T* value,
                                  Convert convert)
{
    *value = 0;
    uint8_t remote = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        remote = m_cfg.remoteAnalyserApp;
    }
    const bool local = !IsRemoteSlot(remote) || GetAppType(remote) == 255;
    if (type == kAnalyserSlaveType && local) {
        // The slave's registers through the typed reads: a value of any
        // numeric type converts.
        const Register reg{app, array, index};
        RegValueBuf scratch{};
        AppLockReleased released(this);
        return convert(value, &reg, scratch) > 0;
    }
    T v = 0;
    if (ThermsRegisterGet(app, array, index, &v, sizeof v, type) != static_cast<int>(sizeof v))
        return false;
    *value = v;
    return true;
}

bool CtubeApp::ReadAnalyserValue(uint8_t type, uint8_t app, uint8_t array, uint16_t index, float* value)
{
    return ReadAnalyserNumber(type, app, array, index, value, ConvRegFloat);
}

bool CtubeApp::ReadAnalyserStamp(uint8_t type, uint8_t app, uint8_t array, uint16_t index, uint32_t* stamp)
{
    return ReadAnalyserNumber(type, app, array, index, stamp, ConvRegU32);
}

void CtubeApp::PollGasAnalyser()
{
    uint8_t app = 0, stream = 0, remote = 0;
    uint32_t lastStamp = 0, lastSource = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return;
        app = m_cfg.analyserApp;
        stream = m_cfg.analysisSourceMode;
        remote = m_cfg.remoteAnalyserApp;
        lastStamp = m_analysis.lastStamp;
        lastSource = m_analysis.lastSource;
    }
    if (app == 0 || stream < 1 || stream > 4)
        return;
    const uint8_t type = GetAnalyserAppType(app);
    uint8_t valueArray = 0, stampArray = 0;
    if (type == kAnalyserMasterType || type == kAnalyserClientType) {
        valueArray = kMasterValueArray;
        stampArray = kMasterStampArray;
    } else if (type == kAnalyserSlaveType) {
        valueArray = kSlaveValueArray;
        stampArray = kSlaveStampArray;
    } else {
        return;
    }
    const uint32_t source = SourceKey(app, stream, remote);
    // The analyser holds an analysis of this run's stream with a stamp not
    // taken yet (a failed read answers 0, which stops the poll).
    float reported = 0.0f;
    uint32_t stamp = 0;
    ReadAnalyserValue(type, app, valueArray, kAnalyserStreamIndex, &reported);
    if (StreamOf(reported) != stream)
        return;
    ReadAnalyserStamp(type, app, stampArray, static_cast<uint16_t>(stream - 1), &stamp);
    if (stamp == 0 || (stamp == lastStamp && source == lastSource))
        return;

    // Every value first: an analysis is taken whole or not at all. A
    // failed read keeps the old analysis and leaves the stamp untaken, so
    // the next pass tries again.
    float values[kAnalyserValueCount] = {};
    bool whole = true;
    for (int i = 0; i < kAnalyserValueCount && whole; ++i)
        whole = ReadAnalyserValue(type, app, valueArray, static_cast<uint16_t>(i), &values[i]);
    if (!whole) {
        OwnLock lock(this);
        if (!lock)
            return;
        ++m_analysis.readFailures;
        m_state.analysisStatus |= kAnalysisReadFailed;
        SetCalcError(kCalcErrAnalyserUpdate);
        return;
    }
    // The analyser may have moved on while the values were read: then the
    // values may mix two analyses, and the next pass takes the new one.
    uint32_t after = 0;
    if (StreamOf(values[kAnalyserStreamIndex]) != stream ||
        !ReadAnalyserStamp(type, app, stampArray, static_cast<uint16_t>(stream - 1), &after) || after != stamp)
        return;

    OwnLock lock(this);
    if (!lock)
        return;
    m_analysis.lastStamp = stamp;
    m_analysis.lastSource = source;
    // An item the analyser may overwrite that is no number would be taken
    // into the gas and its running sum for good: the analysis is refused
    // as one not read whole. Its stamp is taken, the analyser holds no
    // other analysis under it.
    bool usable = true;
    for (int item = 0; item < kQualityItemCount + kQualityExtraCount && usable; ++item)
        usable = std::isfinite(values[item]) || (GetAnalysisItemFlag(item) & kAnalysisFlagAnalyser) == 0;
    if (!usable) {
        ++m_analysis.readFailures;
        m_state.analysisStatus |= kAnalysisReadFailed;
        SetCalcError(kCalcErrAnalyserUpdate);
        return;
    }
    m_state.analysisStatus &= static_cast<uint8_t>(~kAnalysisReadFailed);
    ApplyAnalyserValues(values);
}

void CtubeApp::ApplyAnalyserValues(const float values[kAnalyserValueCount])
{
    OwnLock lock(this);
    if (!lock)
        return;
    m_state.analysisTime = GetFlowMeasurementClock()->LocalSeconds();
    m_state.analysisUpdateCount = m_state.analysisUpdateCount + 1;
    m_state.gasQualitySource = (m_type == 5 || m_type == 21 || m_type == 55) ? 5 : 6;
    for (int item = 0; item < kQualityItemCount; ++item)
        if (m_cfg.analysisFlags[item] & kAnalysisFlagAnalyser)
            AddSampledValue(static_cast<uint16_t>(item), values[item]);
    for (int k = 0; k < kQualityExtraCount; ++k)
        if (GetAnalysisItemFlag(kQualityExtraFirst + k) & kAnalysisFlagAnalyser)
            AddSampledValue(static_cast<uint16_t>(kQualityExtraFirst + k), values[kQualityExtraFirst + k]);
    if (m_cfg.analysisOptions & kAnalysisOptionLive)
        NoteFirstAnalysisUpdate();
}

void CtubeApp::AddSampledValue(uint16_t item, float value)
{
    if (item < kQualityItemCount) {
        m_state.sampled[item] = value;
        m_state.sampledSum[item] = m_state.sampledSum[item] + value;
        if (m_cfg.sampleCount[item] < 0xFFFF)
            m_cfg.sampleCount[item] = static_cast<uint16_t>(m_cfg.sampleCount[item] + 1);
    } else if (item < sizeof m_state.sampled2 / sizeof(float)) {
        m_state.sampled2[item] = value;
        m_state.sampledSum2[item] = m_state.sampledSum2[item] + value;
        if (m_state.sampledCount2[item] < 0xFFFF)
            m_state.sampledCount2[item] = static_cast<uint16_t>(m_state.sampledCount2[item] + 1);
    }
}

void CtubeApp::NoteFirstAnalysisUpdate()
{
    if (m_state.analysisStatus & kAnalysisFirstUpdate)
        return;
    const uint8_t before = m_state.analysisStatus;
    m_state.analysisStatus |= kAnalysisFirstUpdate;
    const uint8_t after = m_state.analysisStatus;
    LogEvent(102, &before, &after, 1);
    m_configChanged = 1;
}

// ---- Calibration hold -------------------------------------------------------------------------------------

void CtubeApp::UpdateHoldTimeout(bool requestFlag)
{
    OwnLock lock(this);
    if (!lock)
        return;
    if (m_cfg.holdTimeout == 0) {
        m_cfg.holdTimeout = kDefaultHoldTimeout;
        m_configChanged = 1;
    }
    // A time-out past the signed count-down counts as the largest one.
    const int32_t timeout =
        m_cfg.holdTimeout > static_cast<uint32_t>(kLargestHoldTimeout) ? kLargestHoldTimeout
                                                                       : static_cast<int32_t>(m_cfg.holdTimeout);
    int32_t remaining = m_mem.holdRemaining;
    if (remaining > timeout)
        remaining = timeout;
    TubeAnalysisMemory& a = m_analysis;
    const uint8_t hold = m_state.hold;
    if (a.holdLatched == 0 && hold != 0) {
        // A new hold.
        a.holdLatched = hold;
        remaining = timeout - 1;
        a.holdByRequest = requestFlag ? 1 : 0;
        if (remaining >= 0) {
            m_mem.holdRemaining = remaining;
            return;
        }
    } else if (a.holdLatched != 0 && hold != 0) {
        if (remaining > INT32_MIN)
            --remaining;
        const bool requestEnded = a.holdByRequest != 0 && !requestFlag;
        if (remaining >= 0 && !requestEnded) {
            m_mem.holdRemaining = remaining;
            return;
        }
    } else {
        // No hold, or one cleared by other means.
        if (a.holdLatched != 0) {
            a.holdLatched = 0;
            remaining = 0;
        }
        m_mem.holdRemaining = remaining;
        return;
    }
    // The count-down ran out, or the request that began the hold ended.
    if (m_state.holdByInput == 0) {
        const uint8_t before = m_state.hold, after = 0;
        m_state.hold = 0;
        LogEvent(165, &before, &after, 1);
    }
    a.holdLatched = m_state.hold;
    m_mem.holdRemaining = 0;
}

// ---- What the calculation reads --------------------------------------------------------------------------

bool CtubeApp::IsLiveAnalysis()
{
    return (m_cfg.analysisOptions & kAnalysisOptionLive) != 0;
}

uint8_t CtubeApp::GetAnalysisItemFlag(int item)
{
    if (item >= 0 && item < kQualityItemCount)
        return m_cfg.analysisFlags[item];
    if (item >= kQualityExtraFirst && item < kQualityExtraFirst + kQualityExtraCount)
        return Later<uint8_t>(m_cfg, kCfgAnalysisExtraFlags + 4 * static_cast<uint32_t>(item - kQualityExtraFirst));
    return 0;
}

void CtubeApp::GetGasQuality(GasQualityBlock* out)
{
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&m_cfg) + offsetof(TubeConfig, analysis), sizeof *out);
}

void CtubeApp::GetLiveGasQuality(GasQualityBlock* out)
{
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&m_state) + offsetof(TubeState, sampled), sizeof *out);
}

int CtubeApp::TakeLiveGasQuality(GasQualityBlock* block, bool analysisError)
{
    // Nothing live yet (no analyser update, no sampled input): the entered
    // values stand.
    if (m_state.analysisTime == 0 && m_state.lastSampledInputTime == 0)
        return 0;
    const bool error = analysisError || (m_state.analysisStatus & kAnalysisReadFailed) != 0;
    GasQualityBlock live;
    GetLiveGasQuality(&live);
    int taken = 0;
    for (int item = 0; item < kQualityItemCount; ++item) {
        const uint8_t flag = m_cfg.analysisFlags[item];
        if ((flag & kAnalysisFlagLive) == 0 || (error && (flag & kAnalysisFlagFixedOnError) != 0))
            continue;
        block->item[item] = live.item[item];
        ++taken;
    }
    return taken;
}

// ---- Analysis-update settings record -----------------------------------------------------------------------

void CtubeApp::GetAnalysisSetup(AnalysisSetupRecord* out)
{
    std::memset(out, 0, sizeof *out);
    OwnLock lock(this);
    if (!lock)
        return;
    out->updateMode = Later<uint8_t>(m_cfg, kCfgAnalysisUpdateMode);
    out->source1 = Later<uint8_t>(m_cfg, kCfgAnalysisSource1);
    out->value389 = Later<float>(m_cfg, kCfgValue389);
    out->source2 = Later<uint8_t>(m_cfg, kCfgAnalysisSource2);
    out->value390 = Later<float>(m_cfg, kCfgValue390);
    out->updateSource = Later<Register>(m_cfg, kCfgInput49);
    TubeGasFactors* gf = m_gasFactors.get();
    const bool enabled = gf != nullptr && gf->IsEnabled();
    if (gf != nullptr) {
        out->gasFactorsState = gf->StateByte();
        out->gasFactorsEnable = gf->EnableByte();
    }
    if (enabled) {
        out->gasFactorsStatus = gf->StatusByte();
        gf->ConfigurationName(out->gasFactorsName);
    } else {
        std::snprintf(out->gasFactorsName, sizeof out->gasFactorsName, "None");
    }
    out->gasFactorsName[sizeof out->gasFactorsName - 1] = 0;
}

// ---- Analysis sources and mode -----------------------------------------------------------------------------

void CtubeApp::ApplyAnalysisSource()
{
    // {stream & 15, low byte of 1.14, 1.13}: what the setup records report.
    const uint32_t word = static_cast<uint32_t>(m_cfg.analysisSourceMode & 0x0F) |
                          (static_cast<uint32_t>(m_cfg.analysisOptions) << 8) |
                          (static_cast<uint32_t>(m_cfg.analysisSetting210) << 16);
    m_state.analysisSourceWord = word;
}

void CtubeApp::ApplyAnalysisMode()
{
    // The averages of the live values start anew, and the first analyser
    // update of the mode is logged again (event 102 also for the clearing).
    std::memset(m_state.sampledSum, 0, sizeof m_state.sampledSum);
    std::memset(m_cfg.sampleCount, 0, sizeof m_cfg.sampleCount);
    std::memset(m_state.sampledSum2, 0, sizeof m_state.sampledSum2);
    std::memset(m_state.sampledCount2, 0, sizeof m_state.sampledCount2);
    if (m_state.analysisStatus & kAnalysisFirstUpdate) {
        const uint8_t before = m_state.analysisStatus;
        m_state.analysisStatus &= static_cast<uint8_t>(~kAnalysisFirstUpdate);
        const uint8_t after = m_state.analysisStatus;
        LogEvent(102, &before, &after, 1);
    }
    m_configChanged = 1;
}

void CtubeApp::SyncAnalysisState()
{
    const uint8_t old = Later<uint8_t>(m_cfg, kCfgAnalysisState);
    const uint8_t value = IsLiveAnalysis() ? 1 : 0;
    if (old == value)
        return;
    SetLater<uint8_t>(m_cfg, kCfgAnalysisState, value);
    LogEvent(927, &old, &value, 1);
}

// No Part gives these more than their call sites: the item mode is stored
// by its register handler, and nothing completes an analysis beyond it.
void CtubeApp::SetAnalysisItemFlags(uint16_t) {}
void CtubeApp::CheckAnalysisComplete() {}

void CtubeApp::SetAnalysisSource(uint8_t value)
{
    const struct {
        uint32_t offset;
        uint16_t code;
    } sources[2] = {{kCfgAnalysisSource1, 723}, {kCfgAnalysisSource2, 724}};
    for (const auto& s : sources) {
        const uint8_t old = Later<uint8_t>(m_cfg, s.offset);
        if (old == value)
            continue;
        SetLater<uint8_t>(m_cfg, s.offset, value);
        LogEvent(s.code, &old, &value, 1);
    }
}

void CtubeApp::SetAnalysisState(uint8_t value)
{
    const uint8_t old = Later<uint8_t>(m_cfg, kCfgAnalysisState);
    SetLater<uint8_t>(m_cfg, kCfgAnalysisState, value);
    if (old != value)
        LogEvent(927, &old, &value, 1);
    if (value != 0)
        SetLater<uint8_t>(m_cfg, kCfgPendingMode, 1);
    else
        m_cfg.analysisItemMode = 0;
    ApplyAnalysisMode();
}
