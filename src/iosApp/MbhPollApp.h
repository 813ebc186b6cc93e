// Base of the I/O apps that poll their devices through a Modbus host
// (codes 8, 9) or Modbus/TCP client (11) of their own: the app owns no
// loop; its protocol reads register 254.0 (a Pointer) for each next request
// and writes each result into the request's result register.
#pragma once

#include <cstdint>
#include <string>

#include "commApp/CommApp.h"
#include "qxCommon/RegisterTypes.h"

class CmbhPollApp : public CcommApp {
public:
    CmbhPollApp(uint8_t slot, char* rowText65, char* options65);

    // Any other code falls back to the RTU host.
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    // The host or client with the request block that reads 254.0.
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;

    // Under the app lock: the app's own arrays (AppGet, AppSet) first, then
    // the comm app's; a comm write that took something goes on to
    // CommSetDone.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;

    // The comm settings, then SaveAppData and each device's
    // SaveDeviceConfig.
    void WriteConfig() override;

    // The app's configuration file: its header, then LoadAppData.
    virtual bool ReadAppConfig();
    virtual bool LoadAppData(OSAL_FILE configFile) = 0;
    virtual bool SaveAppData() = 0;
    // The devices there are (takes the app lock).
    virtual uint8_t DeviceCount() = 0;

protected:
    // *handled false: the array is not the app's own.
    virtual int AppGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled) = 0;
    virtual int AppSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled) = 0;
    virtual void CommSetDone(uint8_t array, uint16_t index, const void* in, const RegAccess& access) = 0;
    // The size of a register by its type (4, 2, 1 or 65 bytes; SLONG counts
    // only when withSlong), else the comm app's.
    int SizeByType(uint8_t array, uint16_t index, bool withSlong);
    // Settings not loaded: all cleared, port "None", the RTU host, interface
    // mode 1, baud code 3, 8 data bits, 1 stop bit, the timeout and the
    // priority; loaded ones keep theirs but a priority past 29, which
    // becomes the given one. Callers hold the app lock.
    void SettingsDefaults(bool loaded, uint32_t timeoutMs, uint8_t priority);
    // Device d's own file.
    virtual void SaveDeviceConfig(uint8_t d) = 0;
    // The bytes of the app's data file, or, when it is not there, those at
    // 231 in the configuration file; the count read.
    uint32_t ReadAppData(OSAL_FILE configFile, void* data, uint32_t size) const;
    // The app's data file written with the app lock released.
    bool WriteAppData(const void* data, uint32_t size);
    // A host made for this app and not stopped; one still waiting for its
    // port counts.
    bool HostRunning();
    Register Own(uint8_t array, uint32_t index) const;

    std::string m_dataPath;  // the app's data file
};
