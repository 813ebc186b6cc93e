// The Enron Modbus interface (type 105): serves the hourly and daily
// archives and the events of up to eight meter runs to Modbus hosts, with
// fixed blocks of per-device values. docs/enron.md describes the registers
// and files.
//
// Each device slot is bound to a meter run. Archives are not copied: an
// archive read fetches the meter run's record of the slave's archive
// request index and converts it. Events are converted when the meter run
// announces new records (register 101.0) and kept in a ring file per device
// (or one shared by all) that the host reads in batches and acknowledges.
// The slave answers through ".MRM" maps that this app writes into the
// protocol's map folder.
//
// Locks: register access runs under the app lock. Every read or write of
// another app (meter runs, the System app) is made with this thread's holds
// released (AppLockReleased): the meter runs' record reads wait for the
// "Flow File Que" thread, which writes 101.0 under this lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "tubeApp/enronIfcApp/EnronRecords.h"

class CEnronIfcApp : public CcommApp {
public:
    CEnronIfcApp(uint8_t slot, char* rowText65, char* options65);
    ~CEnronIfcApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    void Initialize() override;
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;

    bool LoadAppConfig();
    bool ReadEnronConfig(OSAL_FILE file);
    bool WriteEnronConfig(OSAL_FILE file);

    // The meter class of a device's meter run (0 when none or unsupported).
    uint8_t DeviceClass(uint8_t device);
    uint8_t DeviceCount();
    // A copy of a device record (zeros past the count).
    EnronDeviceRecord Device(uint8_t device);
    // The maps of Modbus numbers of a device.
    void WriteArchiveMaps(uint8_t device);
    void WriteValueMaps(uint8_t device);
    std::string MapFolder();
    // The event register that events of a code report for the device bound
    // to a meter run (65535 when none is bound or its map cannot be read).
    uint16_t EventRegisterOf(uint8_t meterApp, uint16_t code);

private:
    struct Capture {
        bool known = false;
        uint16_t lastSeq = 0;
    };

    // ---- Device table ----
    void SetDeviceCount(uint8_t n);
    bool BindDevice(uint8_t d, uint8_t app);
    void SaveDevice(uint8_t d);
    std::string DevicePath(const char* pattern, uint8_t d) const;
    // The bound meter run's type (255 none) and a register read/write of
    // it with this thread's holds released.
    uint8_t MeterType(uint8_t d);
    int MeterGet(uint8_t d, uint8_t array, uint16_t index, void* out, uint32_t capacity);
    int MeterSet(uint8_t d, uint8_t array, uint16_t index, const void* in, uint32_t length);
    template <typename T>
    bool MeterValue(uint8_t d, uint8_t array, uint16_t index, T* out);
    uint16_t MeterU16(uint8_t d, uint8_t array, uint16_t index);
    float MeterFloat(uint8_t d, uint8_t array, uint16_t index);
    int OtherGet(uint8_t app, uint8_t array, uint16_t index, void* out, uint32_t capacity);
    int OtherSet(uint8_t app, uint8_t array, uint16_t index, const void* in, uint32_t length);

    // ---- Archives and events ----
    int ReadArchive(uint8_t d, bool daily, void* out, const RegAccess& access);
    uint16_t ArchiveIndex();
    void SetArchiveIndex(uint16_t index);
    uint8_t RingDevice(uint8_t d) const;
    uint16_t EventCapacity(uint8_t d);
    EnronRing Ring(uint8_t d) const;
    void StoreRing(uint8_t d, const EnronRing& r);
    void Recount(uint8_t d, uint16_t capacity);
    void ResetRing(uint8_t d);
    void CaptureEvents(uint8_t meterApp);
    bool ConvertEvent(uint8_t d, const uint8_t* rec, uint32_t size, EnronEvent* out);
    bool AppendEvent(uint8_t ringDevice, uint16_t capacity, const EnronEvent& e);
    int ReadBatch(uint8_t d, void* out, const RegAccess& access);
    uint16_t BatchBytes(uint8_t d);
    void Acknowledge(uint8_t d);
    uint16_t EventRegister(uint8_t d, uint16_t code, bool* ok);
    bool SetEventRegister(uint8_t d, uint16_t code, uint16_t reg);
    void WriteDefaultEventMap(uint8_t d, uint8_t block);
    void SetEventMode(uint8_t mode);
    int GetEventItem(uint8_t array, uint8_t d, uint32_t item, void* out, const RegAccess& access);
    int SetEventItem(uint8_t array, uint8_t d, uint32_t item, const void* in, const RegAccess& access);

    // ---- Per-device values ----
    int GetValue(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetValue(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    uint8_t StatusByte(uint8_t d, bool clear);
    bool WholeVolumeOption(uint8_t d, uint8_t* value, bool write);
    // f(run) on the device's meter run under its lock (false without one).
    template <typename F>
    bool WithRun(uint8_t d, F&& f);
    // The System app counts low-supply samples (103).
    bool LowSupplyCounting();

    int EnronGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int EnronSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    // Per-device items of an array (0 when the array is not per device).
    static uint32_t PerDevice(uint8_t array);
    uint32_t ArrayCount(uint8_t array) const;

    uint8_t m_deviceCount = 0;
    uint8_t m_eventMode = 0;
    std::vector<EnronDeviceRecord> m_devices;
    std::vector<Capture> m_capture;
    std::string m_enronCfgPath;
};

CqxBaseApp* CreateEnronIfcApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
