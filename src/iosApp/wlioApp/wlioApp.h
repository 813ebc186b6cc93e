// The wireless I/O interface (app type 57, "WLIO"): polls up to 20
// wireless I/O devices through their radio gateway with its Modbus host or
// Modbus/TCP client, checks the sequence that ties each input block to the
// output block the device last received, calibrates the inputs (five
// points per channel) and scales the analog output. docs/wireless-io.md
// lists registers, blocks and files.
//
// The app owns no loop: its protocol reads register 254.0 for each next
// request and writes each result into the request's result register.
//
// Locks: register access runs under the app lock; files and calibration
// events to the measurement apps are written with it released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "iosApp/MbhPollApp.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/calibration/AOData.h"
#include "iosApp/wlioApp/WlioRecords.h"
#include "qxCommon/CalRecord.h"

constexpr int kWlioChannels = 7;  // RTD1, RTD2, AI1-AI4, BTV
constexpr uint8_t kWlioMaxDevices = 20;
constexpr uint32_t kWlioSteps = 11;

struct WlioDevice {
    WlioDeviceFile file{};
    uint8_t lastResult = 255;
    float raw[kWlioChannels] = {};
    float value[kWlioChannels] = {};
    MpCalRecord cal[kWlioChannels];
    float rtdOther[2] = {};
    uint16_t words[5] = {};
    uint8_t di = 0;
    uint8_t mode = 0;
    uint32_t counters[4] = {};
    int32_t deltas[4] = {};
    CAOData ao{0, 4095};
    uint16_t aoCounts = 0;
    float aoPercent = 0.0f;
    bool aoBegun = false;  // the working copy was opened since start or cancel
    uint8_t flags[4] = {};
    uint8_t sentFlags[4] = {};
    uint8_t ident[kWlioIdentSize] = {};
    bool identDone = false;
    uint16_t extPending = 0;
    uint8_t steps = 3;
    uint8_t writePending = 0;
    uint16_t calSource = 0;  // two bits per input channel, bits 14-15 the output
    uint32_t lastPoll = 0;
    uint32_t lastGood = 0;
    uint16_t word138 = 0;
    int32_t good = 0, failed = 0, missed = 0;
    // What the device reported, committed when its read succeeds.
    float reportedZero[2] = {};
    WlioCalSet reportedSet[4] = {};
    float reportedAo[6] = {};  // items 1, 4, 2, 5, 6, 7
};

class CwlioApp : public CmbhPollApp {
public:
    static constexpr uint8_t kAppType = 57;
    static constexpr uint16_t kAppVersion = 3;

    CwlioApp(uint8_t slot, char* rowText65, char* options65);
    ~CwlioApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int GetPartNumber(char* out65) override;
    void SaveConfigToCold() override;
    void Initialize() override;

    bool IsCalibrating() override;
    bool LoadAppData(OSAL_FILE configFile) override;
    bool SaveAppData() override;

    uint8_t DeviceCount() override;
    // Seconds since 1970 of the poll cycle (tests step it; null: the clock).
    static void SetSecondsSource(uint32_t (*seconds)());

private:
    std::string DevicePath(uint8_t d) const;
    std::string CalPath(uint8_t d, int ch) const;  // ch 7: "AO1"
    bool InitDevices(uint8_t n);
    void LoadDeviceConfig(uint8_t d);
    void SaveDeviceConfig(uint8_t d) override;
    void LoadInputCal(WlioDevice& dev, uint8_t d, int ch);
    void LoadOutputCal(WlioDevice& dev, uint8_t d);
    void Saved(uint32_t ms = 500);
    bool FirstRegisterPlusOne();

    // ---- Poll cycle ----
    int PollCycle(void* out, const RegAccess& access);
    void Request(uint8_t fn, uint16_t reg, uint16_t count, uint8_t type, Register trigger, Register result,
                 uint8_t refArray, uint16_t refFirst);
    bool MissedPoll(const WlioDevice& dev, uint32_t now) const;
    int BuildOutputBlock(uint8_t d, void* out, const RegAccess& access);
    int InputBlock(uint8_t d, const WlioInputBlock& b);
    void PollResult(uint8_t d, uint8_t v);
    void ComputeValues(WlioDevice& dev);

    // ---- Calibration ----
    bool CanCalibrate(const WlioDevice& dev);
    int InputCalCommand(uint8_t d, int ch, int item, float value, int rawFrom);
    // False (nothing changed, no event) when the points make no curve.
    bool CommitInput(uint8_t d, int ch, MpCalRecord rec, uint8_t source);
    void SendCalEvent(uint8_t d, int ch, const MpCalRecord& before, const MpCalRecord& after);
    void WriteInputCalFile(uint8_t d, int ch);
    void WriteOutputCalFile(uint8_t d);
    int OutputCalCommand(uint8_t d, int item, float value);
    // False for a per cent that is not finite.
    bool SetOutputPercent(WlioDevice& dev, float p);
    float OutputValue(const WlioDevice& dev) const;
    void CommitOutputFromDevice(uint8_t d);

    int AppGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled) override;
    int AppSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled) override;
    // A comm register written: saved when it is a setting.
    void CommSetDone(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;

    std::vector<WlioDevice> m_devices;
    uint8_t m_deviceCount = 1;
    MbhBlockSpec m_request{};
    uint32_t m_step = 0;
    // Input calibration working copy.
    int m_calDevice = -1;
    int m_calChannel = -1;
    uint8_t m_calFlags = 0;
    MpCalRecord m_calWork;
    // Analog-output calibration working copy.
    int m_aoDevice = -1;
    AOCalSet m_aoWork{};
};

CqxBaseApp* CreateWlioApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
