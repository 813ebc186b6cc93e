// The Coriolis data interface (type 58, "CDI"): polls Coriolis flow
// transmitters through its own Modbus host (RTU, ASCII) or Modbus/TCP
// client and keeps each transmitter's values, settings, units and poll
// statistics in registers for the meter runs, the display and hosts.
//
// The app builds no frames: its protocol reads register 254.0 for the next
// request of the poll cycle (a request block whose reference area names
// the app's own registers) and writes the values back into the arrays and
// the result into 112.d. docs/coriolis.md lists the registers and files.
//
// Locks: register access runs under the app lock; files are written with
// the lock released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CorDataApp/CorProtocol.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"

constexpr uint8_t kCorDataType = 58;
constexpr uint16_t kCorDataVersion = 2;
constexpr uint32_t kCorRows = 49;           // requests per device
constexpr uint32_t kCorControlStride = 52;  // control words per device (106)
constexpr uint32_t kCorValueCount = 45;     // f32 per device (110)
constexpr uint32_t kCorWordCount = 16;      // u16 per device (108)
constexpr uint32_t kCorStatCount = 10;      // u32 per device (109)
constexpr uint32_t kCorByteCount = 4;       // u8 per device (107)
constexpr uint32_t kCorUnitTexts = 6;       // texts per device (113)
constexpr uint32_t kCorCommFailedBit = 1u << 16;
constexpr uint8_t kCorPointerArray = 254;
constexpr uint16_t kCorMaxDevices = 255;

// 108.(16d + k)
enum CorWord : uint8_t {
    CorReverseFlow = 0,
    CorUnitSystem = 4,
    CorFlowEnable = 5,
    CorWantMassUnit = 6,
    CorWantDensityUnit = 7,
    CorRereadAll = 10,
    CorReadMassUnit = 11,
    CorReadDensityUnit = 12,
    CorFailureLimit = 13,
    CorFailureMode = 14,
    CorCommFailed = 15,
};

// 109.(10d + k)
enum CorStat : uint8_t {
    CorStatSuccesses = 0,
    CorStatFailures = 1,
    CorStatSeconds = 2,
    CorStatResults = 3,
    CorStatFailures2 = 4,
    CorStatSecondMs = 5,
    CorStatFailures3 = 6,
    CorStatResults2 = 7,
    CorStatConsecutive = 8,
    CorStatStatus = 9,
};

#pragma pack(push, 1)
// "\CorCfg.cfg"
struct CorCfgRecord {
    uint16_t deviceCount;
    char linkName[65];
    uint8_t reserved[101];
};
// "\CorDev%d.CFG": one device, stored whole.
struct CorDeviceRecord {
    char name[65];                       // "CORDEV %d"
    char description[65];                // 111.d
    uint8_t bytes[kCorByteCount];        // 107.(4d + k)
    uint16_t words[kCorWordCount];       // 108.(16d + k)
    uint32_t stats[kCorStatCount];       // 109.(10d + k)
    float values[kCorValueCount];        // 110.(45d + k)
    uint16_t result;                     // 112.d
    uint16_t control[kCorControlStride]; // 106.(52d + n)
    uint8_t dirty;
    uint8_t reserved[123];
};
#pragma pack(pop)
static_assert(sizeof(CorCfgRecord) == 168);
static_assert(sizeof(CorDeviceRecord) == 616);
static_assert(offsetof(CorDeviceRecord, words) == 134);
static_assert(offsetof(CorDeviceRecord, values) == 206);
static_assert(offsetof(CorDeviceRecord, control) == 388);

// One row of the poll cycle: request n, function, first register, values,
// and the app registers (array 110 or 108 items of the device).
struct CorRequestRow {
    uint8_t n;
    uint8_t function;
    uint16_t reg;
    uint8_t count;
    uint8_t array;
    uint8_t items[9];
};
extern const CorRequestRow kCorRequestTable[kCorRows];

// A fresh device record (device index d).
CorDeviceRecord CorDefaultDevice(uint8_t d);
// The mass-flow processing of a record: direction flag, forward and
// reverse flow in kg/s from the mass flow m.
void CorProcessMassFlow(CorDeviceRecord* dev, float m);

class CCorDataApp : public CcommApp {
public:
    CCorDataApp(uint8_t slot, char* rowText65, char* options65);
    ~CCorDataApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    void Stop() override;
    void Initialize() override;
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;

    bool LoadAppConfig();
    bool ReadCorConfig(OSAL_FILE file);

    uint16_t DeviceCount();
    CorDeviceRecord Device(uint8_t d);
    // The inherited request block the protocol is built with.
    MbhBlockSpec InheritedBlock();

private:
    struct Runtime {
        uint32_t lastStatusSecond = 0;
        uint32_t lastResultSecond = 0;
    };
    // With the lock held.
    void BuildDevices(uint16_t count);
    void ReleaseAreas();
    void SelectUnits(uint8_t d, bool always);
    void HandleResult(uint8_t d, uint16_t result);
    int NextRequest(void* out, const RegAccess& access);
    std::string DevicePath(uint8_t d) const;

    CorCfgRecord m_cfg{};
    std::string m_cfgPath;
    std::vector<CorDeviceRecord> m_devices;
    std::vector<Runtime> m_runtime;
    std::vector<uint32_t> m_areas;  // reference area per device row
    uint8_t m_lastResult = 255;
    uint16_t m_appWord = 0;
    uint32_t m_counters[4] = {};
    uint32_t m_hostWord101 = 0;
    uint32_t m_hostWord102 = 0;
    uint32_t m_writeCount = 0;
    uint32_t m_lastResultTime = 0;
    uint32_t m_prevResultTime = 0;
    uint32_t m_pollIndex = 0;
    MbhBlockSpec m_inherited{};
    MbhBlockSpec m_current{};
    bool m_cfgDirty = false;
    CorProtocolCarry m_protocolCarry;
};

CqxBaseApp* CreateCorDataApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
