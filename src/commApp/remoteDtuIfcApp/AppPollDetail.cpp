/*
 * Turns the register tables of a remote unit's app into request blocks and picks the blocks one
 * poll cycle sends. AppPollDetail translates remote addresses to packed local ones, builds blocks
 * for the request module (GenerateBlocks) and for module instances that are present
 * (ProcessModules), and records their registers in two maps, remote to local and back. Those maps
 * serve immediate writes, event targets and the clock check. SteadyStateSelector::Select takes the
 * finished blocks, merges the frequent reads and tests trigger registers, whose values it reads
 * through the owner.
 */
#include "commApp/remoteDtuIfcApp/AppPollDetail.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "osal/osal_debug.h"

namespace {

void Emit(PollDetailOwner* owner, std::vector<std::string>* sink, const char* file, int line, const char* format,
          va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    PrintDebugString(OSAL_DBG_LOCATION, file, line);
    PrintDebugString("%s", text);
    if (sink)
        sink->emplace_back(text);
    if (owner)
        owner->OnReport(text);
}

const char* const kKindNames[] = {"read", "write", "config", "calibrate", "count"};

}  // namespace

// Gives a register value as a 32-bit integer. An unsigned 32-bit value keeps its bits, so
// 4294967295 comes back as -1, and ClockWrite casts such results back to unsigned. Unknown types
// give 0.
int32_t RegisterValueAsInt(int type, const uint8_t* b)
{
    switch (type) {
    case RegTypeBOOL:
    case RegTypeUCHAR:
        return b[0];
    case RegTypeSCHAR:
        return static_cast<int8_t>(b[0]);
    case RegTypeSINT:
        return ValueAt<int16_t>(b);
    case RegTypeUINT:
        return ValueAt<uint16_t>(b);
    case RegTypeSLONG:
    case RegTypeULONG:
        return ValueAt<int32_t>(b);
    case RegTypeFLOAT: {
        const float f = ValueAt<float>(b);
        // The range test comes before the cast because converting a value that an int32 can't hold
        // is undefined. A NaN fails both comparisons and gives 0 as well.
        return (f > -2147483648.0f && f < 2147483648.0f) ? static_cast<int32_t>(f) : 0;
    }
    case RegTypeDOUBLE: {
        const double d = ValueAt<double>(b);
        return (d > -2147483649.0 && d < 2147483648.0) ? static_cast<int32_t>(d) : 0;
    }
    case RegTypeSTRING: {
        // One byte longer than the value and zeroed, so strtol finds an end even when the string
        // fills all its bytes. Text such as "12 kg" gives 12, text without a leading number 0.
        char text[kRegValueMax + 1] = {};
        std::memcpy(text, b, kRegValueMax);
        return static_cast<int32_t>(std::strtol(text, nullptr, 10));
    }
    default:
        return 0;
    }
}

// Tests for non-zero in the value's own type instead of going through RegisterValueAsInt, which
// would turn 0.5 into 0 and miss the trigger. Signed and unsigned types share a case, since only
// zero matters. Strings and unknown types don't fire.
bool RegisterValueFires(int type, const uint8_t* b)
{
    switch (type) {
    case RegTypeBOOL:
    case RegTypeUCHAR:
    case RegTypeSCHAR:
        return b[0] != 0;
    case RegTypeSINT:
    case RegTypeUINT:
        return ValueAt<uint16_t>(b) != 0;
    case RegTypeSLONG:
    case RegTypeULONG:
        return ValueAt<uint32_t>(b) != 0;
    case RegTypeFLOAT:
        return ValueAt<float>(b) != 0.0f;
    case RegTypeDOUBLE:
        return ValueAt<double>(b) != 0.0;
    default:
        return false;
    }
}

// ---- AppPollDetail ---------------------------------------------------------------------------

AppPollDetail::AppPollDetail(PollDetailOwner* owner, uint8_t remoteSlot, uint8_t exportNumber, uint8_t appType,
                             const ModuleEntry* requestModule, const char* kindText)
    : owner_(owner), bySource_(43), byDestination_(43), remoteToLocal_(111), localToRemote_(111),
      remoteSlot_(remoteSlot), exportNumber_(exportNumber), appType_(appType), requestModule_(requestModule),
      kindText_(kindText ? kindText : "")
{
    timing_.SetEnabled(true);
}

AppPollDetail::~AppPollDetail() { FreeBlockSet(); }

void AppPollDetail::Report(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(owner_, nullptr, __FILE__, line, format, args);
    va_end(args);
}

const ModuleEntry* AppPollDetail::FindRequestModule(ModuleEntry* const* modules)
{
    if (!modules)
        return nullptr;
    for (ModuleEntry* const* m = modules; *m; ++m)
        if ((*m)->maxCount == 1 && (!(*m)->state[0] || !(*m)->requests || (*m)->requests->counts[kDtuRead] == 0))
            return *m;
    return nullptr;
}

uint32_t AppPollDetail::FindExportHandshakeArray(ModuleEntry* const* systemModules)
{
    static const char kName[] = "Config Dirty Indicator";
    for (ModuleEntry* const* m = systemModules; m && *m; ++m) {
        if (!(*m)->requests)
            continue;
        for (const RegisterEntry* list : (*m)->requests->entries)
            for (const RegisterEntry* e = list; e && e->name[0]; ++e)
                if (!std::strncmp(e->name, kName, sizeof kName - 1))
                    return e->destination.array;
    }
    return 29;
}

const char* AppPollDetail::GetRequestKindName(uint32_t kind) const
{
    return kind <= kDtuKindCount ? kKindNames[kind] : "Unknown";
}

bool AppPollDetail::TranslateAddress(const Register& destination, uint8_t virtualArray, uint32_t n,
                                     int32_t indexMultiplier, int32_t arrMultiplier, uint8_t* outArray,
                                     uint16_t* outIndex)
{
    const int64_t array = int64_t{destination.array} + int64_t{n} * arrMultiplier;
    const int64_t index = int64_t{destination.index} + int64_t{n} * indexMultiplier;
    // Beyond 7 array bits or 9 index bits the offset would land on another
    // register (or another export number) of this app.
    if (array < 0 || array >= (1 << arrayBits_) || index < 0 || index >= (1 << indexBits_)) {
        Report(__LINE__, "RDTU-%d: instance %u of %hhu.%hu spills out of the local address (%lld.%lld), skipped",
               owner_ ? owner_->Instance() : 0, n, destination.array, destination.index, static_cast<long long>(array),
               static_cast<long long>(index));
        return false;
    }
    *outArray = static_cast<uint8_t>((exportNumber_ << 4) | (virtualArray & 15));
    *outIndex = static_cast<uint16_t>((array << indexBits_) | index);
    return true;
}

std::string AppPollDetail::MakeKey(const char* name, uint32_t kind, uint32_t n) const
{
    char key[kXmlText + 40];
    std::snprintf(key, sizeof key, "%hhu-%s-%u-%u", exportNumber_, name, kind, n);
    return key;
}

void AppPollDetail::BuildRegisterDefs(const ModuleRequestSet& set, uint32_t kind, uint32_t n,
                                      std::vector<VbRegisterDef>* out)
{
    if (kind >= kDtuKindCount || !set.entries[kind])
        return;
    // The table ends at the entry with an empty name. An entry that doesn't fit is skipped by
    // itself, so a block may hold fewer definitions than its table.
    for (const RegisterEntry* e = set.entries[kind]; e->name[0]; ++e) {
        const int64_t srcArray = int64_t{e->source.array} + int64_t{n} * e->arrMultiplier;
        const int64_t srcIndex = int64_t{e->source.index} + int64_t{n} * e->indexMultiplier;
        if (srcArray < 0 || srcArray > 255 || srcIndex < 0 || srcIndex + e->count - 1 > 65535) {
            Report(__LINE__, "RDTU-%d: instance %u of %s leaves the remote address range, skipped",
                   owner_ ? owner_->Instance() : 0, n, e->name);
            continue;
        }
        VbRegisterDef d{};
        d.source = Register{remoteSlot_, static_cast<uint8_t>(srcArray), static_cast<uint16_t>(srcIndex)};
        uint8_t array = 0;
        uint16_t index = 0;
        if (!TranslateAddress(e->destination, e->virtualArray, n, e->indexMultiplier, e->arrMultiplier, &array,
                              &index))
            continue;
        // The run's last register must stay inside the 9 index bits too.
        if ((index & ((1u << indexBits_) - 1)) + e->count > (1u << indexBits_)) {
            Report(__LINE__, "RDTU-%d: %s: %u registers from local index %hu spill into the next array, skipped",
                   owner_ ? owner_->Instance() : 0, e->name, e->count, index);
            continue;
        }
        d.destination = Register{owner_ ? owner_->GetAppNumber() : uint8_t{0}, array, index};
        d.count = e->count;
        // Export 0 asks the owner for the type when there is one, other exports ask store_. Either
        // way it is the type of the local register, also for a write.
        int type = exportNumber_ == 0 && owner_ ? owner_->OwnRegisterType(array) : store_.TypeOf(array);
        if (appType_ == 0 && kind != kDtuWrite && d.source.array == kUnitCalEventArray)
            type = kDtuCalibrationRecordType;
        d.type = static_cast<uint8_t>(type);
        // The tables name the remote register as the source, so a write swaps the two once address
        // and type are settled. EnterMaps and LeaveMaps tell the sides apart again by the block's
        // kind.
        if (kind == kDtuWrite)
            std::swap(d.source, d.destination);
        out->push_back(d);
    }
}

// Enters each register of a run on its own, so a lookup also works in the middle of a run. A run
// of 3 from remote index 10 gives entries for 10, 11 and 12 in both directions. An address entered
// twice keeps the later partner.
void AppPollDetail::EnterMaps(const DtuRequestBlock& block)
{
    const bool write = block.spec.kind == kDtuWrite;
    for (const VbRegisterDef& d : block.defs) {
        const Register remote = write ? d.destination : d.source;
        const Register local = write ? d.source : d.destination;
        for (uint16_t k = 0; k < d.count; ++k) {
            const Register r{remote.app, remote.array, static_cast<uint16_t>(remote.index + k)};
            const Register l{local.app, local.array, static_cast<uint16_t>(local.index + k)};
            remoteToLocal_[r] = l;
            localToRemote_[l] = r;
        }
    }
}

void AppPollDetail::LeaveMaps(const DtuRequestBlock& block)
{
    const bool write = block.spec.kind == kDtuWrite;
    for (const VbRegisterDef& d : block.defs) {
        const Register remote = write ? d.destination : d.source;
        const Register local = write ? d.source : d.destination;
        for (uint16_t k = 0; k < d.count; ++k) {
            remoteToLocal_.erase(Register{remote.app, remote.array, static_cast<uint16_t>(remote.index + k)});
            localToRemote_.erase(Register{local.app, local.array, static_cast<uint16_t>(local.index + k)});
        }
    }
}

// Fills a block for instance n of one kind and enters its registers in the maps. On false no map
// entry was made, so the caller can simply drop the block. Having no usable definition counts as
// failure.
bool AppPollDetail::BuildRequestBlock(const ModuleRequestSet& set, uint32_t kind, uint32_t n, DtuRequestBlock* block)
{
    if (!block || kind >= kDtuKindCount || !set.entries[kind]) {
        Report(__LINE__, "Invalid pointer arguments can't continue");
        return false;
    }
    if (owner_)
        owner_->FillRequestBlock(block, kind);
    block->spec.kind = kind;
    std::vector<VbRegisterDef> defs;
    BuildRegisterDefs(set, kind, n, &defs);
    if (defs.empty())
        return false;
    if (defs.size() > kMaxDefsPerBlock) {
        Report(__LINE__, "RDTU-%d: %zu %s definitions of one block, only %u allowed",
               owner_ ? owner_->Instance() : 0, defs.size(), GetRequestKindName(kind), kMaxDefsPerBlock);
        // Cut before the maps are filled, so no register is mapped for a definition the block
        // doesn't carry.
        defs.resize(kMaxDefsPerBlock);
    }
    for (const VbRegisterDef& d : defs)
        block->Add(d);
    // Entries of one kind share the trigger of the first.
    const RegisterEntry& first = set.entries[kind][0];
    const uint8_t self = owner_ ? owner_->GetAppNumber() : 0;
    switch (first.triggerType) {
    case kTriggerInterval:
        block->spec.triggerType = kTriggerInterval;
        block->spec.triggerSeconds = first.triggerSeconds;
        break;
    case kTriggerRegisterInterval:
    case kTriggerRegister: {
        Register r = first.triggerRegister;
        // App 114 in a table stands for this app. The real number has to go in, since
        // SteadyStateSelector::Fires compares it with the owner's to find the detail that may be
        // in its handshake.
        if (r.app == 114)
            r.app = self;
        block->spec.triggerType = first.triggerType;
        block->spec.triggerRegister = r;
        break;
    }
    case kTriggerAlways:
        block->spec.triggerType = kTriggerAlways;
        break;
    // The trigger is a local register whose index packs the handshake array above the remote slot:
    // array 29 and slot 5 give 29 x 512 + 5 = 14853 with 9 index bits.
    case kTriggerConfig:
        block->spec.triggerType = kTriggerRegister;
        block->spec.triggerRegister =
            Register{self, static_cast<uint8_t>(owner_ ? owner_->ByteVirtualArray() : 9),
                     static_cast<uint16_t>(((owner_ ? owner_->ExportHandshakeArray() : 29) << indexBits_) | remoteSlot_)};
        break;
    case kTriggerCalibration:
        block->spec.triggerType = kTriggerRegister;
        block->spec.triggerRegister =
            Register{self, static_cast<uint8_t>(owner_ ? owner_->ByteVirtualArray() : 9), first.source.index};
        break;
    default:
        Report(__LINE__, "RDTU-%d.%d: unexpected trigger type %u for '%s' (%hhu.%hhu.%hu->%hhu.%hhu.%hu) %s",
               owner_ ? owner_->Instance() : 0, exportNumber_, first.triggerType, first.name, first.source.app,
               first.source.array, first.source.index, first.destination.app, first.destination.array,
               first.destination.index, GetRequestKindName(kind));
        block->Wipe();
        return false;
    }
    EnterMaps(*block);
    return true;
}

void AppPollDetail::GenerateBlocks()
{
    // Freed first, so the old blocks' map entries are gone before BuildRequestBlock enters the new
    // ones and StoreBlock finds empty slots. The module requests go too, until ProcessModules
    // builds them again.
    FreeBlockSet();
    if (!requestModule_ || !requestModule_->requests)
        return;
    static const char* const kGen[] = {"GenRead", "GenWrite", "GenConfig", "GenCalibrate"};
    static const char* const kSys[] = {"SysRead", "SysWrite", "SysConfig", "SysCalibrate"};
    for (uint32_t kind = 0; kind < kDtuKindCount; ++kind) {
        if (requestModule_->requests->counts[kind] == 0)
            continue;
        auto block = std::make_unique<DtuRequestBlock>();
        if (!BuildRequestBlock(*requestModule_->requests, kind, 0, block.get()))
            continue;
        block->SetName(appType_ == 0 ? kSys[kind] : kGen[kind]);
        StoreBlock(kind, std::move(block));
    }
}

void AppPollDetail::StoreBlock(uint32_t kind, std::unique_ptr<DtuRequestBlock> block)
{
    if (kind >= kDtuKindCount) {
        Report(__LINE__, "unknown BlockReqType value for app[%d]: %u", exportNumber_, kind);
        return;
    }
    if (blocks_[kind])
        LeaveMaps(*blocks_[kind]);
    blocks_[kind] = std::move(block);
}

void AppPollDetail::FreeBlockSet()
{
    for (auto& b : blocks_) {
        if (b)
            LeaveMaps(*b);
        b.reset();
    }
    for (auto& [key, b] : moduleRequests_)
        LeaveMaps(*b);
    moduleRequests_.clear();
    moduleDefinitionCounts_.clear();
}

// The base accepts every module under its own name. An override can refuse one or set another
// name, which then goes into the request key and the definition count.
bool AppPollDetail::ModuleAllowed(const char* name, std::string* registeredName) const
{
    *registeredName = name;
    return true;
}

bool DataTransferAppPollDetail::ModuleAllowed(const char* name, std::string* registeredName) const
{
    static const char* const kNames[] = {"FLOAT", "UINT16", "UINT32", "BYTE", "INT16", "INT32"};
    for (const char* n : kNames)
        if (!std::strcmp(name, n)) {
            *registeredName = name;
            return true;
        }
    return false;
}

// Returns the value of the register that module.state names, for instance n. The name is matched
// by its start, first among the request module's config entries, then among its read entries. With
// nothing to ask (no state name, request set, match or owner) the result is 1; a register that
// can't be addressed or read gives 0.
int32_t AppPollDetail::FindRequest(const ModuleEntry& module, uint32_t n)
{
    if (!module.state[0] || !requestModule_ || !requestModule_->requests)
        return 1;
    const size_t len = std::strlen(module.state);
    const RegisterEntry* found = nullptr;
    for (uint32_t kind : {uint32_t{kDtuConfig}, uint32_t{kDtuRead}}) {
        const RegisterEntry* e = requestModule_->requests->entries[kind];
        for (; e && e->name[0] && !found; ++e)
            if (!std::strncmp(e->name, module.state, len))
                found = e;
        if (found)
            break;
    }
    if (!found || !owner_)
        return 1;
    uint8_t array = 0;
    uint16_t index = 0;
    if (!TranslateAddress(found->destination, found->virtualArray, n, found->indexMultiplier, found->arrMultiplier,
                          &array, &index))
        return 0;
    uint8_t buf[kRegValueMax] = {};
    const int type = owner_->ReadRegister(Register{owner_->GetAppNumber(), array, index}, buf);
    return type < 0 ? 0 : RegisterValueAsInt(type, buf);
}

bool AppPollDetail::HasRequest(const ModuleEntry& module, uint32_t n)
{
    return PresentByValue(FindRequest(module, n), n);
}

bool AppPollDetail::HasModuleRequest(const char* name, uint32_t kind, uint32_t n)
{
    return moduleRequests_.count(MakeKey(name, kind, n)) != 0;
}

// Brings one request in line with what HasRequest finds: the block is built when the instance
// appears and removed when it goes, otherwise nothing changes. A block that can't be built isn't
// stored, so the next pass tries again.
void AppPollDetail::RegisterModuleRequest(const ModuleEntry& module, const std::string& name, uint32_t kind,
                                          uint32_t n)
{
    const std::string key = MakeKey(name.c_str(), kind, n);
    auto it = moduleRequests_.find(key);
    const bool present = HasRequest(module, n);
    if (present && it == moduleRequests_.end()) {
        auto block = std::make_unique<DtuRequestBlock>();
        if (!BuildRequestBlock(*module.requests, kind, n, block.get()))
            return;
        block->SetName(name.c_str());
        moduleDefinitionCounts_[name] += static_cast<uint32_t>(block->defs.size());
        moduleRequests_.emplace(key, std::move(block));
    } else if (!present && it != moduleRequests_.end()) {
        // Must come before the erase, which destroys the block whose definitions LeaveMaps reads.
        LeaveMaps(*it->second);
        uint32_t& count = moduleDefinitionCounts_[name];
        const auto n2 = static_cast<uint32_t>(it->second->defs.size());
        count = count >= n2 ? count - n2 : 0;
        moduleRequests_.erase(it);
    }
}

void AppPollDetail::ProcessModules(ModuleEntry* const* modules)
{
    if (!modules)
        return;
    for (ModuleEntry* const* m = modules; *m; ++m) {
        const ModuleEntry& module = **m;
        std::string name;
        // Single-instance modules are left out here; GenerateBlocks polls the request module. For
        // the others each call checks every instance again, so the requests follow the state
        // registers.
        if (module.maxCount <= 1 || !module.requests || !ModuleAllowed(module.name, &name))
            continue;
        for (uint32_t n = 0; n < module.maxCount; ++n)
            for (uint32_t kind = 0; kind < kDtuKindCount; ++kind)
                if (module.requests->counts[kind])
                    RegisterModuleRequest(module, name, kind, n);
    }
}

// The blocks still belong to moduleRequests_. A pointer holds only until ProcessModules removes
// that request or FreeBlockSet runs.
std::vector<DtuRequestBlock*> AppPollDetail::ModuleBlocks(uint32_t kind) const
{
    std::vector<DtuRequestBlock*> out;
    for (const auto& [key, b] : moduleRequests_)
        if (b->spec.kind == kind)
            out.push_back(b.get());
    return out;
}

uint32_t AppPollDetail::ModuleDefinitionCount(const std::string& module) const
{
    auto it = moduleDefinitionCounts_.find(module);
    return it == moduleDefinitionCounts_.end() ? 0 : it->second;
}

// Decides by the export number in the upper array bits. Arrays below 16 belong to export 0, where
// only registers mapped to remote 7.130, 9.0, 0.4 or 0.5 qualify and virtual arrays from 10 up are
// refused without a lookup. For other exports the owner must be in poll phase 3.
bool AppPollDetail::IsImmediateWrite(uint8_t array, uint16_t index)
{
    if (array < 16) {
        if ((array & 15) >= 10)
            return false;
        Register remote{};
        if (!LocalToRemote(Register{owner_ ? owner_->GetAppNumber() : uint8_t{0}, array, index}, &remote))
            return false;
        return (remote.array == 7 && remote.index == 130) || (remote.array == 9 && remote.index == 0) ||
               (remote.array == 0 && (remote.index == 4 || remote.index == 5));
    }
    return owner_ && owner_->PollPhase() == 3;
}

void AppPollDetail::EventTargets(const Register& remote, std::vector<Register>* out, std::string*)
{
    Register local{};
    if (RemoteToLocal(remote, &local))
        out->push_back(local);
}

uint8_t AppPollDetail::RestartHandshake()
{
    handshakeCountdown_ = handshakeStart_;
    return static_cast<uint8_t>(handshakeStart_);
}

// Yields 1 up to the last step and then 0, so a countdown of 3 gives 1, 1, 0 and then false. While
// the countdown is above 0, Fires treats the triggers of this export as set.
bool AppPollDetail::NextHandshakeValue(uint8_t* value)
{
    if (handshakeCountdown_ == 0)
        return false;
    *value = handshakeCountdown_ > 1 ? 1 : 0;
    --handshakeCountdown_;
    return true;
}

bool AppPollDetail::RemoteToLocal(const Register& remote, Register* local) const
{
    auto it = remoteToLocal_.find(remote);
    if (it == remoteToLocal_.end())
        return false;
    *local = it->second;
    return true;
}

bool AppPollDetail::LocalToRemote(const Register& local, Register* remote) const
{
    auto it = localToRemote_.find(local);
    if (it == localToRemote_.end())
        return false;
    *remote = it->second;
    return true;
}

// ---- The steady-state selection --------------------------------------------------------------

bool ValidRequestBlock(const DtuRequestBlock* block)
{
    // The count in spec has to agree with the list, and each run must hold 1 to kMaxDefsPerBlock
    // registers. Null fails the first test, so Select needs no check of its own for writes. It
    // leaves out a failing block without a report.
    if (!block || block->defs.empty() || block->defs.size() > kMaxDefsPerBlock ||
        block->spec.count != block->defs.size())
        return false;
    for (const VbRegisterDef& d : block->defs)
        if (d.count < 1 || d.count > kMaxDefsPerBlock)
            return false;
    return true;
}

void SteadyStateSelector::Report(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Emit(owner_, &reports_, __FILE__, line, format, args);
    va_end(args);
}

bool SteadyStateSelector::Fires(const Register& trigger, AppPollDetail* const (&details)[kMaxExports])
{
    // A detail still in its export handshake polls all its triggered
    // blocks, whatever their trigger registers hold.
    if (trigger.app == owner_->GetAppNumber()) {
        // The upper four bits of the array give the export, so a trigger in array 35 belongs to
        // details[2].
        const AppPollDetail* d = details[(trigger.array >> 4) & 15];
        if (d && d->HandshakeCountdown() > 0)
            return true;
    }
    uint8_t buf[kRegValueMax] = {};
    const int type = owner_->ReadRegister(trigger, buf);
    return type >= 0 && RegisterValueFires(type, buf);
}

// Prepares timeSync_ when the remote clock has to be set: remote 7.130 must hold 1, the remote
// clock must be non-zero, and the clocks must differ by more than kClockTolerance either way. Both
// remote values come from their local copies, so a detail that doesn't map both registers gives
// false.
bool SteadyStateSelector::ClockWrite(AppPollDetail* system)
{
    if (!system)
        return false;
    Register wanted{}, remoteClock{};
    if (!system->RemoteToLocal(Register{system->RemoteSlot(), 7, 130}, &wanted) ||
        !system->RemoteToLocal(Register{system->RemoteSlot(), 9, 0}, &remoteClock))
        return false;
    uint8_t buf[kRegValueMax] = {};
    int type = owner_->ReadRegister(wanted, buf);
    if (type < 0 || RegisterValueAsInt(type, buf) != 1)
        return false;
    // Cleared before the next read, so a shorter value can't leave bytes of the previous one
    // behind.
    std::memset(buf, 0, sizeof buf);
    type = owner_->ReadRegister(remoteClock, buf);
    if (type < 0)
        return false;
    const auto remote = static_cast<uint32_t>(RegisterValueAsInt(type, buf));
    std::memset(buf, 0, sizeof buf);
    const int localType = owner_->ReadRegister(Register{0, 9, 0}, buf);
    if (localType < 0 || remote == 0)
        return false;
    const auto local = static_cast<uint32_t>(RegisterValueAsInt(localType, buf));
    // Taken in 64 bits to keep the sign: local 100 and remote 130 give -30, not 4294967266.
    const int64_t diff = int64_t{local} - int64_t{remote};
    if (diff <= kClockTolerance && diff >= -kClockTolerance)
        return false;
    timeSync_.Wipe();
    owner_->FillRequestBlock(&timeSync_, kDtuWrite);
    timeSync_.spec.kind = kDtuWrite;
    timeSync_.SetName("TimeSync");
    VbRegisterDef d{};
    d.source = Register{0, 9, 0};
    d.destination = Register{system->RemoteSlot(), 9, 0};
    d.count = 1;
    d.type = static_cast<uint8_t>(localType);
    timeSync_.Add(d);
    return true;
}

// Fills the list in a fixed order: writes, merged reads, blocks whose trigger register fires, the
// remaining blocks, and the clock write last. Some pointers lead to readBlocks_ and timeSync_,
// which a later call rewrites, so the caller must be done with the list before then. False means
// there is nothing to send.
bool SteadyStateSelector::Select(const PollBlockLists& lists, AppPollDetail* const (&details)[kMaxExports],
                                 std::vector<DtuRequestBlock*>* out)
{
    out->clear();
    // Only these reads are merged, since a merged block carries the single trigger kTriggerAlways.
    // A read with an interval of 5 seconds keeps its own block.
    auto scheduled = [](const DtuRequestBlock* b) {
        return b->spec.kind == kDtuRead && (b->spec.triggerType == kTriggerAlways ||
                                            (b->spec.triggerType == kTriggerInterval && b->spec.triggerSeconds == 1));
    };
    const std::vector<DtuRequestBlock*>* sources[] = {&lists.reads, &lists.configs, &lists.calibrations,
                                                       &lists.modules};
    size_t total = 0;
    for (const auto* list : sources)
        for (const DtuRequestBlock* b : *list)
            if (b && scheduled(b))
                total += b->defs.size();
    combined_.clear();
    combined_.reserve(total);
    template_.Wipe();
    owner_->FillRequestBlock(&template_, kDtuRead);
    template_.spec.kind = kDtuRead;
    template_.spec.triggerType = kTriggerAlways;

    auto registerLess = [](const Register& a, const Register& b) {
        return std::tie(a.app, a.array, a.index) < std::tie(b.app, b.array, b.index);
    };
    // Grouped by trigger register, so a register shared by several blocks is read at most once per
    // call and those blocks fire together.
    std::map<Register, std::vector<DtuRequestBlock*>, decltype(registerLess)> triggered(registerLess);
    std::vector<DtuRequestBlock*> timed;
    for (const auto* list : sources)
        for (DtuRequestBlock* b : *list) {
            if (!b) {
                Report(__LINE__, "RDTU-%d: unexpected request not an vbRequest instance: %p", owner_->Instance(),
                       static_cast<void*>(b));
                continue;
            }
            if (scheduled(b)) {
                for (const VbRegisterDef& d : b->defs) {
                    if (d.count >= 1 && d.count <= kMaxDefsPerBlock)
                        combined_.push_back(d);
                    else
                        Report(__LINE__, "RDTU-%d: invalid Request count %u for src=%hhu.%hhu.%hu, dst=%hhu.%hhu.%hu with type=%hhu",
                               owner_->Instance(), d.count, d.source.app, d.source.array, d.source.index,
                               d.destination.app, d.destination.array, d.destination.index, d.type);
                }
            }
            else if (b->spec.triggerType == kTriggerRegister)
                triggered[b->spec.triggerRegister].push_back(b);
            else
                timed.push_back(b);
        }

    for (DtuRequestBlock* b : lists.writes)
        if (ValidRequestBlock(b))
            out->push_back(b);

    // Rounded up, so one definition more than a full block needs a second block. Past kReadBlocks
    // the remaining definitions are left out of this cycle.
    const auto needed = static_cast<uint32_t>((combined_.size() + kMaxDefsPerBlock - 1) / kMaxDefsPerBlock);
    if (needed > kReadBlocks)
        Report(__LINE__, "RDTU-%d: too many requests, %u, only %u allowed", owner_->Instance(), needed, kReadBlocks);
    const uint32_t blocks = needed < kReadBlocks ? needed : kReadBlocks;
    for (uint32_t i = 0; i < blocks; ++i) {
        DtuRequestBlock& r = readBlocks_[i];
        r.Wipe();
        r.defs.assign(combined_.begin() + static_cast<std::ptrdiff_t>(i * kMaxDefsPerBlock),
                      combined_.begin() + static_cast<std::ptrdiff_t>(
                                              std::min<size_t>((i + 1) * kMaxDefsPerBlock, combined_.size())));
        r.CopySpec(template_);
        char name[16];
        std::snprintf(name, sizeof name, "Read%u", i);
        r.SetName(name);
        out->push_back(&r);
    }

    for (auto& [trigger, list] : triggered)
        if (Fires(trigger, details))
            for (DtuRequestBlock* b : list)
                if (ValidRequestBlock(b))
                    out->push_back(b);

    // No time is tested here: blocks with a longer interval are handed over on each call.
    for (DtuRequestBlock* b : timed)
        if (ValidRequestBlock(b))
            out->push_back(b);

    if (ClockWrite(details[0]))
        out->push_back(&timeSync_);
    return !out->empty();
}
