// The gas-analyser slave (type 14, "ThermsSlave"): the receiving side of
// the master's recipient writes. Its Modbus slave (ASCII, RTU or
// Modbus/TCP server) maps registers 2001-2044 onto array 100; each complete
// analysis written there (the time, element 43, comes last) becomes the
// analysis of its stream, counted and saved, and is served in the 26-value
// stream view (arrays 251-254) the master also shows.
// docs/gas-analysers.md lists registers and files.
#pragma once

#include <cstdint>
#include <string>

#include "commApp/CommApp.h"
#include "commApp/thermsApp/ThermsLayout.h"

constexpr uint8_t kThermsSlaveType = 14;

class CthermsSlvApp : public CcommApp {
public:
    CthermsSlvApp(uint8_t slot, char* rowText65, char* options65);

    int GetRegCount(uint8_t array) override;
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
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    void Initialize() override;
    virtual bool ReadAppConfig();

    ThermsStreamRecord Stream(uint32_t s);
    uint32_t Received(uint32_t s);

private:
    std::string StreamPath(uint32_t s) const;
    void WriteMapIfEmpty();

    // Aligned: the fields of the packed blocks are used in place.
    alignas(4) ThermsSlaveData m_data{};
    alignas(4) ThermsStreamRecord m_streams[kThermsStreams] = {};
    uint32_t m_received[kThermsStreams] = {};
    std::string m_dataPath;
};
