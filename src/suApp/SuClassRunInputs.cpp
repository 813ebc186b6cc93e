/*
 * Turns one sample of temperature and one of static pressure into the values a second's flow
 * calculation uses. SampleTemperature and SampleStaticPressure gather the sample and the
 * configured limits, a shared core decides failure, limit bits and substitution, and the callers
 * write live, used and reported values into the run's state. The core touches no run state, so its
 * outcome depends on its arguments alone. UpstreamPressure reads the pressure SampleStaticPressure
 * stored, so it has to come later in the same second.
 */
#include "suApp/SuClassRunInputs.h"

#include "qxBaseApp/qxRegister.h"
#include "flowcalc/aga3/SuAga3FlowRate.h"
#include "flowcalc/aga3/Aga3CalcBlock.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

// The third option byte (register 6.1 of the base).
constexpr uint8_t kTemperatureRead = 0x01, kTemperatureLive = 0x02;
// Option byte 2: the gauge transducer and the substitution enables.
constexpr uint8_t kGaugeBit = 0x02, kSpSubstitute = 0x20, kTSubstitute = 0x40;
// The input-fault byte: pressure and temperature substituted.
constexpr uint8_t kSpFlag = 0x40, kTFlag = 0x80;
constexpr uint16_t kSampleValid = 0x0001, kSampleFailed = 0x0004, kSampleGauge = 0x8000;

// Written as a negated in-range test so that a NaN counts as outside; both ends count as inside.
bool Outside(float v, float low, float high) { return !(v >= low && v <= high); }

// What both inputs share: validity, failure, limit bits, substitution.
suclassrun::InputResult SampleInput(const suclassrun::InputReading& r, const suclassrun::InputSettings& s,
                                    bool pressure)
{
    suclassrun::InputResult out;
    out.status = kInputValid;
    out.live = s.fixed;
    if (r.read) {
        if ((r.sampleStatus & kSampleValid) == 0)
            out.status = 0;
        out.failed = (r.sampleStatus & kSampleValid) == 0 || (r.sampleStatus & kSampleFailed) != 0 ||
                     (!pressure && r.outOfRange);
        if (out.failed) {
            out.status |= kInputFailed;
            out.live = s.fixed;
        } else {
            out.live = r.value;
        }
        // Limits are judged on the value now in force, so after a failure it is the fixed value
        // that can raise a bit.
        if (out.live > s.high)
            out.status |= kInputAboveHigh;
        if (out.live < s.low)
            out.status |= kInputBelowLow;
    }
    // Negated so that a NaN also counts as not positive. This runs for an unread input too, so a
    // fixed pressure of 0 sets the bit.
    if (pressure && !(out.live > 0.0f)) {
        out.status |= kInputNotPositive;
        if (!s.held)
            out.live = 0.0f;
    }
    // Substitution comes last and sees a pressure already forced to 0: off hold, a reading of -2
    // with a range of 10 to 90 becomes 0, lies outside and takes the fixed value. Status bits set
    // earlier stay.
    if (s.substitute && (out.failed || s.held || Outside(out.live, s.subLow, s.subHigh))) {
        out.live = s.fixed;
        out.substituted = true;
    }
    return out;
}

}  // namespace

namespace suclassrun {

InputResult TemperatureInput(const InputReading& r, const InputSettings& s) { return SampleInput(r, s, false); }

InputResult PressureInput(const InputReading& r, const InputSettings& s) { return SampleInput(r, s, true); }

void SampleTemperature(CtubeApp& run, const InputUnits& u, const SubstitutionRanges& ranges)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    state.inputFaults &= static_cast<uint8_t>(~kTFlag);
    const uint8_t options = cfg.analysisOptions;
    const Register& ref = cfg.temperatureInput;
    InputReading r;
    r.read = (options & kTemperatureRead) != 0 && !IsRegisterNull(&ref);
    if (r.read) {
        InputSample sample{};
        run.GetInputSample(&sample, ref);
        r.sampleStatus = sample.status;
        r.value = sample.value;
        const float* range = u.tRange;
        r.outOfRange = range != nullptr && AppRegisterGetType(ref.app, ref.array, ref.index) == RegTypeAISTRUCT &&
                       (r.value < range[0] || r.value > range[1]);
        // The input's own kind decides its unit.
        if (IsPlainRegister(ref))
            r.value = suaga3::Narrow(u.tInToT(r.value));
    }
    InputSettings s;
    s.fixed = cfg.fixedTemperature;
    s.low = cfg.temperatureLow;
    s.high = cfg.temperatureHigh;
    s.substitute = (cfg.optionBits & kTSubstitute) != 0;
    s.subLow = ranges.tLow;
    s.subHigh = ranges.tHigh;
    s.held = state.hold != 0;
    const InputResult in = TemperatureInput(r, s);
    if (in.failed || in.substituted)
        state.inputFaults |= kTFlag;
    // Without the live bit the fixed temperature is used, yet the live value, its status and the
    // fault flag are still kept.
    const float used = (options & kTemperatureLive) != 0 ? in.live : cfg.fixedTemperature;
    state.temperatureLive = in.live;
    state.temperatureStatus = static_cast<uint16_t>(in.status | (state.holdByInput ? kInputHoldBits : 0));
    state.temperatureUsed = used;
    // On hold the reported pair freezes at its last values while live and used go on changing.
    if (state.hold == 0) {
        state.temperatureReported = used;
        state.temperatureReportedStatus = state.temperatureStatus;
    }
}

void SampleStaticPressure(CtubeApp& run, const InputUnits& u, bool plain, const SubstitutionRanges& ranges)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    state.inputFaults &= static_cast<uint8_t>(~kSpFlag);
    const Register& ref = cfg.pressureInput;
    InputReading r;
    r.read = !IsRegisterNull(&ref);
    if (r.read) {
        InputSample sample{};
        run.GetInputSample(&sample, ref);
        r.sampleStatus = sample.status;
        r.value = plain ? suaga3::Narrow(sample.value * u.spInToSp) : sample.value;
        // Set before the bit is tested below, so the barometric addition applies from this same
        // second.
        if (sample.status & kSampleGauge)
            cfg.optionBits |= kGaugeBit;
    }
    InputSettings s;
    s.fixed = cfg.fixedPressure;
    s.low = cfg.pressureLow;
    s.high = cfg.pressureHigh;
    s.substitute = (cfg.optionBits & kSpSubstitute) != 0;
    s.subLow = ranges.spLow;
    s.subHigh = ranges.spHigh;
    s.held = state.hold != 0;
    const InputResult in = PressureInput(r, s);
    if (in.failed || in.substituted)
        state.inputFaults |= kSpFlag;
    uint16_t status = in.status;
    float used = in.live;
    // Added after substitution, so a fixed pressure counts as gauge as well. With 5 bar live,
    // 1013.25 mbar barometric and a factor of 0.001, used is 6.01325 while live stays 5.
    if (cfg.optionBits & kGaugeBit) {
        status |= kInputGauge;
        used = suaga3::Narrow(used + cfg.calc.atmosphericPressure * u.baroToStatic);
    }
    state.pressureLive = in.live;
    state.pressureStatus = static_cast<uint16_t>(status | (state.holdByInput ? kInputHoldBits : 0));
    state.pressureUsed = used;
    if (state.hold == 0) {
        state.pressureReported = used;
        state.pressureReportedStatus = state.pressureStatus;
    }
}

float UpstreamPressure(CtubeApp& run, float dpUsed, double dpToStatic)
{
    const float used = run.State().pressureUsed;
    if (run.Config().calc.bits480 & kAga3Opt07UpstreamTap)
        return used;
    return suaga3::Narrow(used + dpUsed * dpToStatic);
}

}  // namespace suclassrun
