// The oil transfer app (type 37, "OilXfer"): watches up to 18 oil tanks,
// recognises from each tank's level trend when oil is taken out, and
// writes a ticket for every transfer (levels, gross and standard volumes
// by the tank level app's strapping table, API gravity at 60 deg F, BS&W).
// It also keeps per-tank contract-day totals, level alarms, run time and a
// report mailbox (arrays 251-254) that a host polls.
//
// Files in the app directory, each header {37, 2} and one block:
//   "OilXfer.cfg"   OilXferConfig (66 bytes)
//   "Tank-%d.cfg"   the saved part of tank %d's TransferRecord (1396 bytes)
//
// One process-wide thread "Oil Transfer" steps every app once a second;
// tests call Step with their own time after SetOwnThread(false).
// docs/tank.md lists the registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oilTransferApp/OilXferRecords.h"
#include "qxBaseApp/qxApp.h"

class CtankApp;

class CoilxferApp : public CqxApp {
public:
    CoilxferApp(uint8_t slot, char* rowText65, char* options65);
    ~CoilxferApp() override;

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
    virtual bool ReadFile(const char* name, void* buffer, uint32_t size, bool* oldLayout = nullptr);
    virtual bool WriteFile(const char* name, const void* buffer, uint32_t size);

    // One second of work at local time now.
    void Step(uint32_t now);
    void ResizeTanks(uint32_t n);

    // Off: no "Oil Transfer" thread is started (a test steps the apps).
    static void SetOwnThread(bool on);
    // The pause after a report was made (700 ms; tests shorten it; 0 also
    // skips the wait for the next top of second after tank 0).
    static void SetReportPauseMs(uint32_t ms);

private:
    uint8_t* RegisterField(uint8_t array, uint16_t index, bool** changed);
    void SetDefaultInputs(TransferRecord& r);
    void ReadAuxInputs(TransferRecord& r);
    void CheckLevelAlarms(TransferRecord& r);
    void ReadGauge(TransferRecord& r);
    void WatchLevelJump(TransferRecord& r, float level);
    void CountRunTime(TransferRecord& r);
    void CloseContractDay(TransferRecord& r, uint32_t now);
    void HourlyDropCheck(TransferRecord& r);
    void ScheduleReports(TransferRecord& r, uint32_t t);
    void MakeReports(TransferRecord& r, uint32_t t, uint32_t now);
    void InitHistories(TransferRecord& r, uint32_t now);
    void DetectTransfer(TransferRecord& r);
    void OpenTicket(TransferRecord& r);
    void CloseTicket(TransferRecord& r);
    // The volume of the tank at level by the tank level app's table, or
    // the level itself when there is none (or its lock is refused).
    float VolumeOrLevel(const TransferRecord& r, float level);
    bool AnyReportPresent() const;

    OilXferConfig m_cfg{};
    std::vector<TransferRecord> m_tanks;
    bool m_cfgChanged = false;
    bool m_headerPending = false;
    uint8_t m_r251[34] = {};
    float m_r252[71] = {};
    uint16_t m_r253[28] = {};
    uint32_t m_r254[32] = {};
};

// One pass of the "Oil Transfer" thread at local time now; the number of
// oil transfer slots (0 ends the thread).
uint32_t RunOilTransferPass(uint32_t now);

CqxBaseApp* CreateOilXferApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
