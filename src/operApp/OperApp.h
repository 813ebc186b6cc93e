// The Operations app (type 18): a block engine of sixteen block kinds over
// registers, with the holding arrays of CholdApp beside it.
//
// Files in the app directory:
//   "\Operate.cfg"  FileHeader3 {18, 4} + OperMainConfig (168 bytes)
//   "\<Kind>.cfg"   BlockFileHeader {18, 3, kind, 0}, then per block its
//                   record and its 65-byte label (byte 64 always 0)
// Play blocks read CSV files named relative to the app directory.
//
// Value registers evaluate their block on read, on copies of its record
// and state with the app lock released; nested evaluations (a block whose
// input is a value register of an Operations app) go at most
// kOperEvalDepth deep per thread, past that the stored output answers.
// The app thread "%d:%s" steps the Play blocks and then the Period entries
// once a second; RunCycle is that step, callable directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "commApp/HoldApp.h"
#include "operApp/OperEngine.h"
#include "operApp/OperRecords.h"
#include "osal/osal_thread.h"

constexpr uint8_t kOperAppType = 18;
constexpr uint8_t kOperVersion = 3;
constexpr uint16_t kOperMainVersion = 4;
constexpr int kOperEvalDepth = 32;
constexpr uint32_t kOperWriteDelayMs = 100;
constexpr uint32_t kPlayLineMax = 4096;
// Open error of a Play file name that leaves the app directory.
constexpr uint32_t kPlayNameRefused = 6;  // OSAL_ERR_ACCES
constexpr uint16_t kOperMonitorDefault = 30;

class CoperApp : public CholdApp {
public:
    CoperApp(uint8_t slot, char* rowText65, char* options65);
    ~CoperApp() override;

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
    // Reads "\Operate.cfg"; false when missing or without its header.
    virtual bool LoadMainConfig();

    // Re-sizes a kind (with read: loads its blocks from its file).
    void ResizeBlocks(uint8_t kind, uint16_t count, bool read);
    // One cycle of the app thread at local time now: Play, then Period.
    void RunCycle(uint32_t now);
    uint16_t BlockCount(uint8_t kind);
    bool ThreadRunning();

    // The local seconds the blocks see (a test replaces the clock; null
    // restores the device clock).
    using Clock = uint32_t (*)();
    static void SetClock(Clock clock);
    static uint32_t Now();
    // One second of the access monitor: true when it released the forces
    // of every Operations app (the time-out was reached).
    static bool AccessMonitorTick();
    static uint16_t AccessMonitorTimeout();

protected:
    // The app's name from a stored 32-byte name field, or the table's when
    // that is empty: GetName of the control apps.
    int NameFrom(const char* stored, char* out65);
    // Identity of an app built on the Operations app: type, version, the
    // directory stem ("\\<stem>-<n>") and the options stored for a row
    // without any.
    struct OperIdentity {
        uint8_t type;
        uint16_t version;
        const char* dirStem;
        const char* defaultOptions;
    };
    CoperApp(uint8_t slot, char* rowText65, char* options65, const OperIdentity& identity);

private:
    struct KindTable {
        bool exists = false;
        BlockFileHeader header{};
        uint16_t count = 0;
        std::vector<uint8_t> records;
        std::vector<char> labels;
        std::vector<uint8_t> states;
    };
    struct PlayRun {
        OSAL_FILE file = -1;
        int64_t offset = 0;
        std::vector<PlayColumn> columns;
    };
    static uint8_t CountSlot(uint8_t kind);
    uint8_t* Record(uint8_t kind, uint16_t i);
    uint8_t* State(uint8_t kind, uint16_t i);
    char* Label(uint8_t kind, uint16_t i);
    void MarkDirty(uint8_t kind);
    void ScheduleWrite();
    OperEnv Env();
    bool ReadKindFile(uint8_t kind);
    void ResetRunTime(uint8_t kind);
    void ClosePlayFiles();
    int EvaluateValue(uint8_t kind, uint16_t index, void* out, const RegAccess& access);
    int GetField(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetField(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    void ReleaseForces();
    void StartOperThread();
    void StopOperThread(uint32_t timeoutMs);
    static uint32_t ThreadEntry(void* arg);
    void ThreadBody();
    void StepPlay(uint16_t i, uint32_t cycle);
    bool PlayOpen(PlayRecord& r, PlayRun& run);
    void PlayRewind(uint16_t i, PlayRecord& r, PlayRun& run);
    bool PlayReadLine(PlayRun& run, std::string& line);
    void SetPlayColumns(uint16_t i, uint8_t count);
    void RunPeriods(uint32_t now);

    OperMainConfig m_main{};
    std::array<KindTable, kOperKinds + 1> m_kinds;
    std::vector<PlayRun> m_play;
    std::array<bool, kOperKinds + 1> m_dirty{};
    std::array<uint16_t, kOperKinds + 1> m_written{};
    std::vector<uint8_t> m_writeBuffer;
    OSAL_THREAD m_thread = nullptr;
    std::atomic<uint8_t> m_threadStop{0};
};

// True when a Play file name stays inside the app directory: relative,
// no drive, no ".." part.
bool PlayNameAllowed(const char* name);
// The column values of a CSV data line (missing fields give 0).
void ParsePlayLine(const char* line, std::vector<PlayColumn>& columns);
// Column names from a header line (printable characters, at most 64).
void ParsePlayHeader(const char* line, std::vector<PlayColumn>& columns);
