// Poll details of the remote I/O app: for each mirrored remote app its
// identity on the unit, its value store, the translation between remote
// and local register addresses and the request blocks built from the
// module definition of its app type; and the selection of the blocks of a
// steady-state poll cycle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "commApp/remoteDtuIfcApp/DtuRequest.h"
#include "commApp/remoteDtuIfcApp/ProcTimingEntry.h"
#include "commApp/remoteDtuIfcApp/RegValueCache.h"
#include "commApp/remoteDtuIfcApp/xmlParser.h"

inline constexpr uint32_t kMaxExports = 16;
// Local index = remote array << 9 | remote index.
inline constexpr uint8_t kDetailIndexBits = 9;
inline constexpr uint8_t kDetailArrayBits = 7;
inline constexpr uint32_t kHandshakeStart = 4;
// The unit's System app keeps its last calibration event (the 164-byte
// record of the frame's type 41) in array 47; every unit of the family has
// it there, so a read of it travels as that type whatever local virtual
// array the definition names.
inline constexpr uint8_t kUnitCalEventArray = 47;

// What a poll detail needs of its app.
class PollDetailOwner {
public:
    virtual ~PollDetailOwner() = default;
    virtual uint8_t GetAppNumber() const = 0;
    virtual int Instance() const = 0;
    virtual int PollPhase() const = 0;
    // Local virtual array of the remote System app's byte registers.
    virtual uint32_t ByteVirtualArray() const = 0;
    virtual uint32_t ExportHandshakeArray() const = 0;
    // A block addressed to the unit (target, security code, result
    // register), no definitions.
    virtual void FillRequestBlock(DtuRequestBlock* block, uint32_t kind) = 0;
    // The app's own RegisterType (the System app's virtual arrays).
    virtual int OwnRegisterType(uint8_t array) = 0;
    // A register value into a 65-byte buffer: this app's registers through
    // itself, others through the register dispatch. The register type, or
    // -1 when there is no value.
    virtual int ReadRegister(const Register& reg, uint8_t* buf65) = 0;
    // Every report of the details also comes here.
    virtual void OnReport(const std::string& text) { (void)text; }
};

// Integer value of a register read as ReadRegister answers it (UCHAR 8
// bits, the integers as they are, floats truncated, texts as decimal).
int32_t RegisterValueAsInt(int type, const uint8_t* buf65);
// Whether a trigger register's value fires its blocks (non-zero).
bool RegisterValueFires(int type, const uint8_t* buf65);

// A further one-value request that a write needs (the calibration record
// after a calibration write), sent right after it.
struct DemandRequest {
    uint32_t kind = kDtuWrite;
    VbRegisterDef def{};
};

class BaseAppPollDetail {
public:
    virtual ~BaseAppPollDetail() = default;
    virtual bool HasRequest(const ModuleEntry& module, uint32_t n) = 0;
    virtual bool HasModuleRequest(const char* name, uint32_t kind, uint32_t n) = 0;
    virtual void StoreBlock(uint32_t kind, std::unique_ptr<DtuRequestBlock> block) = 0;
    virtual void ClearValues() = 0;
    virtual void SetModuleSpan() = 0;
    virtual void FreeBlockSet() = 0;
};

class AppPollDetail : public BaseAppPollDetail {
public:
    AppPollDetail(PollDetailOwner* owner, uint8_t remoteSlot, uint8_t exportNumber, uint8_t appType,
                  const ModuleEntry* requestModule, const char* kindText);
    ~AppPollDetail() override;
    AppPollDetail(const AppPollDetail&) = delete;
    AppPollDetail& operator=(const AppPollDetail&) = delete;

    // The first single-instance module of a list (MaxCount 1, with an empty
    // State or without read entries); null when none.
    static const ModuleEntry* FindRequestModule(ModuleEntry* const* modules);
    // The array (in the local index) of the remote System app's "Config
    // Dirty Indicator" registers, which the export handshake writes; 29
    // when the definitions name none. The local side counts: the unit's
    // own array may differ.
    static uint32_t FindExportHandshakeArray(ModuleEntry* const* systemModules);

    bool HasRequest(const ModuleEntry& module, uint32_t n) override;
    bool HasModuleRequest(const char* name, uint32_t kind, uint32_t n) override;
    void StoreBlock(uint32_t kind, std::unique_ptr<DtuRequestBlock> block) override;
    void ClearValues() override { store_.Clear(); }
    void SetModuleSpan() override { moduleSpan_ = 1; }
    void FreeBlockSet() override;

    // One module request per present instance of every multi-instance
    // module of the list; instances no longer present lose theirs.
    virtual void ProcessModules(ModuleEntry* const* modules);
    const char* GetRequestKindName(uint32_t kind) const;
    // Presence value of instance n: the State register (first entry whose
    // name begins with the module's State text, configuration entries
    // first), read at instance n's local address; 1 when none matches.
    virtual int32_t FindRequest(const ModuleEntry& module, uint32_t n);
    // Local address of a destination for instance n; false (reported) when
    // an offset leaves the 7 array bits or the 9 index bits.
    bool TranslateAddress(const Register& destination, uint8_t virtualArray, uint32_t n, int32_t indexMultiplier,
                          int32_t arrMultiplier, uint8_t* outArray, uint16_t* outIndex);
    std::string MakeKey(const char* name, uint32_t kind, uint32_t n) const;
    virtual bool IsImmediateWrite(uint8_t array, uint16_t index);
    // Requests an immediate write of a local register needs besides its own
    // (none by default).
    virtual void CollectDemandRequests(uint8_t array, uint16_t index, const void* value,
                                       std::vector<DemandRequest>* out)
    {
        (void)array, (void)index, (void)value, (void)out;
    }
    // Whether this kind still looks for its calibration groups (the poll
    // cycle asks it to, through SetModuleSpan).
    virtual bool CalibrationSetMissing() const { return false; }
    // Local registers a calibration event of the unit (its register remote)
    // is posted for: the translation, or nothing when there is none; a
    // reason for a refusal goes to *report.
    virtual void EventTargets(const Register& remote, std::vector<Register>* out, std::string* report);
    void BeginWrite() { writing_ = 1; }
    void EndWrite() { writing_ = 0; }

    // The definitions of one kind of a request set for instance n; entries
    // whose address spills are reported and left out.
    void BuildRegisterDefs(const ModuleRequestSet& set, uint32_t kind, uint32_t n, std::vector<VbRegisterDef>* out);
    // A block of those definitions with their trigger, entered into the
    // translation maps; false when there are none.
    bool BuildRequestBlock(const ModuleRequestSet& set, uint32_t kind, uint32_t n, DtuRequestBlock* block);
    // The single-instance module's block of each kind (null for kinds
    // without entries).
    void GenerateBlocks();
    DtuRequestBlock* Block(uint32_t kind) const { return kind < kDtuKindCount ? blocks_[kind].get() : nullptr; }
    // Blocks of the multi-instance modules, by kind.
    std::vector<DtuRequestBlock*> ModuleBlocks(uint32_t kind) const;
    uint32_t ModuleDefinitionCount(const std::string& module) const;

    // Export handshake: the value to write when it (re)starts, then one
    // value per cycle while it runs (1, and 0 on its last step).
    uint8_t RestartHandshake();
    bool NextHandshakeValue(uint8_t* value);
    uint32_t HandshakeCountdown() const { return handshakeCountdown_; }

    bool RemoteToLocal(const Register& remote, Register* local) const;
    bool LocalToRemote(const Register& local, Register* remote) const;

    RemoteValueStore& Store() { return store_; }
    ProcTimingEntry& Timing() { return timing_; }
    uint8_t RemoteSlot() const { return remoteSlot_; }
    uint8_t ExportNumber() const { return exportNumber_; }
    uint8_t AppType() const { return appType_; }
    uint32_t ModuleSpan() const { return moduleSpan_; }
    void SetModuleSpanValue(uint32_t span) { moduleSpan_ = span; }
    const std::string& KindText() const { return kindText_; }
    uint32_t configEnable = 0;
    uint32_t calibrationEnable = 0;

protected:
    // Multi-instance modules this kind of detail polls.
    virtual bool ModuleAllowed(const char* name, std::string* registeredName) const;
    // Presence rule: the general kind reads a count of installed instances.
    virtual bool PresentByValue(int32_t value, uint32_t n) const { return n < static_cast<uint32_t>(value); }
    void Report(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void RegisterModuleRequest(const ModuleEntry& module, const std::string& name, uint32_t kind, uint32_t n);
    void EnterMaps(const DtuRequestBlock& block);
    void LeaveMaps(const DtuRequestBlock& block);

    PollDetailOwner* owner_;
    RegisterHashMap<const RegisterEntry*> bySource_;
    RegisterHashMap<const RegisterEntry*> byDestination_;
    RegisterHashMap<Register> remoteToLocal_;
    RegisterHashMap<Register> localToRemote_;
    uint8_t remoteSlot_;
    uint8_t exportNumber_;
    uint8_t appType_;
    uint32_t moduleSpan_ = 22;
    uint8_t arrayBits_ = kDetailArrayBits;
    uint8_t indexBits_ = kDetailIndexBits;
    RemoteValueStore store_;
    const ModuleEntry* requestModule_;
    std::unique_ptr<DtuRequestBlock> blocks_[kDtuKindCount];
    std::map<std::string, std::unique_ptr<DtuRequestBlock>> moduleRequests_;
    std::map<std::string, uint32_t> moduleDefinitionCounts_;
    uint32_t handshakeStart_ = kHandshakeStart;
    uint32_t handshakeCountdown_ = kHandshakeStart;
    ProcTimingEntry timing_{100};
    uint8_t writing_ = 0;
    std::string kindText_;
};

// The data-transfer app: its typed value modules, one instance per position
// present.
class DataTransferAppPollDetail : public AppPollDetail {
public:
    using AppPollDetail::AppPollDetail;
    bool HasRequest(const ModuleEntry& module, uint32_t n) override { return FindRequest(module, n) != 0; }
    void SetModuleSpan() override { moduleSpan_ = 10; }

protected:
    bool ModuleAllowed(const char* name, std::string* registeredName) const override;
    bool PresentByValue(int32_t value, uint32_t) const override { return value != 0; }
};

// The blocks of a cycle by kind, as the app collects them.
struct PollBlockLists {
    std::vector<DtuRequestBlock*> reads;
    std::vector<DtuRequestBlock*> writes;
    std::vector<DtuRequestBlock*> configs;
    std::vector<DtuRequestBlock*> calibrations;
    std::vector<DtuRequestBlock*> modules;
};

// A block the link can carry: 1..255 definitions, each of 1..255 registers.
bool ValidRequestBlock(const DtuRequestBlock* block);

// The steady-state choice of a cycle: scheduled reads combined into at
// most 10 blocks of 255 definitions, triggered blocks whose trigger fires,
// writes, interval blocks, and a clock write when the unit's clock drifts.
class SteadyStateSelector {
public:
    static constexpr uint32_t kReadBlocks = 10;
    static constexpr int32_t kClockTolerance = 5;

    explicit SteadyStateSelector(PollDetailOwner* owner) : owner_(owner) {}
    // details: by export number (null = none). False when the output is
    // empty.
    bool Select(const PollBlockLists& lists, AppPollDetail* const (&details)[kMaxExports],
                std::vector<DtuRequestBlock*>* out);
    const std::vector<std::string>& Reports() const { return reports_; }
    DtuRequestBlock& ReadBlock(uint32_t i) { return readBlocks_[i]; }
    DtuRequestBlock& TimeSyncBlock() { return timeSync_; }

private:
    void Report(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool Fires(const Register& trigger, AppPollDetail* const (&details)[kMaxExports]);
    bool ClockWrite(AppPollDetail* system);

    PollDetailOwner* owner_;
    DtuRequestBlock readBlocks_[kReadBlocks];
    DtuRequestBlock template_;
    DtuRequestBlock timeSync_;
    std::vector<VbRegisterDef> combined_;
    std::vector<std::string> reports_;
};
