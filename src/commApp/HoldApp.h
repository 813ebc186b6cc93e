// Holding registers: up to 50 user-defined arrays of typed values that
// hosts and other apps read and write by register address, optionally saved
// to files and optionally linked element by element to registers of other
// apps. CholdApp is the Holding Registers app (type 10) and the base of
// every communication app.
//
// Files in the app directory:
//   "\Holding.cfg"   FileHeader3 {app type, version} + HoldSettings (76 bytes)
//   "\Hold%02X.hr"   one per array: HoldArrayHead (72 bytes), the element
//                    records (value, 65-byte name), then for an array with
//                    elements a FileHeader7 {10, 3, 7 (+ 4 x count when
//                    linked)} and, when linked, the element references.
//
// Changes reach storage at most 60 s later (at once at stop), written from
// snapshots with the app lock released. Linked reads and write-throughs
// also release the caller's holds on the app lock around the access to the
// other app, so apps linked to each other cannot deadlock; a chain of links
// that comes back to itself is followed at most kHoldLinkDepth deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/RegisterTypes.h"

// The kinds of holding arrays.
struct HoldArrayKindRow {
    uint8_t size;  // bytes of one value
    uint8_t type;  // register type code
    char name[65];
};
constexpr uint8_t kHoldKinds = 11;
constexpr uint8_t kHoldKindString = 6;
constexpr uint8_t kHoldKindRegister = 7;
extern const HoldArrayKindRow HoldArrayKind[kHoldKinds];

constexpr uint8_t kHoldMaxArrays = 50;
constexpr uint16_t kHoldMaxElements = 2000;
constexpr uint32_t kHoldNameSize = 65;
// Nested linked accesses followed by one thread before the stored value
// is answered instead (a link chain that loops).
constexpr int kHoldLinkDepth = 8;
// Delay of the save that a change asks for.
constexpr uint32_t kHoldSaveDelayMs = 60000;

// Array flags.
constexpr uint8_t kHoldSaved = 1;          // values are saved
constexpr uint8_t kHoldLinked = 2;         // every element carries a register reference
constexpr uint8_t kHoldWriteOnChange = 4;  // write through only a changed value
constexpr uint8_t kHoldReadOnly = 8;       // element writes are refused

// Register arrays of the holding map.
constexpr uint8_t kHoldRefArrays = 50;     // 50 + a: element references
constexpr uint8_t kHoldNameArrays = 100;   // 100 + a: element names
constexpr uint8_t kHoldExistsArray = 251;
constexpr uint8_t kHoldArrayNameArray = 252;
constexpr uint8_t kHoldKindArray = 253;
constexpr uint8_t kHoldFlagsArray = 254;
constexpr uint8_t kHoldCountArray = 255;   // 255.a count, 255.255 number of arrays

#pragma pack(push, 1)
// The body of "\Holding.cfg".
struct HoldSettings {
    char name[32];
    char text[33];
    uint8_t arrayCount;  // 0..50
    uint8_t constant10;  // 10
    uint8_t constant2;   // 2
    uint8_t reserved[8];
};
// The start of an array file.
struct HoldArrayHead {
    FileHeader3 header;  // owning app's type and version
    char name[65];
    uint8_t kind;
    uint8_t flags;
    uint16_t count;
};
#pragma pack(pop)
static_assert(sizeof(HoldSettings) == 76);
static_assert(sizeof(HoldArrayHead) == 72);

class CholdApp : public CqxApp {
public:
    // The standalone Holding Registers app (type 10, version 2).
    CholdApp(uint8_t slot, char* rowText65, char* options65);
    ~CholdApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterRun(uint8_t array, uint16_t first, uint16_t count, int* type, uint32_t* size, void* out,
                    uint32_t capacity) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;
    void Stop() override;
    // Element write: stored; saved arrays marked changed; linked arrays
    // write through. value holds the kind's size of bytes. The bytes taken,
    // or the write-through's result; 0 when refused.
    virtual int SetElement(uint8_t array, uint16_t index, const void* value);

    // Reads "\Holding.cfg" (with readSettings) and every array file.
    void LoadHoldingRegisters(bool readSettings);
    uint8_t GetHoldingArrayCount();

protected:
    // For the apps built on the holding part: nothing is loaded; the
    // derived constructor sets its type and calls LoadHoldingRegisters.
    struct HoldBaseOnly {};
    CholdApp(uint8_t slot, const char* rowText, const char* options, HoldBaseOnly, AppRole role = AppRole::Table);

    // Holding map of the standalone app (array numbers as there).
    int HoldRegisterType(uint8_t array);
    int HoldRegisterSize(uint8_t array);
    // True when some settings or array change was not saved yet.
    bool HoldChangesPending();
    // App directory + file ("" without a directory).
    std::string HoldPath(const char* file) const;

    // The most arrays the app shows (a communication app's map has room
    // for fewer): a stored count above it is cut when loaded. Set before
    // LoadHoldingRegisters.
    uint8_t m_arrayLimit = kHoldMaxArrays;

private:
    struct HoldArray {
        char name[65] = {};
        uint8_t kind = 0;
        uint8_t flags = 0;
        uint16_t count = 0;
        std::vector<uint8_t> values;  // count x kind size
        std::vector<char> names;      // count x 65
        std::vector<Register> refs;   // count when linked
        bool changed = false;
    };
    static uint32_t KindSize(uint8_t kind);
    static bool IsLinkedArray(const HoldArray& a);
    void ResetArray(HoldArray& a, const char* name);
    void Reshape(HoldArray& a, uint8_t kind, uint16_t count);
    // Marks an array (-1: the settings) changed and asks for the save.
    void MarkChanged(int array);
    void ScheduleSave();
    void SetArrayCount(uint32_t n);
    bool ReadHoldingCfg();
    void ReadArray(uint8_t a);
    void CreateDefaultArrays();
    bool WriteArrayFile(uint8_t a, const HoldArray& snapshot);
    int GetElement(uint8_t a, uint16_t i, void* out, const RegAccess& access);

    HoldSettings m_hold{};
    std::vector<HoldArray> m_arrays;  // kHoldMaxArrays entries; the first arrayCount are in use
    bool m_settingsChanged = false;
    uint32_t m_savePending = 0;   // ms stamp of the pending save, 0 none
    bool m_corrupt = false;
    uint8_t m_savedCount = 0;     // arrays in storage after the last save
};
