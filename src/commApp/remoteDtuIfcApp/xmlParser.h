// Module definition files of the remote I/O app: one XML file per remote app
// type says which registers of that app to poll, how (read, write,
// configuration, calibration), when (trigger) and where their values go
// locally (virtual array and index).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "commApp/remoteDtuIfcApp/DtuRequest.h"

namespace pugi {
class xml_node;
}

inline constexpr size_t kXmlText = 100;   // texts keep at most 99 characters
inline constexpr size_t kXmlLongText = 200;
// Includes nest at most this deep (a file including itself ends here).
inline constexpr int kMaxIncludeDepth = 8;
// Most instances of one module.
inline constexpr uint32_t kMaxModuleInstances = 512;
// The directory of the shipped files.
inline constexpr const char* kModuleXmlDir = "moduleXML";
// The program tree under the root where the shipped files are installed.
inline constexpr const char* kModuleXmlInstallDir = "/opt/Quorralix/moduleXML";

// Where the module definitions are, wherever the program was started from:
// "moduleXML" beside the program file, else the installed tree under the
// root, else "moduleXML" of the working directory; the first of them that
// is a directory. "" when none is; tried (optional) gets every place looked
// at, in that order.
std::string FindModuleDirectory(std::vector<std::string>* tried = nullptr);

struct RegisterDef {
    char name[kXmlText] = {};
    char type[kXmlText] = {};
    char onWriteRead[kXmlLongText] = {};
    int32_t destIndex = 0;
    int32_t destArray = 0;
    int32_t srcIndex = 0;
    int32_t srcArray = 0;
    int32_t count = 0;
    int32_t indexMultiplier = 0;
    int32_t arrMultiplier = 0;
    int32_t virtualArray = -1;
};

struct BlockDef {
    std::vector<RegisterDef> registers;
    uint32_t kind = kDtuRead;
    uint32_t immediateWrite = 0;
    uint32_t triggerType = kTriggerAlways;
    char triggerValue[kXmlText] = {};
};

struct ModuleDef {
    std::vector<BlockDef> blocks;
    char name[kXmlText] = {};
    char state[kXmlText] = {};
    uint32_t maxCount = 0;
};

struct RemoteAppDef {
    std::unordered_map<uint32_t, int> dataTypes;    // virtual array -> register type
    std::unordered_map<std::string, int> names;     // data type name -> virtual array, type name -> code
    std::unordered_map<std::string, int> typeEnums; // data type name -> virtual array
    std::vector<ModuleDef> modules;
    char rootName[kXmlText] = {};
    char partNumber[kXmlText] = {};
    char revision[kXmlText] = {};
    char appName[kXmlText] = {};
    char filePath[kXmlText] = {};
    uint32_t appType = 0;
    uint32_t arrBits = 0;
    uint32_t indexBits = 0;
};

// Runtime form handed to the poll details.
struct RegisterEntry {
    char name[kXmlText];   // "name[n]", n its number within its kind; "" ends a list
    int32_t arrMultiplier;
    int32_t indexMultiplier;
    char* onWriteRead;     // a copy, null when empty
    Register source;       // {0, SrcArray, SrcIndex}
    Register destination;  // {0, DestArray, DestIndex}
    uint16_t count;
    uint8_t virtualArray;
    uint32_t triggerType;
    uint32_t virtualArrayWide;
    uint32_t triggerSeconds;    // INTERVAL
    Register triggerRegister;   // REGISTER-INTERVAL and TRIGGER
    uint32_t immediateWrite;
};

struct ModuleRequestSet {
    RegisterEntry* entries[kDtuKindCount];  // each ended by an entry with an empty name
    uint32_t appType;
    uint32_t counts[kDtuKindCount];
};

struct ModuleEntry {
    ModuleRequestSet* requests;
    uint32_t maxCount;
    uint8_t appType;
    char name[kXmlText];
    char state[kXmlText];
};

// Data types of one app type: virtual array -> register type, and names.
struct RemoteDataTypes {
    std::unordered_map<uint32_t, int> types;
    std::unordered_map<std::string, int> names;
};

class RemoteDTUxmlLoader {
public:
    RemoteDTUxmlLoader();
    virtual ~RemoteDTUxmlLoader();
    RemoteDTUxmlLoader(const RemoteDTUxmlLoader&) = delete;
    RemoteDTUxmlLoader& operator=(const RemoteDTUxmlLoader&) = delete;

    // Where Include names are looked up.
    void SetDirectory(const std::string& dir) { dir_ = dir; }
    bool Load(const char* path);
    bool Process();
    // Null-terminated list of new modules (FreeModules releases it); null
    // when there is no module.
    ModuleEntry** GetModules();
    RemoteDataTypes* GetDataTypes() const;

    const RemoteAppDef& Definition() const { return def_; }
    // Every problem reported while loading, processing and converting.
    const std::vector<std::string>& Reports() const { return reports_; }

    // Overwrites the entry arrays with fill bytes and frees the list.
    static void FreeModules(ModuleEntry** list);
    // The fill of FreeModules, alone.
    static void WipeRequestSet(ModuleRequestSet* set);

private:
    struct Doc;
    void Report(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void ReadRootContent(const pugi::xml_node& root, int depth, std::vector<std::string>* chain);
    void ReadDataTypes(const pugi::xml_node& node);
    void ReadInclude(const pugi::xml_node& node, int depth, std::vector<std::string>* chain);
    void ReadModule(const pugi::xml_node& node);
    bool ReadRegister(const pugi::xml_node& node, const ModuleDef& module, RegisterDef* out);
    // Trigger of a block: false (reported) when its value does not scan.
    bool ScanTrigger(const BlockDef& block, uint32_t* type, uint32_t* seconds, Register* reg);
    ModuleEntry* ConvertModule(const ModuleDef& module);

    Doc* doc_;
    RemoteAppDef def_;
    std::string dir_ = kModuleXmlDir;
    std::vector<std::string> reports_;
};

// Reads a file of outside bytes whole (at most maxBytes); false when it
// cannot be read or is larger.
bool ReadWholeFile(const std::string& path, std::string* out, size_t maxBytes);

// The module definitions of all files of a directory, by app type.
class ModuleDefinitions {
public:
    ModuleDefinitions() = default;
    ~ModuleDefinitions();
    ModuleDefinitions(const ModuleDefinitions&) = delete;
    ModuleDefinitions& operator=(const ModuleDefinitions&) = delete;

    // Loads every file of dir whose name begins with '2', in ascending order
    // of names compared without regard to case; a later file for an app
    // type replaces an earlier one. instance prefixes the reports
    // ("RDTU-%d: "). False when the directory is missing or a file failed.
    bool LoadDirectory(const std::string& dir, int instance);
    // Null-terminated module list of an app type; null when none.
    ModuleEntry** Modules(uint8_t appType) const;
    const RemoteDataTypes* DataTypes(uint8_t appType) const;
    // File each app type was taken from.
    std::string SourceOf(uint8_t appType) const;
    void Clear();
    const std::vector<std::string>& Reports() const { return reports_; }

private:
    void Report(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::map<uint8_t, ModuleEntry**> modules_;
    std::map<uint8_t, RemoteDataTypes> dataTypes_;
    std::map<uint8_t, std::string> sources_;
    std::vector<std::string> reports_;
};
