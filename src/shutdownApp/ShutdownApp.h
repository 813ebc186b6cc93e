// The shutdown app (type 59): a site's safety system. It watches analog
// inputs against high and low limits, digital inputs against a trip level,
// the supply voltage and local and remote shutdown inputs; a trip shuts the
// site down: its digital outputs follow their actions, the wells it
// controls get the cause, and a log keeps the causes. A start runs a
// startup period in which only the inputs flagged for startup trip.
//
// Files in the app directory (layouts in shutdownApp/ShutdownRecords.h):
//   "Safety.cfg", "sfAI.cfg", "sfDI.cfg", "sfDO.cfg", "sfWell.cfg",
//   "SfLOG.cfg" (a list of 0 entries has no file)
//
// One process-wide thread "Shutdown" steps every shutdown app once a
// second; tests call Step with their own time after SetOwnThread(false).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/qxApp.h"
#include "shutdownApp/ShutdownRecords.h"

constexpr uint32_t kShutdownWriteDelayMs = 100;

// Text of a state (register 0.2): "Disabled" ... "Shutdown", else "?".
const char* ShutdownStateText(uint8_t state);
// Text of a cause (log text without the point's name).
const char* ShutdownCauseText(uint8_t cause);

class cShutdownApp : public CqxApp {
public:
    cShutdownApp(uint8_t slot, char* rowText65, char* options65);
    ~cShutdownApp() override;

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
    void SaveConfigToCold() override;
    void Stop() override;
    void EnterSleep() override;

    // A file of the app directory read whole into out (at most size
    // bytes); the bytes read.
    virtual uint32_t ReadFile(const char* name, void* out, uint32_t size);
    // "Safety.cfg"; false (defaults kept) when missing or not this app's.
    virtual bool ReadConfig();
    // A file of the app directory written whole; size 0 deletes it.
    virtual bool WriteFile(const char* name, const void* data, uint32_t size);

    // One second of the app at local time now, its output writes included.
    void Step(uint32_t now);

    // Off: no "Shutdown" thread is started (a test steps the apps).
    static void SetOwnThread(bool on);

private:
    struct Eval {
        uint8_t cause = 0;
        uint8_t detail = 0;
    };
    void SetDefaults();
    void ReadLists(bool olderThan5);
    template <typename T>
    bool ReadList(const char* name, std::vector<T>& list);
    void ResizeAnalog(uint8_t n);
    void ResizeDigital(uint8_t n);
    void ResizeOutputs(uint8_t n);
    void ResizeWells(uint8_t n);
    void ResizeLog(uint8_t n);
    void MarkChanged() { m_changed = true; }
    void Schedule();
    Eval Evaluate(bool duringStartup);
    void Automatic(uint32_t now);
    void RunningCheck(uint32_t now);
    void StartupLogic(uint32_t now);
    void Shutdown(uint8_t cause, uint8_t detail, uint32_t now);
    void AddLog(uint8_t cause, uint8_t detail, uint32_t now);
    void UpdateOutputs();
    void WriteOutputs();
    void LogText(uint16_t n, char* out65);
    bool Running() const;
    uint8_t* Record(uint8_t block, uint16_t n, uint32_t width);
    void* RegisterField(uint8_t array, uint16_t index);
    bool ResizeBySetting(uint16_t index, uint8_t v);
    static void SetWellApp(ShutdownWell& w, uint8_t app);

    std::string FilePath(const char* name) const;

    char m_texts[3][65] = {};
    char m_nameArea[65] = {};
    ShutdownBlock1 m_b1{};
    ShutdownBlock2 m_b2{};
    ShutdownBlock3 m_b3{};
    ShutdownBlock4 m_b4{};
    uint32_t m_b5[17] = {};
    std::vector<ShutdownAnalog> m_ai;
    std::vector<ShutdownDigital> m_di;
    std::vector<ShutdownOutput> m_do;
    std::vector<ShutdownWell> m_wells;
    std::vector<ShutdownLogEntry> m_log;
    // Run time.
    std::vector<uint16_t> m_aiCount, m_diCount;
    std::vector<uint32_t> m_doTimer;
    std::vector<uint8_t> m_doPending;
    uint8_t m_runBytes[5] = {};
    uint32_t m_runWords[2] = {};
    bool m_changed = false;
    uint32_t m_changeCycles = 0;
    bool m_firstAutomatic = true;
    bool m_enableRequest = false;
    bool m_outputsMarked = false;
};

// One pass of the "Shutdown" thread at local time now: every shutdown app
// that is not stopping steps. The apps stepped (0 ends the thread).
uint32_t RunShutdownPass(uint32_t now);

CqxBaseApp* CreateShutdownApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
