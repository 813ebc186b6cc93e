// The pump interface app (type 16, "Pump-n"): watches and runs a set of
// pumps whose drives or controllers it polls over Modbus. Its protocol (a
// Modbus host, or a Modbus/TCP client for code 11) polls no fixed blocks:
// its only block points at array 254, whose read builds the next request
// (one per read, pumps in turn), and each result is written to array 108.
// Per pump: configuration (group 0), run-time record (group 1), device
// areas A and B (groups 2, 3) filled from the device through the point
// tables of its device type (PumpTables.h), an event log and the control
// logic that starts and stops the pump. docs/pump.md has the registers.
//
// Locks: register access runs under the app lock; files are written, and
// other apps' registers read and written by the control pass, with the
// caller's holds released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "pumpApp/PumpFiles.h"
#include "pumpApp/PumpTables.h"

constexpr uint8_t kPumpRequestArray = 254;

struct PumpMapEntry {
    uint16_t item;
    uint8_t array;
    uint8_t block;
    uint8_t point;
    uint8_t raw;
    uint8_t slot;
    uint8_t sub;  // format 4 and 5: the item's offset within its point
};

struct PumpWriteSlot {
    uint8_t state = 0;  // 0 idle, 1 pending, 2 momentary, 4 high byte, 5 low byte to the next address
    uint16_t value = 0;
    uint16_t address = 0;
};

struct PumpRuntime {
    uint8_t b[33] = {};
    uint16_t logCount[11] = {};
    uint32_t c[52] = {};
    float m[20] = {};
    uint16_t raw[kPumpRawWords] = {};
    uint8_t status[2 * kPumpRequestSlots] = {};
    uint32_t goodTime[kPumpRequestSlots] = {};
    uint32_t goodCount[kPumpRequestSlots] = {};
    uint32_t failCount[kPumpRequestSlots] = {};
    uint32_t failTime[kPumpRequestSlots] = {};
    // Request state.
    uint8_t readDown = 0, writeDown = 0, commandDown = 0, backgroundDown = 0;
    bool initPending = false, commandDue = false, readsDue = false, flushDue = false, backgroundDue = false,
         writeBlockDue = false;
    uint8_t skip = 0;
    uint8_t priorityCursor = 0, readCursor = 0, backgroundCursor = 0, initCursor = 0;
    uint8_t inFlight = 0;
    uint32_t failRun = 0;
    uint32_t saveDown = 0;
    uint32_t turns = 0;
    uint32_t reads60 = 0, writes60 = 0;
    // Control state.
    uint32_t restartStart = 0;
    uint32_t faultDown = 0;
    uint8_t dailyState = 0;
    std::vector<PumpMapEntry> map;
    PumpWriteSlot wbuf[kPumpWriteSlots];
    uint32_t flushCursor = 0;
};

struct PumpRecord {
    PumpConfig cfg{};
    PumpRuntime rt{};
    uint8_t areaA[kPumpAreaABytes] = {};
    uint8_t b100[34] = {};
    int16_t b101[28] = {};
    uint16_t b102[69] = {};
    uint32_t b103[5] = {};
    float b104[23] = {};
    std::vector<PumpLogRecord> log;
};

class CpumpApp : public CcommApp {
public:
    CpumpApp(uint8_t slot, char* rowText65, char* options65);
    ~CpumpApp() override;

    int GetRegCount(uint8_t array) override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;

    // The clock of the control logic and the logs (null: the local clock).
    static void SetClock(uint32_t (*now)());

    // ---- With the app lock held (the protocol thread and tests) ----
    // RunControl (and so PumpTurn, NextRequest) releases it meanwhile.
    // The next request into m_request; false when none.
    bool NextRequest();
    void OnRequestResult(uint32_t pump, uint8_t status, uint32_t slot);
    void PumpTurn(uint32_t pump);
    void RunControl(uint32_t pump);
    void SelectDeviceTables(uint32_t pump);
    void DecodeBlock(uint32_t pump, uint32_t block);
    int QueueDeviceWrite(uint32_t pump, uint8_t array, uint16_t item, double value);
    int SendDeviceCommand(uint32_t pump);
    void AddLogEntry(uint32_t pump, uint8_t code);
    const MbhBlockSpec& Request() const { return m_request; }
    uint32_t PumpCount() const { return static_cast<uint32_t>(m_pumps.size()); }
    uint32_t Cursor() const { return m_cursor; }
    // Files of one pump and the app record, written with the lock released.
    void SavePump(uint32_t pump);

private:
    void Construct(char* rowText65);
    bool ReadCommConfig();
    void ReadAppRecord();
    void WriteAppRecord();
    void BuildPumps(uint32_t count);
    void LoadLog(uint32_t pump);
    std::string PumpPath(const char* pattern, uint32_t pump) const;
    void Defaults(PumpConfig& c, uint32_t pump);
    uint32_t Now() const;

    // Registers of the pump groups (arrays 100-106).
    int GetPumpRegister(uint8_t array, uint32_t pump, uint32_t group, uint32_t item, void* out,
                        const RegAccess& access);
    int SetPumpRegister(uint8_t array, uint32_t pump, uint32_t group, uint32_t item, const void* in,
                        const RegAccess& access, bool fromDevice, bool* save);
    // Value of a pump register in the encoder's terms; false when none.
    bool RegisterValue(uint32_t pump, uint8_t array, uint16_t item, double* v);
    // Stores a decoded value (store only).
    void StoreDecoded(uint32_t pump, uint8_t array, uint16_t item, uint32_t u, int32_t s, float f);
    void* AreaAField(uint32_t pump, uint8_t array, uint32_t item);
    void* AreaBField(uint32_t pump, uint8_t array, uint32_t item);

    // Map and write buffer.
    void BuildPointMap(uint32_t pump);
    const PumpMapEntry* FindEntry(uint32_t pump, uint8_t array, uint16_t item) const;
    bool EncodeEntry(uint32_t pump, const PumpMapEntry& e, double value);
    void RefreshSlot(uint32_t pump, const PumpMapEntry& written);
    void AfterDecode(uint32_t pump, uint32_t slot);

    // Requests.
    bool Masked(uint32_t pump, uint32_t slot) const;
    uint32_t SlotOfBlock(uint32_t pump, uint32_t block) const;
    int BlockOfSlot(uint32_t pump, uint32_t slot) const;
    bool BuildBlockRead(uint32_t pump, uint32_t block);
    bool BuildBlockWrite(uint32_t pump, uint32_t block);
    bool BuildWriteFlush(uint32_t pump);
    void FillRequest(uint32_t pump, uint32_t slot, uint8_t function, uint16_t start, uint16_t count, bool write,
                     uint8_t slave);
    bool IsWriteSlot(uint32_t pump, uint32_t slot) const;
    uint16_t StartAddress(uint16_t address) const;

    std::vector<PumpRecord> m_pumps;
    PumpAppRecord m_app{};
    std::string m_appRecordPath;
    uint32_t m_cursor = 0;
    bool m_paused = false;
    uint8_t m_hostFormat = kDefaultHostFormat;
    MbhBlockSpec m_inherited{};
    MbhBlockSpec m_request{};
    std::vector<uint16_t> m_staged;  // words of the write being handed over
    std::vector<uint32_t> m_toSave;  // pumps whose files are due

    static constexpr uint8_t kDefaultHostFormat = 64;
};

CqxBaseApp* CreatePumpApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
