// The Units Conversion app (type 26, version 1, at most one, directory
// "\Suconvert"): a conversion service over registers. It keeps conversion
// definitions (18 by default, one per kind of quantity); each holds up to
// 200 entries, and an entry names a register of any app, the units the
// register is read in and the units to show it in. Its registers give the
// converted values and their labels, the units table of the engine
// (cnvrtApp/Cnvrt.h) and a resident conversion request.
//
// Files in "\Suconvert", little-endian:
//   "sucnvrt.cfg"  FileHeader3 {26, 1} + CnvrtConfig (98)      = 101 bytes
//   "CVRT%02X.cvr" CvrtDefHeader (86) + entries x CvrtFileEntry (77), one
//                  per definition (definition number in upper-case hex);
//                  the defaults are CVRT00-CVRT11.cvr
// A definition file is taken when it shows type 26, version 1, the
// configuration's second identification, at most 200 entries and the
// bytes of all of them; else it is made anew without entries.
//
// Register index of arrays 0-8: definition x 256 + entry. An entry whose
// register is one of this app's arrays 0, 1 or 7, and any entry evaluated
// while another is being evaluated on the same thread (a chain through
// other apps back to this one), reads as nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cnvrtApp/Cnvrt.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/RegisterTypes.h"

inline constexpr uint8_t kCnvrtAppType = 26;
inline constexpr uint16_t kCnvrtAppVersion = 1;
inline constexpr const char* kCnvrtAppDir = "\\Suconvert";
inline constexpr const char* kCnvrtCfgFile = "sucnvrt.cfg";
inline constexpr uint16_t kCnvrtDefaultDefinitions = 18;
inline constexpr uint16_t kCnvrtMaxDefinitions = 254;
inline constexpr uint16_t kCnvrtMaxEntries = 200;
// Spec word meaning "the register's own units".
inline constexpr uint32_t kCnvrtOwnUnits = 255;

#pragma pack(push, 1)
struct CnvrtConfig {
    uint8_t type;  // 26
    uint16_t version;  // 1
    UnitTableIdent ident;
    UnitTableIdent ident2;
    uint16_t groups;
    uint16_t elements;
    char name[32];
    char text[32];
    uint8_t zero83;
    uint32_t tableTime;  // last write of "\Unit_tab.ini"
    uint32_t cfgTime;    // last write of "sucnvrt.cfg"
    uint32_t zero92;
    uint16_t definitions;
};
// What array 233 shows behind the record.
struct CnvrtWorkArea {
    uint8_t reserved[4];
    uint32_t words[3];  // u16 values in 4-byte cells (array 248)
    CnvrtRequest request;  // the resident request (arrays 239-246)
};
struct CvrtDefHeader {
    uint8_t type;
    uint16_t version;
    UnitTableIdent ident;
    UnitTableIdent ident2;
    char name[65];
    uint8_t enable;
    uint16_t number;
    uint8_t kind;
    uint16_t count;
};
// Unit spec words: group << 24 | unit << 16 | modifier word; 255 the
// register's own units; 0 none.
struct CvrtEntry {
    Register reg;
    uint32_t fromSpec;
    uint32_t toSpec;
};
struct CvrtFileEntry {
    CvrtEntry entry;
    char name[65];
};
#pragma pack(pop)
static_assert(sizeof(CnvrtConfig) == 98);
static_assert(sizeof(CnvrtWorkArea) == 160);
static_assert(sizeof(CnvrtConfig) + sizeof(CnvrtWorkArea) == 258);
static_assert(sizeof(CvrtDefHeader) == 86);
static_assert(sizeof(CvrtEntry) == 12);
static_assert(sizeof(CvrtFileEntry) == 77);

// Kind, entry count and name of the default definitions.
struct CvrtDefault {
    uint8_t kind;
    uint8_t entries;
    const char* name;
};
extern const CvrtDefault kCvrtDefaults[kCnvrtDefaultDefinitions];

class CCnvrtApp : public CqxApp {
public:
    CCnvrtApp(uint8_t slot, char* rowText65, char* options65);
    ~CCnvrtApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;
    // Reads "sucnvrt.cfg" into the record: true when taken.
    virtual bool ReadConfig();

    uint16_t GetDefinitionCount();
    CnvrtConfig GetConfig();

private:
    struct Definition {
        CvrtDefHeader head{};
        std::vector<CvrtEntry> entries;
    };
    std::string DefPath(uint32_t n) const;
    std::string CfgPath() const;
    CvrtDefHeader NewHeader(uint16_t n, uint8_t kind, const char* name) const;
    // Writes the definition's file (header and count entries; entries kept
    // from the old file when keep) and reads its entries back: false when
    // the file cannot be written.
    bool WriteDefinition(Definition& d, bool keep);
    std::unique_ptr<Definition> ReadDefinition(uint16_t n);
    std::unique_ptr<Definition> MakeDefinition(uint16_t n, uint8_t kind, const char* name, uint16_t count);
    bool SetDefinitionCount(uint32_t n);
    bool SetEntryCount(uint16_t def, uint32_t n);
    bool SetKind(uint16_t def, uint8_t kind);
    bool WriteEntryWord(uint16_t def, uint16_t entry, uint32_t word, uint32_t value);
    bool ReadEntryName(uint16_t def, uint16_t entry, char* out65);
    bool WriteEntryName(uint16_t def, uint16_t entry, const char* text);
    bool WriteDefinitionName(uint16_t def, const char* text);
    // Copy of an entry: false outside the definitions.
    bool GetEntry(uint16_t index, CvrtEntry* out);
    struct Units {
        uint8_t group = 0;
        uint8_t unit = 0;
        uint16_t mods = 0;
    };
    // The units an entry's source (or target) spec names; false when the
    // entry has not both specs or the register has no unit record.
    bool EntryUnits(const CvrtEntry& e, bool target, Units* out);
    int EntryValue(const CvrtEntry& e, void* out, const RegAccess& access);
    int EntryLabel(const CvrtEntry& e, bool target, void* out, const RegAccess& access);
    bool AcceptableSpec(uint32_t spec) const;
    bool AcceptableEntryRegister(const Register& reg) const;

    CnvrtConfig m_cfg{};
    CnvrtWorkArea m_work{};
    std::vector<std::unique_ptr<Definition>> m_defs;
};

