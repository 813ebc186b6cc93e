// The trend app (type 7 "Trend System") and the trend base of every meter
// run and of the analysis trend app.
//
// A trend app records chosen values into trend files by the definitions
// that hosts place in its definitions directory. This class holds the
// configuration, the list of loaded definitions, the value sources, the
// registers and the shared name map "\Trend\Cfg\TrendMap.cfg"; loading,
// sampling, the record and state files and the file services are the
// trend engine's (TrendEngine.h), which works on the members below.
//
// Registers (arrays):
//   240 loaded definition count (u8)        241.d file name of definition d
//   242.d title of definition d             243.d item count (u8)
//   244.d record count (u32)                246.i entry i of TrendMap.cfg
//   253 register text (memory only)         254 register byte (memory only)
//   255.0-3 file services (engine)          16*d + k: item k of definition d
//     (k = 0 the record time; index 0 the live value, i the i-th newest
//     record)
// Every register operation runs under the app's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxBaseApp/qxApp.h"
#include "qxCommon/jxArray.h"
#include "qxFile/qxFile.h"
#include "trendApp/TrendTypes.h"
#include "trendApp/TrendValues.h"

// A loaded definition: its state header and its items.
struct TrendDefinition {
    TrendStateHeader header{};
    std::vector<TrendItem> items;
};

constexpr uint8_t kTrendAppType = 7;
constexpr uint16_t kTrendAppVersion = 2;

class CtrendApp : public CqxApp {
public:
    // The app of type 7, built by the factory.
    CtrendApp(uint8_t appNo, char* rowText65, char* options65);
    ~CtrendApp() override;

    // ---- Overrides of the app base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    int GetRegBlock(uint8_t array, uint16_t index, void* buffer) override;
    void DeleteAppDir() override;
    void SaveConfigToCold() override;
    void Stop() override;

    // ---- Added operations ----
    // 1 when any byte of the configuration body was read, else 0.
    virtual int ReadConfig();
    // The time records are stamped with (the meter run answers its own).
    virtual uint32_t GetCycleTime();

    // ---- For the trend engine (callers hold the app lock) ----
    bool IsDisabled() const { return m_disabled; }
    const std::string& DefinitionsDir() const { return m_defDir; }
    const std::string& DataDir() const { return m_dataDir; }
    const std::string& StateDir() const { return m_stateDir; }
    const std::string& ConfigPath() const { return m_cfgPath; }
    DirWatch& DefinitionsWatch() { return m_watch; }
    // The sorted listing of the definitions directory (owned; replaced by
    // the engine at every rescan).
    CStringSort* Listing() const { return m_listing.get(); }
    void SetListing(CStringSort* listing) { m_listing.reset(listing); }
    std::vector<std::unique_ptr<TrendDefinition>>& Definitions() { return m_definitions; }
    // The loaded definition of that file name (compared without case).
    TrendDefinition* FindDefinition(const char* fileName);
    uint8_t& LoadedCount() { return m_loadedCount; }
    void SetCycleTime(uint32_t t) { m_cycleTime = t; }
    std::string& CurrentFileName() { return m_currentFile; }

    // The value a source gives, in the wanted item type. A register source
    // is read with every hold of this app's lock released meanwhile.
    TrendValue ReadTrendSource(const TrendDefinition& def, uint8_t wantedType, const TrendSource& source);

    // Entry i of TrendMap.cfg into out65 (zero-filled); false when i is not
    // below the entry count or the file cannot be read or created.
    bool ReadTrendMapEntry(uint16_t i, char* out65);
    // Writes the first 25 bytes of name into entry i; false when i is not
    // below the entry count or nothing was written.
    bool WriteTrendMapEntry(uint16_t i, const char* name);
    const TrendMapHeader& MapHeader() const { return m_mapHeader; }

protected:
    // Base-object form for the classes built on the trend base: the
    // subclass sets its type, version, paths and configuration.
    struct BaseObject {};
    CtrendApp(uint8_t appNo, const char* rowText, const char* options, BaseObject);

    // Paths of a subclass (definitions, data, state, configuration file).
    void SetTrendPaths(const std::string& defDir, const std::string& dataDir, const std::string& stateDir,
                       const std::string& cfgPath);
    // Reads the shared name map's header, recreating a map whose type byte
    // is not 7.
    void OpenTrendMap();
    // A second app of a one-per-device kind: no files, no sampling.
    void SetDisabled() { m_disabled = true; }

    // Register handling without taking the lock (the meter run reaches its
    // trend part's array 255 through its own array 253).
    int TrendRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int TrendRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int TrendRegisterType(uint8_t array);
    int TrendRegisterSize(uint8_t array);

    TrendConfigBody m_config{};

private:
    int ReadItemRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    const TrendItem* ItemOfArray(uint8_t array, TrendDefinition** def);
    bool EnsureTrendMap();

    bool m_disabled = false;
    std::string m_defDir;
    std::string m_dataDir;
    std::string m_stateDir;
    std::string m_cfgPath;
    uint8_t m_loadedCount = 0;
    std::string m_currentFile;
    uint32_t m_cycleTime = 0;
    std::vector<std::unique_ptr<TrendDefinition>> m_definitions;
    char m_regText[65] = {};
    uint8_t m_regByte = 0;
    DirWatch m_watch{nullptr};
    std::unique_ptr<CStringSort> m_listing;
    TrendMapHeader m_mapHeader{kTrendAppType, 2, 0, kTrendMapEntrySize, kTrendMapEntryCount};
};

// Factory of type 7.
CqxBaseApp* CreateTrendApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
