// The cone meter run (app type 23, "VCone"): a differential-pressure meter
// run for V-Cone and wafer-cone elements. The DP input with its limits and
// cut-off, the per-second extension, the accumulation and the calc-period
// integration are the orifice run's (method 2); this class brings its own
// flow equation (VConeFlowRate.h) with the flow-coefficient table, its class
// files, register maps and current-values record.
//
// Files beside the base's: VCone.CFG (VConeConfig), VCone.DAT (the DP state),
// VCone.VOL (VConeCalcBlock), each {23, 3, 0}, u32 length, block; version 1
// files (no length words) are converted when read.
//
// The DP part of VConeConfig (bytes 0-23) lives in the orifice run's class
// block, which the shared DP handling reads; the element and the table in
// m_vcone. The files carry them as one block.
#pragma once

#include <cstdint>

#include "tubeApp/aga3/aga3App.h"
#include "flowcalc/cone/VConeFlowRate.h"

constexpr uint8_t kVConeAppType = 23;
constexpr uint16_t kVConeAppVersion = 5;
constexpr const char* kVConeClassName = "VCone";
constexpr uint16_t kVConeFileVersion = 3;
constexpr uint16_t kVConeQSize = 209;     // method 2; 178 for the others
constexpr uint16_t kVConeQSizeOther = 178;
constexpr uint16_t kVConeRSize = 497;
constexpr uint16_t kVConeDownloadSize = 389;

// The field block of the element and table (VConeConfig offsets 24-155).
constexpr uint8_t kFieldVConeConfig = kFieldClass + 4;

class CVConeApp : public Caga3App {
public:
    CVConeApp(uint8_t appNo, char* rowText65, char* options65);
    ~CVConeApp() override;

    // ---- App base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;

    // ---- Meter-run base ----
    bool WriteClassConfig() override;
    bool ReadClassConfig() override;
    bool WriteClassData() override;
    bool ReadClassData() override;
    void CalcStep(uint16_t calcPeriodCycles, uint16_t cycles) override;
    void EndMinute() override;
    void FinishCalcPeriod() override;
    bool CloseDay(uint8_t* daily, bool afterInhibit) override;
    bool GetOptionFlag(uint8_t value, uint16_t code) override;
    void OnCalcSettingChanged() override;
    uint8_t SetupRecordLayout(uint8_t method) const override { return method == 2 ? 2 : 1; }
    int LogInputChanges(const void* data) override;
    TubeRegMap GetRegisterMap(uint8_t array) override;
    uint8_t* FieldAddress(uint8_t block, uint16_t offset) override;

    // ---- The calc period (method 2) ----
    uint32_t CalcFlowRate(Aga3CalcBlock& block) override;
    aga3::Aga3PeriodQuantities CalcPeriodAverages(Aga3CalcBlock& block, uint32_t seconds) override;
    void AddPeriodTotals(Aga3CalcBlock& block, double volume, double energy) override;

    // ---- Registers and records ----
    // 6.4 and 6.5 (6.5 at most 16), logged when they change.
    int SetByteEventRegister(const TubeRegEntry& e, const void* in, const RegAccess& access);
    int BuildVConeCurrentValues(uint8_t* out, uint32_t capacity);
    int BuildVConeLogDescriptor(uint8_t* out167);
    int BuildVConeSetupRecord(uint8_t* out, uint32_t capacity);
    // The setup download: the bytes consumed (389), 0 when refused.
    int ApplyVConeSetup(const uint8_t* in, uint32_t length);

    // ---- Older file layouts ----
    bool ReadOldVConeConfig(OSAL_FILE f);
    void ImportOldVConeResults(const uint8_t record[504]);

    // The whole class configuration block as the file carries it.
    VConeConfig ComposeConfig() const;
    void TakeConfig(const VConeConfig& c);
    VConeConfig& Element() { return m_vcone; }

protected:
    void InitVConeConfig();
    // A cold start: today's volume and energy restart from the day's total.
    void InitTodaysTotals();
    vcone::VConeFlowSettings VConeSettings(const VConeConfig& cfg) const;

    VConeConfig m_vcone{};   // bytes 24-155 are the ones in use here
};

CqxBaseApp* CreateVConeApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
