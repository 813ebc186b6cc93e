// The gas analysis of a meter run: the 36 gas-quality items (the analysis
// and the values kept beside it), the analysis-update settings record of
// the setup records, and the analyser side kept in memory (the analyser's
// last stamp, the calibration-hold count-down).
//
// Two sets of the 36 items exist, in the same order:
//   - the entered values: TubeConfig 220..363 (registers 3.21-3.41, 3.119,
//     3.19, 3.20, ...), which the calculation takes unless live analysis
//     replaces an item;
//   - the live values: TubeState 1904..2047 (registers 3.46-3.66 for the
//     analysis, 3.130, 3.45, 3.44, 3.131), written by the analyser poll and
//     by sampled-input writes, each with a running sum and a count; three
//     extra live items follow in the second sampled group (3.129 first).
// Each item has an update-enable byte (TubeConfig 364 + item; the extra
// items 1026, 1030, 1034): bit 0 lets the analyser overwrite the item, bits
// 0-1 let the calculation take the live value, bit 4 keeps the entered
// value while the analysis reports an error.
//
// The operations are members of CtubeApp (tubeApp.h, "The analysis side");
// TubeAnalysis.cpp implements them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"
#include "qxCommon/qxDebug.h"
#include "flowcalc/gasProps/GasTypes.h"

#pragma pack(push, 1)

// The 36 gas-quality items; items 0..20 are the GasAnalysis.
struct GasQualityBlock {
    float item[36];
};
static_assert(sizeof(GasQualityBlock) == 144);

// The analysis-update settings of a meter run as setup records carry them
// (83 bytes; CtubeApp::GetAnalysisSetup builds it, ApplySetupRecordRegisters
// takes bytes 1-14 of a downloaded one).
struct AnalysisSetupRecord {
    uint8_t updateMode;        // 0  TubeConfig 552
    uint8_t source1;           // 1  register 0.74
    float value389;            // 2  register 3.89
    uint8_t source2;           // 6  register 0.75
    float value390;            // 7  register 3.90
    Register updateSource;     // 11 register 4.9
    uint8_t gasFactorsState;   // 15 0 without gas factors
    uint8_t gasFactorsEnable;  // 16 0 without gas factors
    uint8_t gasFactorsStatus;  // 17 0 unless the gas factors are enabled
    char gasFactorsName[65];   // 18 the configuration in use, "None" without; byte 82 always 0
};
static_assert(sizeof(AnalysisSetupRecord) == 83);
static_assert(offsetof(AnalysisSetupRecord, value389) == 2 && offsetof(AnalysisSetupRecord, source2) == 6);
static_assert(offsetof(AnalysisSetupRecord, value390) == 7 && offsetof(AnalysisSetupRecord, updateSource) == 11);
static_assert(offsetof(AnalysisSetupRecord, gasFactorsState) == 15 && offsetof(AnalysisSetupRecord, gasFactorsName) == 18);

#pragma pack(pop)

// Items of the gas-quality block beyond the analysis.
enum GasQualityItem : int {
    kQualityItem21 = 21,        // register 3.119 (entered)
    kQualityC6Plus = 22,        // live: register 3.130
    kQualityHeatingValue = 23,  // entered 3.19, live 3.45
    kQualityRelDensity = 24,    // entered 3.20, live 3.44
    kQualityC7Plus = 31,        // live: register 3.131
    kQualityItemCount = 36,
    // The extra live items (3.129 first) follow in the second sampled group.
    kQualityExtraFirst = 36,
    kQualityExtraCount = 3,
};

// Update-enable bits of an item.
enum : uint8_t {
    kAnalysisFlagAnalyser = 0x01,  // the analyser may overwrite the item
    kAnalysisFlagLive = 0x03,      // either bit: the calculation takes the live value
    kAnalysisFlagFixedOnError = 0x10,
};

// Bits of the analysis status byte (TubeState 2057).
enum : uint8_t {
    kAnalysisFirstUpdate = 0x01,  // event 102 logged at the first analyser update
    kAnalysisReadFailed = 0x02,   // the last analysis could not be read whole
};

// The analysis option bit (TubeConfig 208) of live analysis: the analyser
// is polled and the live values are averaged.
constexpr uint8_t kAnalysisOptionLive = 0x20;

// Calculation error code of an analysis that could not be read whole
// (alarm "Analyzer Update Error").
constexpr int kCalcErrAnalyserUpdate = 30;

// The analyser apps a meter run takes its analysis from, and the registers
// it reads of them: the stream of the analysis they hold, the stamp of each
// stream's last analysis, the 44 analysis values (items 0..35, the extra
// items at 36.., 42 the stream, 43 the time).
constexpr uint8_t kAnalyserMasterType = 11;  // gas-analyser master
constexpr uint8_t kAnalyserSlaveType = 14;   // gas-analyser slave
constexpr uint8_t kAnalyserClientType = 61;  // chromatograph client
constexpr uint8_t kMasterValueArray = 110;
constexpr uint8_t kMasterStampArray = 117;
constexpr uint8_t kSlaveValueArray = 100;
constexpr uint8_t kSlaveStampArray = 102;
constexpr uint16_t kAnalyserStreamIndex = 42;
constexpr int kAnalyserValueCount = 44;

// The analyser side a meter run keeps in memory only: after a restart the
// first poll takes the analyser's current analysis again, and a hold left
// set is cleared by the start-up.
struct TubeAnalysisMemory {
    uint32_t lastStamp = 0;        // stamp of the analysis taken last, 0 none yet
    uint32_t lastSource = 0;       // the analyser app, stream and remote app that stamp came from
    uint32_t readFailures = 0;     // analyses that could not be read whole
    uint8_t holdLatched = 0;       // the hold byte as the count-down last saw it
    uint8_t holdByRequest = 0;     // the hold began while the System app asked for it
    ReportThreshold readReports;   // thins out the debug lines of failing reads
};
