// CsuWedgeGasApp: the inputs of a second and its extension.
#include "suApp/SuClassRun.h"
#include "suApp/SuClassRunInputs.h"
#include "suApp/suWedge/SuWedgeApp.h"
#include "tubeApp/aga3/Aga3Equations.h"

// The flag is worked out again before each static pressure sample, so a changed
// m_cfg.pressureInput counts from the next one.
void CsuWedgeGasApp::UpdatePressureSourceFlags()
{
    m_pressurePlain = suclassrun::IsPlainRegister(m_cfg.pressureInput);
}

void CsuWedgeGasApp::WedgeTemperatureStep()
{
    suclassrun::SampleTemperature(*this, SecondInputUnits(), {m_su.spLow, m_su.spHigh, m_su.tLow, m_su.tHigh});
}

void CsuWedgeGasApp::WedgeDifferentialStep()
{
    // The orifice run's DP: its limits, cut-off and substitution (32.16,
    // 32.17, fallback 7.55).
    ReadDifferentialPressureInput();
    ApplyDpFallback();
}

void CsuWedgeGasApp::WedgePressureStep()
{
    UpdatePressureSourceFlags();
    suclassrun::SampleStaticPressure(*this, SecondInputUnits(), m_pressurePlain,
                                     {m_su.spLow, m_su.spHigh, m_su.tLow, m_su.tHigh});
}

float CsuWedgeGasApp::UpstreamPressure()
{
    return suclassrun::UpstreamPressure(*this, m_dp.dpUsed, m_units.dpToStatic);
}

// The upstream pressure is worked out from dpUsed and the extension from that pressure, so the
// three input steps have to come first. EndSecondStep also runs in a second without flow, then
// with flows false and an extension of 0.
void CsuWedgeGasApp::SecondStep()
{
    WedgeTemperatureStep();
    WedgeDifferentialStep();
    WedgePressureStep();
    const float P1 = UpstreamPressure();
    m_memory.upstreamPressure = P1;
    UpdateInputHoldState((m_dp.status & aga3::kDpInputGood) == 0);
    // No flow without a positive static pressure either.
    const bool flows = FlowsThisSecond() && (m_state.pressureStatus & kInputNotPositive) == 0;
    float extension = 0.0f;
    // SecondExtension takes bar, mbar and kelvin, hence the three conversions from the units of
    // the run.
    if (flows)
        extension = SecondExtension(P1 * m_staticToBar, m_dp.dpUsed * m_units.dpToMbar,
                                    m_tempToK(m_state.temperatureUsed));
    EndSecondStep(flows, extension);
    AddBarometricSecond();
}
