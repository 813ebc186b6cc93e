// The gas-analyser master (type 11, "Therms") and the chromatograph
// client (type 61, "AZRClient"): poll a gas analyser that is a Modbus
// slave through the app's own Modbus host / Modbus/TCP client, or through
// the host of the app that owns a shared port, keep its status words,
// values and up to four stream analyses, test each new analysis against
// limits and forward accepted ones to the recipients with Modbus writes.
//
// The app builds no frames: its protocol reads register 123.0 for the next
// request of the poll cycle (a request whose reference area names the
// app's own registers) and writes each result into array 100, whose writes
// move the cycle on. docs/gas-analysers.md lists registers and files.
//
// Locks: register access runs under the app lock; files are written with
// the lock released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/thermsApp/ThermsLayout.h"

constexpr uint8_t kThermsType = 11;
constexpr uint8_t kAzrClientType = 61;
constexpr uint8_t kThermsPointerArray = 123;
constexpr uint32_t kThermsRequestRefs = 100;

// What tells the two classes apart.
struct ThermsIdentity {
    uint8_t type;
    uint16_t version;
    const char* stem;
    const char* commFile;
    const char* deviceId;
    uint8_t protocol;
    bool tcpClientPort;
    bool blockFileAppNo;  // the shared block file carries the app number (else 0)
    uint32_t partNumber;
    uint32_t revision;
};

class CthermsApp : public CcommApp {
public:
    CthermsApp(uint8_t slot, char* rowText65, char* options65);
    ~CthermsApp() override;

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
    void ResetData() override;
    bool SetProtocol(uint8_t code, OSAL_FILE configFile) override;
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;
    const char* GetDeviceId() override;
    void Initialize() override;
    // The comm configuration file, then "\Thermsdata.cfg" (or the older
    // layout inside the comm file). False leaves the defaults to apply.
    virtual bool ReadAppConfig();

    // Copies taken under the lock (for tests and the display).
    ThermsSettings SettingsBlock();
    ThermsData DataBlock();
    uint8_t Phase();
    MbhBlockSpec InheritedBlock();

protected:
    CthermsApp(uint8_t slot, char* rowText65, char* options65, const ThermsIdentity& id);

private:
    struct Deferred {
        bool writeConfig = false;
        bool saveData = false;
        bool initFiles = false;
        std::vector<uint32_t> recipientFields;  // n << 8 | offset
        std::vector<std::string> logLines;
    };
    void Construct(char* rowText65);
    void Finish(Deferred& d);
    // With the lock held.
    int NextRequest(void* out, const RegAccess& access);
    int BuildRequest(uint8_t triggerArray, uint16_t trigger, uint8_t resultArray, uint16_t result, uint8_t slave,
                     uint8_t function, uint16_t start, uint16_t count, uint8_t dataType, uint8_t refArray,
                     uint16_t refFirst, void* out, const RegAccess& access);
    int ExtraRequest(uint32_t s, void* out, const RegAccess& access);
    uint32_t ExtraCount(uint32_t s) const;
    bool Due(uint32_t now, uint32_t* last, uint32_t interval);
    void SetResult(uint16_t index, uint8_t v, Deferred& d);
    void CountResult(uint8_t v);
    void OnStatusBlock();
    void CheckAnalysisTime();
    void CheckStreamTime(uint32_t s);
    void ProcessStreamBlock(uint32_t s, Deferred& d);
    void ProcessAnalysis(Deferred& d);
    int SetSetting(uint16_t index, uint8_t v, Deferred& d);
    int SetPortOwner(const char* text);
    // Without the lock: recipient records and files for count recipients,
    // the data file, the configuration.
    void InitFiles(uint16_t count);
    void SaveData();
    std::string RecipientPath(uint32_t n) const;
    std::string BlockFileName() const;
    void DeleteBlockFile(const char* portName);

    ThermsIdentity m_id;
    // Aligned: every field of the packed blocks then lies on its own
    // alignment and is used in place.
    alignas(4) ThermsSettings m_cfg{};
    alignas(4) ThermsData m_data{};
    std::vector<ThermsRecipient> m_recipients;
    std::string m_cfgPath;
    std::string m_dataPath;
    uint8_t m_array100[59] = {};
    float m_work[kThermsElements] = {};
    uint16_t m_savedTime[5] = {};
    int m_streamPieces[4][5] = {};
    bool m_extraPending[4] = {};
    uint32_t m_poll[9] = {};       // 124
    uint32_t m_counted[4] = {};    // 117
    uint8_t m_phase = 0;
    uint32_t m_cursor = 0;
    MbhBlockSpec m_inherited{};
    MbhBlockSpec m_request{};
    MbhConfig m_hostCfg{};
};

class CAzrClientApp : public CthermsApp {
public:
    CAzrClientApp(uint8_t slot, char* rowText65, char* options65);
};

CqxBaseApp* CreateThermsApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
