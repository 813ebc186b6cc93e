// The liquid Coriolis interface (type 109, "COR"): polls up to eight
// Coriolis transmitters on one Modbus line and serves every transmitter
// register as an app register. It detects each transmitter's kind,
// programs its slot registers (655..686 addresses, 687..750 values) so the
// key values come in one block, and keeps a sorted list of pending reads
// and writes from which its protocol takes one request at each read of
// 254.0 (the result comes back as a write of the device statistics item 0).
//
// Arrays: tens digit the device (1..8), units digit the part; + 100 for
// the main map. docs/coriolis.md lists registers and files.
//
// Locks: register access runs under the app lock; files are written with
// the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CorDataApp/CorProtocol.h"
#include "commApp/LiquidCorDataApp/CorDataRegisterMap.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"

namespace Coriolis {

constexpr uint8_t kType = 109;
constexpr uint16_t kVersion = 1;
constexpr uint8_t kMaxDevices = 8;
constexpr uint8_t kPointerArray = 254;
constexpr uint8_t kMaxMarkerIndex = 14;  // slot writes stay below the values at 687
constexpr uint32_t kLateMs = 500;
constexpr uint32_t kResultLate = 254;
constexpr uint32_t kResetWaitMs = 1800000;
constexpr uint32_t kAddressCommand = 0x434F5231;  // first value of the address change
constexpr uint16_t kSlotAddresses = 655;
constexpr uint16_t kSlotValues = 687;
// The identification value of a device that never reported one.
constexpr uint32_t kUnknownIdent = 0xFFFFFFFFu;

enum Kind : uint8_t { KindNone = 0, Kind1 = 1, Kind2 = 2, Kind3 = 3 };
enum State : uint8_t { StateOffline = 0, StateOnline = 1, StateSuspect = 255 };
enum Dirty : uint8_t { DirtyNone = 0, DirtyDevice = 1, DirtySlots = 2, DirtyUser = 3 };

// Units digit of a device array.
enum Part : uint8_t { PartShared = 0, PartStats = 7, PartControl = 8, PartManage = 9 };

#pragma pack(push, 1)
// Stored in "\CorDev%d.cfg".
struct DeviceConfig {
    uint8_t opaque[65];
    uint8_t kind;
    uint8_t address;
    uint8_t state;
    uint8_t markerIndex;
    uint8_t reserved[3];
    uint32_t failureLimit;
    uint32_t retrySeconds;
};
// Not stored.
struct DeviceState {
    uint8_t programSlots;
    uint8_t zeroPolls;
    uint8_t waiting;
    uint8_t resetPending;
    uint32_t resetArmedMs;
    uint8_t addressChange;
    uint8_t detect;
    uint8_t lastId;
    uint8_t fullQueued;
    uint8_t fullRequested;
    uint8_t verify;
    uint8_t verifyFailed;
    uint8_t failedSinceCycle;
    uint32_t serial;
    uint32_t newAddress;
    uint8_t dirty;
    uint8_t detectRead;  // the request handed out is the detection
    uint8_t reportedAddress;  // 0 = none
    uint8_t idRead;
    uint8_t slotRead;
    uint8_t verifyRead;  // the request handed out carries the identification
    uint16_t writing;
    uint16_t queued;     // requests queued
    uint16_t collected;  // requests collected from the maps
};
// Stored in "\CorDev%d.dat".
struct DeviceData {
    uint32_t ident;
    uint8_t slotsPresent;
    uint8_t reserved[3];
    uint32_t result;
    uint32_t consecutive;
    uint32_t good;
    uint32_t failures;
    uint32_t late;
    uint32_t startMs;
    uint32_t lastMs;
    uint32_t minMs;
    uint32_t maxMs;
    uint32_t lastMs2;
    uint32_t totalMs;
    uint32_t averageMs;
    uint32_t limitMarkMs;
};
#pragma pack(pop)
static_assert(sizeof(DeviceConfig) == 80);
static_assert(offsetof(DeviceConfig, kind) == 65 && offsetof(DeviceConfig, failureLimit) == 72);
static_assert(sizeof(DeviceState) == 36);
static_assert(offsetof(DeviceState, serial) == 16 && offsetof(DeviceState, dirty) == 24);
static_assert(offsetof(DeviceState, writing) == 30 && offsetof(DeviceState, collected) == 34);
static_assert(sizeof(DeviceData) == 60);
static_assert(offsetof(DeviceData, result) == 8 && offsetof(DeviceData, limitMarkMs) == 56);

struct Device {
    DeviceConfig cfg{};
    DeviceState state{};
    DeviceData data{};
    CorDataRegisterMap main;
    CorDataRegisterMap user;
};

// App statistics (107.0..6).
enum AppStat : uint8_t { StatGood, StatFailures, StatLate, StatLastSum, StatMinSum, StatAverage, StatMaxSum, StatCount };

// The millisecond clock of the request timing; tests install their own.
using ClockFn = uint32_t (*)();
void SetClock(ClockFn fn);
uint32_t NowMs();

// The marker index a ".map" file or a slot setup may give: one whose slot
// addresses 655 .. 655 + index + 2 stay below the values.
inline bool MarkerIndexValid(uint32_t index) { return index <= kMaxMarkerIndex; }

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

    bool ReadCorData();
    void WriteCorData();
    bool LoadAppConfig();

    // Copies for tests and the display, under the lock.
    uint8_t DeviceCount();
    DeviceConfig Config(uint8_t d);
    DeviceState StateOf(uint8_t d);
    DeviceData DataOf(uint8_t d);
    MbhBlockSpec InheritedBlock();
    size_t PendingRequests();

private:
    // All with the lock held.
    Device* DeviceAt(uint8_t d, uint8_t array, uint16_t index);
    void ReportIndexProblem(uint8_t d, uint8_t array, uint16_t index);
    void AddDevice(uint8_t address);
    void RemoveLastDevice();
    void LoadKind(Device& dev, uint8_t kind);
    void ResetStatistics();
    void MarkDirty(Device& dev, uint8_t level);
    void ApplyAppStatistics();

    int GetMapValue(Device& dev, bool main, uint8_t type, uint16_t reg, void* out, const RegAccess& access);
    int SetMapValue(uint8_t d, bool main, uint8_t type, uint16_t reg, const void* in, uint32_t size);
    int GetStat(Device& dev, uint16_t item, void* out, const RegAccess& access);
    int SetStat(uint8_t d, uint16_t item, uint32_t v);
    int GetControl(Device& dev, uint16_t item, void* out, const RegAccess& access);
    int SetControl(uint8_t d, uint16_t item, uint32_t v);
    int GetManage(Device& dev, uint16_t item, void* out, const RegAccess& access);
    int SetManage(uint8_t d, uint16_t item, const uint8_t* in, uint32_t size);

    // Polling (request list, device management, results).
    bool Queue(uint8_t d, uint16_t reg, bool write, bool user);
    void QueueFullRead(uint8_t d);
    void QueueSlotWrites(uint8_t d);
    int NextRequest(void* out, const RegAccess& access);
    bool TakeQueued(uint8_t d);
    int Management(uint8_t d);  // 1 built a request, 2 queued requests, 0 nothing
    void BuildFromItem(size_t first);
    void PassHooks(uint8_t d, const CorRequestItem& item);
    void StartRequest(uint8_t d, uint8_t slave, uint8_t function, uint16_t start, uint16_t count, uint8_t format,
                      const std::vector<Register>& refs);
    void Detect(uint8_t d, uint8_t id);
    void SlotSetup(uint8_t d);
    void MoveMarkers(uint8_t d, uint8_t index);
    void ForwardSlotValue(Device& dev, uint16_t reg);
    void HandleResult(uint8_t d, uint32_t w);
    // A request without a good answer (none, late, or no identification
    // where one was asked for): counted toward the failure limit, and an
    // online device becomes suspect.
    void NoteFailure(Device& dev);
    // The failure limit reached: offline, waiting for the retry interval.
    void TakeOffline(Device& dev);
    bool LimitReached(const Device& dev) const;
    bool RetryDue(const Device& dev) const;
    void NoteResetWrite(Device& dev, uint16_t reg);

    std::string DeviceFile(uint8_t d, const char* suffix) const;
    void ReadDeviceFiles(uint8_t d);
    static std::vector<uint8_t> SlotMapBytes(const Device& dev);
    static std::vector<uint8_t> UserMapBytes(const Device& dev);

    std::vector<std::unique_ptr<Device>> m_devices;
    uint8_t m_count = 0;
    MbhBlockSpec m_inherited{};
    MbhBlockSpec m_current{};
    uint32_t m_stats[StatCount] = {};
    uint8_t m_currentDevice = 0;
    std::vector<CorRequestItem> m_requests;
    bool m_unsorted = false;
    bool m_cfgDirty = false;
    bool m_writeScheduled = false;
    uint16_t m_sharedWord = 1;
    uint32_t m_indexErrors = 0;
    uint32_t m_nextReport = 1;
    CorProtocolCarry m_protocolCarry;
};

}  // namespace Coriolis

CqxBaseApp* CreateLiquidCorDataApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
