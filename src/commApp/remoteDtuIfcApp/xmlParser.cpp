/*
 * Turns XML definition files of remote app types into null-terminated lists of module request
 * tables, kept per app type. Load and Process first parse a file and its includes into def_, plain
 * structs of text and numbers; GetModules then builds the heap tables from def_. ModuleDefinitions
 * runs one loader per file in that order and owns the resulting lists until they are replaced or
 * cleared. Problems are collected as report texts, and a refused register or block is left out
 * while the rest of its module is still used. SetDirectory has to come before Process, because
 * includes are looked up in that directory.
 */
#include "commApp/remoteDtuIfcApp/xmlParser.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "osal/osal_debug.h"
#include "osal/osal_file.h"
#include "osal/osal_process.h"
#include "osal/osal_root.h"
#include "qxCommon/TextCompare.h"

namespace {

// A definition file is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxXmlBytes = 4u << 20;

// Cuts the text to size - 1 characters and always terminates it; a null text becomes an empty
// string. Long attribute values are therefore shortened without a report.
void CopyText(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text ? text : "");
}

// Decimal attribute value; missing or not a number gives 0, out of range
// the nearest 32-bit value.
int32_t Number(const pugi::xml_attribute& a)
{
    const char* t = a.value();
    if (!t || !*t)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t, &end, 10);
    // Only a text with no leading number at all is refused: "12abc" still gives 12.
    if (end == t)
        return 0;
    // strtoll stops at the limits of long long by itself, so even a text of twenty nines arrives
    // here as a large positive value and ends as 2147483647.
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Leading decimal digits of t; false when there are none. Values beyond 32
// bits saturate.
bool Digits(const char*& t, uint32_t* out)
{
    if (*t < '0' || *t > '9')
        return false;
    uint64_t v = 0;
    while (*t >= '0' && *t <= '9') {
        v = v * 10 + static_cast<uint64_t>(*t - '0');
        // Putting v back to 2^32 after each further digit keeps the next product far below the
        // 64-bit limit, however long the run of digits is, while the value still counts as too
        // large below.
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu + 1ull;
        ++t;
    }
    *out = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

// "h:m:s", "m:s" or seconds; 0 when none of them scans.
uint32_t IntervalSeconds(const char* text)
{
    uint32_t f[3] = {};
    int n = 0;
    const char* t = text;
    while (*t == ' ' || *t == '\t')
        ++t;
    // Takes up to three numbers separated by colons, and n decides their units afterwards:
    // "1:30:00" gives 5400, "2:30" gives 150 and "45" gives 45. Reading stops at the first
    // character that does not fit, so "5:" counts as 5 seconds and text after the last number is
    // ignored.
    while (n < 3 && Digits(t, &f[n])) {
        ++n;
        if (*t != ':')
            break;
        ++t;
    }
    uint64_t s = 0;
    if (n == 3)
        s = uint64_t{f[0]} * 3600 + uint64_t{f[1]} * 60 + f[2];
    else if (n == 2)
        s = uint64_t{f[0]} * 60 + f[1];
    else if (n == 1)
        s = f[0];
    // The sum is built in 64 bits because the hours alone can exceed 32 bits once multiplied by
    // 3600.
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// The comparison is exact, including case and the blank. A missing or unknown name counts as a
// read block, so the result is always a valid index into the per-kind arrays.
uint32_t KindOf(const char* name)
{
    if (!std::strcmp(name, "IO Read"))
        return kDtuRead;
    if (!std::strcmp(name, "IO Write"))
        return kDtuWrite;
    if (!std::strcmp(name, "Configuration"))
        return kDtuConfig;
    if (!std::strcmp(name, "Calibration"))
        return kDtuCalibrate;
    return kDtuRead;
}

// Like KindOf this never fails: a missing or unknown trigger name makes the block run as "Always",
// without a report.
uint32_t TriggerOf(const char* name)
{
    static const struct {
        const char* text;
        uint32_t type;
    } rows[] = {{"Interval", kTriggerInterval}, {"Register", kTriggerRegisterInterval}, {"Trigger", kTriggerRegister},
                {"Always", kTriggerAlways},     {"Config", kTriggerConfig},              {"Calibration", kTriggerCalibration}};
    for (const auto& r : rows)
        if (!std::strcmp(name, r.text))
            return r.type;
    return kTriggerAlways;
}

// An Include names a file beside the including one, nothing else.
bool PlainFileName(const char* name)
{
    // The leading dot rules out ".." as well as "."; together with the ban on both slash kinds the
    // path built from the name stays directly inside the definition directory.
    if (!name || !*name || name[0] == '.')
        return false;
    return !std::strchr(name, '/') && !std::strchr(name, '\\');
}

// One fill byte per request kind, indexed by the same k as the entries and counts of a
// ModuleRequestSet; a new kind needs a value here too.
const uint8_t kFill[kDtuKindCount] = {0xA5, 0x5A, 0x0F, 0xF0};

}  // namespace

// Reads a file in one go and succeeds only when every byte arrived. The size is checked before
// memory is reserved, so an oversized file costs nothing. After a failed or short read *out may
// already be resized and partly filled, so it counts only when the result is true.
bool ReadWholeFile(const std::string& path, std::string* out, size_t maxBytes)
{
    OSAL_FILE f = OSAL_createFile(path.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        return false;
    const int64_t size = OSAL_getFileSize(f);
    bool ok = size >= 0 && static_cast<uint64_t>(size) <= maxBytes;
    if (ok) {
        out->assign(static_cast<size_t>(size), '\0');
        uint32_t got = 0;
        // An empty file succeeds without a read call and leaves *out empty.
        ok = size == 0 || (OSAL_readFile(f, out->data(), static_cast<uint32_t>(size), &got) == 0 &&
                           got == static_cast<uint32_t>(size));
    }
    OSAL_closeFile(f);
    return ok;
}

// Holds the parsed tree from Load to Process. pugixml nodes are only handles into their document,
// so it has to outlive every node taken from it.
struct RemoteDTUxmlLoader::Doc {
    pugi::xml_document document;
};

RemoteDTUxmlLoader::RemoteDTUxmlLoader() : doc_(new Doc) {}

RemoteDTUxmlLoader::~RemoteDTUxmlLoader() { delete doc_; }

// Sends the message to the debug output and keeps it in reports_, cut to 511 characters. Reporting
// has an effect beyond the log: LoadDirectory returns false as soon as a loader holds any report,
// even if the file's modules were taken over.
void RemoteDTUxmlLoader::Report(int line, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PrintDebugString(OSAL_DBG_LOCATION, __FILE__, line);
    PrintDebugString("%s", text);
    reports_.emplace_back(text);
}

bool RemoteDTUxmlLoader::Load(const char* path)
{
    // The path is noted before anything can fail, so the definition names its file even after an
    // unsuccessful load.
    CopyText(def_.filePath, sizeof def_.filePath, path);
    std::string bytes;
    if (!path || !ReadWholeFile(path, &bytes, kMaxXmlBytes)) {
        Report(__LINE__, "Cannot read XML file %s", path ? path : "(none)");
        return false;
    }
    // load_buffer parses a copy of its own, so bytes may go out of scope when Load returns.
    const pugi::xml_parse_result r = doc_->document.load_buffer(bytes.data(), bytes.size());
    if (!r) {
        Report(__LINE__, "Parse error: %s, character pos=%d, status=%d", r.description(),
               static_cast<int>(r.offset), static_cast<int>(r.status));
        return false;
    }
    CopyText(def_.rootName, sizeof def_.rootName, doc_->document.document_element().name());
    return true;
}

// Reads the root attributes, then the content with all includes. True means at least one module
// remained; data types alone are not enough. Load must have succeeded before, otherwise there is
// no root element to read.
bool RemoteDTUxmlLoader::Process()
{
    const pugi::xml_node root = doc_->document.document_element();
    if (!root)
        return false;
    CopyText(def_.partNumber, sizeof def_.partNumber, root.attribute("PartNumber").value());
    CopyText(def_.revision, sizeof def_.revision, root.attribute("RevisionNumber").value());
    CopyText(def_.appName, sizeof def_.appName, root.attribute("AppName").value());
    // A negative AppType turns into a huge unsigned number, -1 into 4294967295, and is then
    // refused by the limit of 255 in LoadDirectory.
    def_.appType = static_cast<uint32_t>(Number(root.attribute("AppType")));
    def_.arrBits = static_cast<uint32_t>(Number(root.attribute("ArrBits")));
    def_.indexBits = static_cast<uint32_t>(Number(root.attribute("IndexBits")));
    std::vector<std::string> chain;
    ReadRootContent(root, 0, &chain);
    return !def_.modules.empty();
}

// Handles the children strictly in document order, and the order matters: ReadRegister resolves
// types against the data types seen so far, so DataTypes must stand before the modules using them.
// Unknown elements are skipped without a report. Included files come back through here with depth
// raised by one.
void RemoteDTUxmlLoader::ReadRootContent(const pugi::xml_node& root, int depth, std::vector<std::string>* chain)
{
    for (const pugi::xml_node& n : root.children()) {
        if (n.type() != pugi::node_element)
            continue;
        const char* name = n.name();
        if (!std::strcmp(name, "DataTypes")) {
            ReadDataTypes(n);
        } else if (!std::strcmp(name, "Include")) {
            ReadInclude(n, depth, chain);
        } else if (!std::strcmp(name, "Includes")) {
            // Modules gathered so far are dropped, while data types stay. Only modules read from
            // this point on can end up in the result.
            def_.modules.clear();
            if (depth + 1 > kMaxIncludeDepth) {
                Report(__LINE__, "Includes nested deeper than %d in %s", kMaxIncludeDepth, def_.filePath);
                continue;
            }
            ReadRootContent(n, depth + 1, chain);
        } else if (!std::strcmp(name, "Module")) {
            ReadModule(n);
        }
    }
}

void RemoteDTUxmlLoader::ReadDataTypes(const pugi::xml_node& node)
{
    for (const pugi::xml_node& t : node.children()) {
        if (t.type() != pugi::node_element)
            continue;
        const char* name = t.attribute("Name").value();
        const char* native = t.attribute("NativeType").value();
        const int code = RegTypeFromName(native);
        // A missing Enum attribute reads as 0 and so defines virtual array 0.
        const int32_t e = Number(t.attribute("Enum"));
        // A virtual array is the low 4 bits of a local array.
        if (e < 0 || e > 15) {
            Report(__LINE__, "Data type %s: Enum %d is no virtual array 0..15", name, static_cast<int>(e));
            continue;
        }
        // names mixes two kinds of numbers: a type's own name leads to its Enum, its native name
        // to the register type code. typeEnums holds the Enum numbers alone, so that ReadRegister
        // cannot mistake a type code for a virtual array.
        def_.names[name] = e;
        def_.typeEnums[name] = e;
        // emplace leaves an existing key untouched, so a native name that equals an already
        // defined type name does not replace that type's number.
        def_.names.emplace(native, code);
        def_.dataTypes[static_cast<uint32_t>(e)] = code;
    }
}

// Reads another definition file into the same def_. All checks and the parse come before the first
// change, so a refused, unreadable or malformed include leaves the modules and data types as they
// were.
void RemoteDTUxmlLoader::ReadInclude(const pugi::xml_node& node, int depth, std::vector<std::string>* chain)
{
    const char* name = node.attribute("Name").value();
    if (!PlainFileName(name)) {
        Report(__LINE__, "Include \"%s\" refused: not a plain file name", name);
        return;
    }
    // The chain holds the includes currently open, compared without regard to case, so a loop is
    // found even when its names are spelled differently.
    for (const std::string& c : *chain)
        if (EqualsNoCase(c, name)) {
            Report(__LINE__, "Include loop refused: \"%s\" includes itself", name);
            return;
        }
    if (depth + 1 > kMaxIncludeDepth) {
        Report(__LINE__, "Include \"%s\" refused: nested deeper than %d", name, kMaxIncludeDepth);
        return;
    }
    const std::string path = dir_ + "/" + name;
    std::string bytes;
    if (!ReadWholeFile(path, &bytes, kMaxXmlBytes)) {
        Report(__LINE__, "Cannot read included file %s", path.c_str());
        return;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size());
    if (!r) {
        Report(__LINE__, "Parse error \"%s\": %s, character pos=%d, status=%d", path.c_str(), r.description(),
               static_cast<int>(r.offset), static_cast<int>(r.status));
        return;
    }
    // From here the included file supplies the modules: those read before it are discarded, those
    // standing after it in the including file are added.
    def_.modules.clear();
    chain->push_back(name);
    ReadRootContent(doc.document_element(), depth + 1, chain);
    // Taking the name off again lets the same file be included a second time side by side; only
    // nesting inside itself is a loop.
    chain->pop_back();
}

void RemoteDTUxmlLoader::ReadModule(const pugi::xml_node& node)
{
    ModuleDef m;
    CopyText(m.name, sizeof m.name, node.attribute("Name").value());
    CopyText(m.state, sizeof m.state, node.attribute("State").value());
    const int32_t maxCount = Number(node.attribute("MaxCount"));
    // A missing, zero or negative MaxCount all become 0, which keeps a negative number from
    // turning into a huge unsigned count.
    m.maxCount = maxCount > 0 ? static_cast<uint32_t>(maxCount) : 0;
    // Instances are told apart by 9 index bits at most; more would only
    // make every poll cycle walk a count from outside.
    if (m.maxCount > kMaxModuleInstances) {
        Report(__LINE__, "Module %s: MaxCount %u above %u, cut", m.name, m.maxCount, kMaxModuleInstances);
        m.maxCount = kMaxModuleInstances;
    }
    for (const pugi::xml_node& b : node.children()) {
        if (b.type() != pugi::node_element)
            continue;
        BlockDef block;
        block.kind = KindOf(b.attribute("Name").value());
        block.triggerType = TriggerOf(b.attribute("TriggerType").value());
        // Only the first 14 characters are compared, so any Type that begins with "register write"
        // sets the flag, whatever follows.
        block.immediateWrite = std::strncmp(b.attribute("Type").value(), "register write", 14) == 0 ? 1 : 0;
        CopyText(block.triggerValue, sizeof block.triggerValue, b.attribute("TriggerVal").value());
        for (const pugi::xml_node& r : b.children()) {
            if (r.type() != pugi::node_element)
                continue;
            RegisterDef reg;
            // A refused register is left out alone; its block and the registers after it are kept.
            if (ReadRegister(r, m, &reg))
                block.registers.push_back(reg);
        }
        m.blocks.push_back(std::move(block));
    }
    def_.modules.push_back(std::move(m));
}

// Fills *out from the attributes and checks count and addresses. On false the reason has been
// reported and *out is partly filled, so the caller must discard it. Missing addresses read as 0
// and pass; a missing Count does not.
bool RemoteDTUxmlLoader::ReadRegister(const pugi::xml_node& node, const ModuleDef& module, RegisterDef* out)
{
    CopyText(out->name, sizeof out->name, node.attribute("Name").value());
    CopyText(out->type, sizeof out->type, node.attribute("Type").value());
    CopyText(out->onWriteRead, sizeof out->onWriteRead, node.attribute("OnWriteRead").value());
    out->destIndex = Number(node.attribute("DestIndex"));
    out->destArray = Number(node.attribute("DestArray"));
    out->srcIndex = Number(node.attribute("SrcIndex"));
    out->srcArray = Number(node.attribute("SrcArray"));
    out->count = Number(node.attribute("Count"));
    out->indexMultiplier = Number(node.attribute("IndexMultiplier"));
    out->arrMultiplier = Number(node.attribute("ArrMultiplier"));
    // A run of registers travels with a byte count: 0 (also a missing
    // Count) would poll nothing and more than 255 cannot be sent.
    if (out->count < 1 || out->count > static_cast<int32_t>(kMaxDefsPerBlock)) {
        Report(__LINE__, "Register %s of module %s refused: Count %d outside 1..%u", out->name, module.name,
               static_cast<int>(out->count), kMaxDefsPerBlock);
        return false;
    }
    // ConvertModule narrows arrays to 8 and indexes to 16 bits. Without this check array 256 would
    // silently become 0 and address a different register.
    if (out->srcArray < 0 || out->srcArray > 255 || out->destArray < 0 || out->destArray > 255 ||
        out->srcIndex < 0 || out->srcIndex > 65535 || out->destIndex < 0 || out->destIndex > 65535) {
        Report(__LINE__, "Register %s of module %s refused: address %d.%d -> %d.%d out of range", out->name,
               module.name, static_cast<int>(out->srcArray), static_cast<int>(out->srcIndex),
               static_cast<int>(out->destArray), static_cast<int>(out->destIndex));
        return false;
    }
    // The file's own type names come first. Otherwise a keyword's type code serves as the virtual
    // array, but only if the file defined a data type under that number. With neither,
    // virtualArray keeps its initial value.
    auto it = def_.typeEnums.find(out->type);
    if (it != def_.typeEnums.end()) {
        out->virtualArray = it->second;
    } else {
        const int alias = RegTypeFromKeyword(out->type);
        if (alias >= 0 && def_.dataTypes.count(static_cast<uint32_t>(alias)))
            out->virtualArray = alias;
    }
    return true;
}

// Translates a block's trigger text into type, seconds or register. The outputs are preset, so
// parts a trigger does not use are 0 or the null register. False means the whole block is to be
// left out.
bool RemoteDTUxmlLoader::ScanTrigger(const BlockDef& block, uint32_t* type, uint32_t* seconds, Register* reg)
{
    *type = block.triggerType;
    *seconds = 0;
    *reg = kNullRegister;
    switch (block.triggerType) {
    case kTriggerInterval:
        *seconds = IntervalSeconds(block.triggerValue);
        if (*seconds == 0) {
            Report(__LINE__,
                   "Error scanning trigger interval, found no clock value XX:XX:XX, XX:XX or non-zero seconds value "
                   "in \"%s\"",
                   block.triggerValue);
            return false;
        }
        return true;
    case kTriggerRegisterInterval:
    case kTriggerRegister:
        // The value "C" in place of a register turns the block into a configuration trigger, so
        // the resulting type can differ from the one in the definition.
        if (!std::strcmp(block.triggerValue, "C")) {
            *type = kTriggerConfig;
            return true;
        }
        if (!ParseRegister(block.triggerValue, reg)) {
            Report(__LINE__, "Error scanning register value from %s", block.triggerValue);
            return false;
        }
        return true;
    default:
        return true;
    }
}

// Builds the heap tables of one module in two passes: the first scans the triggers and counts
// registers per kind, the second fills arrays of exactly that size. Both passes must skip the same
// blocks, which is why the scan result is stored rather than repeated. The caller owns the result
// and releases it through FreeModules.
ModuleEntry* RemoteDTUxmlLoader::ConvertModule(const ModuleDef& module)
{
    struct Trigger {
        bool ok;
        uint32_t type, seconds;
        Register reg;
    };
    std::vector<Trigger> triggers(module.blocks.size());
    uint32_t counts[kDtuKindCount] = {};
    for (size_t b = 0; b < module.blocks.size(); ++b) {
        const BlockDef& block = module.blocks[b];
        Trigger& t = triggers[b];
        t.ok = false;
        if (block.kind >= kDtuKindCount) {
            Report(__LINE__, "XML Conversion Error, unknown request type: %u", block.kind);
            continue;
        }
        t.ok = ScanTrigger(block, &t.type, &t.seconds, &t.reg);
        if (t.ok)
            counts[block.kind] += static_cast<uint32_t>(block.registers.size());
    }
    auto* set = new ModuleRequestSet{};
    set->appType = def_.appType;
    for (uint32_t k = 0; k < kDtuKindCount; ++k) {
        // The extra entry is zeroed by the () and its empty name ends the list. With 5 read
        // registers, 6 entries are allocated and counts stays 5.
        set->entries[k] = new RegisterEntry[counts[k] + 1]();
        set->counts[k] = counts[k];
    }
    uint32_t used[kDtuKindCount] = {};
    for (size_t b = 0; b < module.blocks.size(); ++b) {
        const BlockDef& block = module.blocks[b];
        if (!triggers[b].ok)
            continue;
        for (const RegisterDef& r : block.registers) {
            RegisterEntry& e = set->entries[block.kind][used[block.kind]];
            // "name[n]", cut to the field like every text of a definition.
            char full[kXmlText + 16] = {};
            // The number runs through all blocks of a kind: with two read blocks of 3 and 2
            // registers, the second block starts at [3].
            std::snprintf(full, sizeof full, "%s[%u]", r.name, used[block.kind]);
            std::memcpy(e.name, full, sizeof e.name - 1);
            e.name[sizeof e.name - 1] = 0;
            ++used[block.kind];
            e.arrMultiplier = r.arrMultiplier;
            e.indexMultiplier = r.indexMultiplier;
            if (r.onWriteRead[0]) {
                const size_t n = std::strlen(r.onWriteRead) + 1;
                // A separate copy owned by the entry; WipeRequestSet releases it. Entries without
                // such a text keep the null pointer from the zeroed array.
                e.onWriteRead = new char[n];
                std::memcpy(e.onWriteRead, r.onWriteRead, n);
            }
            e.source = Register{0, static_cast<uint8_t>(r.srcArray), static_cast<uint16_t>(r.srcIndex)};
            e.destination = Register{0, static_cast<uint8_t>(r.destArray), static_cast<uint16_t>(r.destIndex)};
            e.count = static_cast<uint16_t>(r.count);
            // A type that ReadRegister could not resolve is negative here and falls back to
            // virtual array 0.
            e.virtualArray = static_cast<uint8_t>(r.virtualArray >= 0 ? r.virtualArray : 0);
            e.virtualArrayWide = e.virtualArray;
            e.triggerType = triggers[b].type;
            e.triggerSeconds = triggers[b].seconds;
            e.triggerRegister = triggers[b].reg;
            e.immediateWrite = block.immediateWrite;
            // An empty name would end the list early.
            if (!e.name[0])
                e.name[0] = '?';
        }
    }
    auto* entry = new ModuleEntry{};
    entry->requests = set;
    entry->maxCount = module.maxCount;
    // Only the low 8 bits are kept, so LoadDirectory tests the full value in the definition before
    // it relies on this one.
    entry->appType = static_cast<uint8_t>(def_.appType);
    CopyText(entry->name, sizeof entry->name, module.name);
    CopyText(entry->state, sizeof entry->state, module.state);
    return entry;
}

// Returns one entry per module in definition order, followed by a null pointer that FreeModules
// relies on, or null without modules. Each call builds a new, independent list that the caller has
// to free.
ModuleEntry** RemoteDTUxmlLoader::GetModules()
{
    if (def_.modules.empty())
        return nullptr;
    auto** list = new ModuleEntry*[def_.modules.size() + 1]();
    for (size_t i = 0; i < def_.modules.size(); ++i)
        list[i] = ConvertModule(def_.modules[i]);
    return list;
}

// The result is a copy that outlives the loader; the caller deletes it.
RemoteDataTypes* RemoteDTUxmlLoader::GetDataTypes() const
{
    auto* t = new RemoteDataTypes;
    t->types = def_.dataTypes;
    t->names = def_.names;
    return t;
}

// Releases the onWriteRead texts, then overwrites the entries, the terminating one included. The
// texts have to go first, since the fill destroys their pointers. The arrays themselves stay
// allocated for FreeModules, and their contents must not be read any more.
void RemoteDTUxmlLoader::WipeRequestSet(ModuleRequestSet* set)
{
    for (uint32_t k = 0; k < kDtuKindCount; ++k) {
        if (!set->entries[k])
            continue;
        for (uint32_t i = 0; i < set->counts[k]; ++i) {
            delete[] set->entries[k][i].onWriteRead;
            set->entries[k][i].onWriteRead = nullptr;
        }
        std::memset(static_cast<void*>(set->entries[k]), kFill[k], (set->counts[k] + 1) * sizeof(RegisterEntry));
    }
}

// Releases a list from GetModules with everything below it; null is accepted. The order is fixed:
// the entry arrays go before the set is overwritten, because that also wipes the pointers to them.
void RemoteDTUxmlLoader::FreeModules(ModuleEntry** list)
{
    if (!list)
        return;
    for (ModuleEntry** p = list; *p; ++p) {
        ModuleRequestSet* set = (*p)->requests;
        if (set) {
            WipeRequestSet(set);
            for (auto& e : set->entries)
                delete[] e;
            std::memset(static_cast<void*>(set), 0xFF, sizeof *set);
            delete set;
        }
        delete *p;
    }
    delete[] list;
}

// ---- The directory ---------------------------------------------------------------------------

ModuleDefinitions::~ModuleDefinitions() { Clear(); }

// Pointers handed out earlier by Modules or DataTypes are no longer valid after this.
void ModuleDefinitions::Clear()
{
    for (auto& [type, list] : modules_)
        RemoteDTUxmlLoader::FreeModules(list);
    modules_.clear();
    dataTypes_.clear();
    sources_.clear();
}

void ModuleDefinitions::Report(int line, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PrintDebugString(OSAL_DBG_LOCATION, __FILE__, line);
    PrintDebugString("%s", text);
    reports_.emplace_back(text);
}

// Looks beside the program, then in the installation directory, then relative to the working
// directory, and returns the first that exists or an empty string. *tried receives the full list
// of candidates, including those after the match.
std::string FindModuleDirectory(std::vector<std::string>* tried)
{
    std::vector<std::string> places;
    const std::string program = OSAL_programDirectory();
    if (!program.empty())
        places.push_back(program + "/" + kModuleXmlDir);
    places.push_back(OSAL_rootPath(kModuleXmlInstallDir));
    places.emplace_back(kModuleXmlDir);
    if (tried != nullptr)
        *tried = places;
    for (const std::string& p : places)
        if (OSAL_isDirectory(p.c_str()) == 0)
            return p;
    return std::string();
}

// Loads the definition files of a directory on top of what is already held; nothing is cleared
// first. A bad file is reported and skipped while the others still load, so false can mean partly
// loaded. A directory without matching files gives true.
bool ModuleDefinitions::LoadDirectory(const std::string& dir, int instance)
{
    if (OSAL_isDirectory(dir.c_str()) != 0) {
        Report(__LINE__, "RDTU-%d: cannot find XML directory at: %s", instance, dir.c_str());
        return false;
    }
    std::vector<std::string> names;
    WIN32_FIND_DATA fd{};
    const std::string pattern = dir + "/*";
    OSAL_DIR d = OSAL_findFirstFile(pattern.c_str(), &fd);
    if (d) {
        do {
            // Only plain files whose name starts with '2' count as definitions; everything else is
            // passed over without a report.
            if (!(fd.dwFileAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY) && fd.cFileNameA[0] == '2')
                names.emplace_back(fd.cFileNameA);
        } while (OSAL_findNextFile(d, &fd));
        OSAL_findClose(d);
    }
    // The sort fixes which file wins when two carry the same AppType, independent of the order the
    // file system lists them in.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return OSAL_fileNameCompare(a.c_str(), b.c_str()) < 0;
    });
    bool ok = true;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        RemoteDTUxmlLoader loader;
        loader.SetDirectory(dir);
        bool fileOk = true;
        if (!loader.Load(path.c_str())) {
            Report(__LINE__, "RDTU-%d: Cannot load XML document at %s", instance, path.c_str());
            fileOk = false;
        } else if (!loader.Process()) {
            Report(__LINE__, "RDTU-%d: Cannot process application XML content", instance);
            fileOk = false;
        }
        ModuleEntry** list = fileOk ? loader.GetModules() : nullptr;
        if (fileOk && (!list || !list[0])) {
            Report(__LINE__, "RDTU-%d: Could not find remote def in XML document processing: %s", instance,
                   path.c_str());
            RemoteDTUxmlLoader::FreeModules(list);
            fileOk = false;
        }
        if (fileOk && loader.Definition().appType > 255) {
            Report(__LINE__, "RDTU-%d: AppType %u of %s is no app type", instance, loader.Definition().appType,
                   path.c_str());
            RemoteDTUxmlLoader::FreeModules(list);
            fileOk = false;
        }
        // Copied only after GetModules, so that trigger errors found during conversion are
        // included. Any of them makes the overall result false, though the file may still be used.
        for (const std::string& r : loader.Reports())
            reports_.push_back(r);
        if (!loader.Reports().empty())
            ok = false;
        if (!fileOk) {
            ok = false;
            continue;
        }
        // The list is known to have a first entry here, and its type was not cut, since larger
        // values were refused above.
        const uint8_t type = list[0]->appType;
        auto old = modules_.find(type);
        // A later file replaces an earlier one of the same type. Lists obtained from Modules for
        // this type before the call are freed here and must be fetched again.
        if (old != modules_.end())
            RemoteDTUxmlLoader::FreeModules(old->second);
        modules_[type] = list;
        RemoteDataTypes* t = loader.GetDataTypes();
        dataTypes_[type] = std::move(*t);
        delete t;
        sources_[type] = path;
    }
    return ok;
}

// Gives null for an unknown type. The list stays owned by this object and must not be freed by the
// caller.
ModuleEntry** ModuleDefinitions::Modules(uint8_t appType) const
{
    auto it = modules_.find(appType);
    return it == modules_.end() ? nullptr : it->second;
}

const RemoteDataTypes* ModuleDefinitions::DataTypes(uint8_t appType) const
{
    auto it = dataTypes_.find(appType);
    return it == dataTypes_.end() ? nullptr : &it->second;
}

std::string ModuleDefinitions::SourceOf(uint8_t appType) const
{
    auto it = sources_.find(appType);
    return it == sources_.end() ? std::string() : it->second;
}
