// The tank level app (type 15, "Brintor"): a communication app whose
// tank-gauge host (CthProtocol, code 7) writes each gauge reading into the
// tank registers. Up to 32 tanks, each with its strapping table, volumes,
// level texts and a daily snapshot at its contract hour.
//
// Files in the app directory:
//   "\Master.cfg"    header {15, 3}, CommSettings, the protocol's section
//   "\tankData.cfg"  TankAppRecord (69 bytes); an older layout kept it in
//                    "\Master.cfg" right after the settings
//   "\BRTVnnn.cfg"   TankConfig of tank nnn (0-based), 176 bytes
//   "\BRTVnnn.dat"   TankData, 82 bytes
// Tank file writes go through one process-wide queue flushed by
// WriteConfig. docs/tank.md lists the registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/tankApp/TankRecords.h"

class CtankApp : public CcommApp {
public:
    CtankApp(uint8_t slot, char* rowText65, char* options65);
    ~CtankApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    const char* GetDeviceId() override;

    // Volume of tank (0-based) at level by its strapping table; 0 for a
    // tank the app does not have. Takes the app lock.
    float CalcVolume(uint32_t tank, float level);
    // CalcVolume for another app's thread: false (nothing stored) when the
    // lock is refused because the app is going away.
    bool CalcVolume(uint32_t tank, float level, float* out);
    uint32_t TankCount();
    // Writes every queued tank file request (all tank apps').
    static void FlushWriteQueue();

private:
    bool ReadConfig();
    void BuildTankRecords();
    std::string TankFile(uint32_t tank, const char* extension) const;
    void QueueConfig(uint32_t tank, uint32_t offset, uint32_t length);
    void QueueData(uint32_t tank, uint32_t offset, uint32_t length);
    void CompleteReading(uint32_t tank);
    void InvalidateReadings(uint32_t tank);
    // Logs a change of array.index when the change table has it.
    void LogChange(uint8_t array, uint16_t index, const void* oldValue, const void* newValue, uint32_t size);
    // Stores n bytes into a configuration field when they differ.
    int SetConfigField(uint32_t tank, uint8_t array, uint16_t index, void* field, const void* in, uint32_t n,
                       uint32_t fieldSize);
    uint32_t RegisterCount(uint8_t array) const;

    TankAppRecord m_record{};
    std::vector<TankRecord> m_tanks;
    std::string m_recordPath;
    bool m_tankChanged = false;
};

CqxBaseApp* CreateTankApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
