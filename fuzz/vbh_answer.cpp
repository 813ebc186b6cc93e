// The Vb-Frame host's handling of a unit's answers: a request (read or
// write, of several types and destinations, or what a pointer register
// yields) is made through the protocol's own path (wake-up, control and
// entry blocks, header, acknowledgement, records, values stored, status
// written), and the fuzzer's bytes are what the unit says back.
//
// First byte: bits 0-3 the request, bits 4-5 the retries, bit 6 the
// wake-up repetitions. The rest: the line.
//
// Checks: at most retries + 1 attempts; the status is one a request may
// have; no Pointer register ever takes a unit's bytes.
#include "mb_device.h"

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"

namespace {

using namespace mbfuzz;

constexpr uint8_t kReqApp = 6;
constexpr uint8_t kReqType = 19;
constexpr uint8_t kPointerArray = 20;
constexpr uint8_t kAddressArray = 21;
// Request statuses go into the holding app's byte array, the same array that records 7 and 9 name
// as their destination.
constexpr uint8_t kStatus = kBytes;
constexpr uint32_t kNow = 1000000;

// Register 20.0 (Pointer) yields requests; 20.1 takes writes and counts
// them; 21.x (REGISTER) keeps addresses.
class RequestApp : public CqxApp {
public:
    RequestApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kReqType; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array == kPointerArray)
            return RegTypePointer;
        if (array == kAddressArray)
            return RegTypeREGISTER;
        return CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        // Element 20.0 is as wide as a whole VbRequestSpec, while the other elements of array 20
        // are 4 bytes, the width RegisterSet reports as taken.
        if (array == kPointerArray)
            return index == 0 ? static_cast<int>(sizeof(VbRequestSpec)) : 4;
        return array == kAddressArray ? 4 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == kAddressArray && index < 4)
            return RegPut(out, access, &addresses[index], 4);
        if (array != kPointerArray)
            return CqxApp::RegisterGet(array, index, out, access);
        // The specs are filled by MakeRequests after the app has been created, so an earlier read
        // gets 0 bytes here instead of a modulo by zero.
        if (index != 0 || specs.empty())
            return 0;
        // Successive reads walk the list and wrap: with three specs, reads 0, 1 and 2 give a, b
        // and stale, and read 3 gives a again.
        const VbRequestSpec s = specs[next % specs.size()];
        ++next;
        return RegPutValue(out, access, s);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // The write is reported as taken and stores nothing, so the counter is what shows that it
        // happened.
        if (array == kPointerArray) {
            ++pointerWrites;
            return 4;
        }
        if (array == kAddressArray && index < 4) {
            std::memcpy(&addresses[index], in, 4);
            return 4;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}

    // Static, because the app is built by the class factory while MakeRequests and the fuzz entry
    // point fill and reset this state without holding the instance.
    static inline std::vector<VbRequestSpec> specs;
    static inline size_t next = 0;
    static inline uint32_t pointerWrites = 0;
    static inline Register addresses[4] = {};
};

// The remote register is the source in a read and the destination in a write, so callers swap the
// first two arguments.
vbRecord Entry(Register source, Register destination, uint16_t count, uint8_t type)
{
    return vbRecord{source, destination, count, type};
}

// The status argument is an element index in the status array. It has to stay below kElements, or
// the element is neither preset before a run nor checked after it. The entry count in the header
// comes from the list, so a record made with no entries says 0.
VbRequestRecord Record(uint8_t kind, std::vector<vbRecord> entries, uint16_t status, uint8_t flags = 0)
{
    VbRequestRecord r;
    r.valid = true;
    r.name = kVbInheritName;
    VbRequestHeader& h = r.request.head;
    h.kind = kVbFileKind;
    h.version = kVbFileVersion;
    std::memcpy(h.target, "QX-TEST001", 10);
    std::memcpy(h.code, "2222", 4);
    h.blockKind = kind;
    h.count = static_cast<uint8_t>(entries.size());
    h.flags = flags;
    h.trigger = kVbEveryCycle;
    h.status = Reg(kHold, kStatus, status);
    r.request.entries = std::move(entries);
    return r;
}

class DrivenHost : public CvbhProtocol {
public:
    explicit DrivenHost(CcommApp* owner) : CvbhProtocol(owner, NoFiles{}) {}
    void Attach(const std::shared_ptr<FuzzLine>& line)
    {
        m_line = line;
        SetPort(line);
    }
    // The record is taken by value, so what a run does to it stays in this copy and the stored
    // record is unchanged for the next input.
    void RunOne(VbRequestRecord record, uint8_t retries, uint8_t wakeups)
    {
        {
            std::lock_guard<std::mutex> g(m_cfgLock);
            m_cfg.retries = retries;
            m_cfg.wakeups = wakeups;
            m_cfg.continuous = 1;
        }
        // The counter is cleared first because the check below compares its absolute value with
        // the limit for this one run.
        m_engine.Counters().attempts.store(0);
        record.state = RequestState{};
        RunRecord(record, kNow);
        // A pointer register may chain: every request has its own attempts.
        const uint32_t requests = record.request.head.blockKind == kVbFromPointer ? kChainLimit : 1;
        // With 2 retries a direct request may make 3 attempts; one that comes from a pointer
        // register may make 3 times kChainLimit.
        Expect(m_engine.Counters().attempts.load() <= (static_cast<uint32_t>(retries) + 1) * requests,
               "more attempts than retries");
    }

private:
    std::shared_ptr<FuzzLine> m_line;
};

// Built once at initialisation and reused by each input. Every area is kept as its handle with the
// original bytes, so its content can be written back later.
struct Rig {
    std::shared_ptr<FuzzLine> line;
    DrivenHost* host = nullptr;
    std::vector<VbRequestRecord> records;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> areas;
};
Rig g_rig;

// Stores the entries as raw vbRecord bytes and returns the area's handle, which a VbRequestSpec
// carries in place of the list itself.
uint32_t NewArea(const std::vector<vbRecord>& entries)
{
    const auto* p = reinterpret_cast<const uint8_t*>(entries.data());
    std::vector<uint8_t> bytes(p, p + entries.size() * sizeof(vbRecord));
    const uint32_t h = MbhAreaCreate(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Expect(h != 0, "no area");
    g_rig.areas.emplace_back(h, bytes);
    return h;
}

void MakeRequests()
{
    const Register remote = Reg(1, 2, 3);
    const Register pointer = Reg(kReqApp, kPointerArray, 1);
    auto& r = g_rig.records;
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kFloats, 0), 4, RegTypeFLOAT)}, 0));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kInt16s, 0), 3, RegTypeSINT),
                                 Entry(remote, Reg(kHold, kUint32s, 0), 2, RegTypeULONG)}, 1));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kStrings, 0), 2, RegTypeSTRING)}, 2));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kDoubles, 0), 2, RegTypeDOUBLE)}, 3));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kReqApp, kAddressArray, 0), 2, RegTypeREGISTER)}, 4));
    // This record and the next aim a unit's answer at 20.1, once typed as a register and once as a
    // ULONG; the write counter must stay 0 for both.
    r.push_back(Record(kVbRead, {Entry(remote, pointer, 1, RegTypeREGISTER)}, 5));
    r.push_back(Record(kVbRead, {Entry(remote, pointer, 1, RegTypeULONG)}, 6));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kBytes, 0), 2, RegTypePointer)}, 7));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kFloats, 0), 0, RegTypeFLOAT)}, 8));
    r.push_back(Record(kVbRead, {Entry(remote, Reg(kHold, kBytes, 0), 3, RegTypeAISTRUCT)}, 9));
    r.push_back(Record(kVbWrite, {Entry(Reg(kHold, kInt32s, 0), remote, 3, RegTypeSLONG)}, 0));
    r.push_back(Record(kVbWrite, {Entry(Reg(kHold, kStrings, 0), remote, 2, RegTypeSTRING),
                                  Entry(Reg(kHold, kDoubles, 0), remote, 2, RegTypeDOUBLE)}, 1));
    r.push_back(Record(kVbNothing, {}, 2));
    r.push_back(Record(9, {Entry(remote, Reg(kHold, kFloats, 0), 1, RegTypeFLOAT)}, 3));
    VbRequestRecord fromPointer = Record(kVbFromPointer, {}, 4);
    const Register yields = Reg(kReqApp, kPointerArray, 0);
    // The header's value field carries the address of the register to read, here 20.0, as its 4
    // raw bytes.
    std::memcpy(fromPointer.request.head.value, &yields, 4);
    r.push_back(fromPointer);

    VbRequestSpec a{};
    a.request = Record(kVbRead, {}, 5, kVbChain).request.head;
    // Record was given no entries and left the count at 0; the single entry is in the area, so the
    // count is set by hand.
    a.request.count = 1;
    a.entries = NewArea({Entry(remote, Reg(kHold, kUint16s, 0), 2, RegTypeUINT)});
    VbRequestSpec b{};
    b.request = Record(kVbWrite, {}, 6, kVbChain).request.head;
    b.request.count = 1;
    b.entries = NewArea({Entry(Reg(kHold, kUint16s, 0), remote, 2, RegTypeUINT)});
    VbRequestSpec stale{};
    stale.request = Record(kVbRead, {}, 7).request.head;
    stale.request.count = 1;
    // This handle does not come from NewArea, so the request names one entry with no list made for
    // it here.
    stale.entries = 0x7FFFFFF0u;
    RequestApp::specs = {a, b, stale};
}

bool StatusAllowed(int32_t s)
{
    // The range test relies on the failure codes from vbNOCONNECT to vbTIMEOUT being consecutive.
    return s == -1 || s == vbSUCCESS || (s >= vbNOCONNECT && s <= vbTIMEOUT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartDevice({{kReqType, "Dir = \\Req"}}, [] {
        RegisterAppClass(kReqType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new RequestApp(slot, row, options);
        });
    });
    // Confirms that the slot holds a RequestApp, since the pointer and address registers of the
    // requests depend on its overrides.
    Expect(dynamic_cast<RequestApp*>(GetApp(kReqApp)) != nullptr, "no request app");
    CcommApp* app = Comm();
    {
        AppLockHold lock(app);
        CommSettings& s = app->Settings();
        s.protocol = ProtocolVbHost;
        s.timeoutMs = 1000;
    }
    MakeRequests();
    g_rig.line = std::make_shared<FuzzLine>(false);
    g_rig.host = new DrivenHost(app);
    g_rig.host->Attach(g_rig.line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    ResetHolding();
    // The entry lists go back under their existing handles, which the specs still hold, so changes
    // made during an earlier input do not carry over.
    for (const auto& a : g_rig.areas)
        MbhAreaWrite(a.first, a.second);
    RequestApp::next = 0;
    RequestApp::pointerWrites = 0;
    // 0x7F marks an element that no request has written; the final check accepts it beside the
    // real statuses.
    for (uint16_t i = 0; i < kElements; ++i)
        AppRegisterSetU8(kHold, kStatus, i, 0x7F);
    const uint8_t c = data[0];
    // There are 15 records, so selector 15 wraps round to record 0.
    const VbRequestRecord& record = g_rig.records[(c & 0x0F) % g_rig.records.size()];
    // An input of one byte leaves the line empty, which is a unit that says nothing; bytes beyond
    // kLineMax are dropped.
    g_rig.line->Feed(data + 1, std::min(size - 1, kLineMax));
    // For example, 0x65 runs record 5 with 2 retries and the wake-up value 1; bit 7 is ignored.
    g_rig.host->RunOne(record, static_cast<uint8_t>((c >> 4) & 3), static_cast<uint8_t>((c >> 6) & 1));
    // All the elements are checked, not just the one the request names, so a bad value stored at a
    // wrong index is caught too.
    for (uint16_t i = 0; i < kElements; ++i) {
        const int32_t s = GetRegU8(kHold, kStatus, i);
        Expect(s == 0x7F || StatusAllowed(s), "status");
    }
    Expect(RequestApp::pointerWrites == 0, "a Pointer register took a unit's bytes");
    return 0;
}
