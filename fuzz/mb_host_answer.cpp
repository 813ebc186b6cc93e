// The Modbus host's and client's handling of a slave's answer: a request
// block (read from the ".MRB" files of the folder by the protocol, the
// block an app handed over, or requests a pointer register yields) is
// made, and the fuzzer's bytes are what the slave says back, through the
// protocol's own request path (frame, attempts, answer checks, values
// stored, status written).
//
// First byte: bits 0-1 the framing (RTU, ASCII, MBAP), bits 2-4 the
// register format, bit 5 one-based addressing, bits 6-7 the retries.
// Second byte: the block. The rest: the line.
//
// Checks: every request goes out well framed with its block's function,
// at most retries + 1 times; a broadcast awaits nothing; the status is one
// the request may have.
#include "mb_device.h"

#include <mutex>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"

namespace {

using namespace mbfuzz;

// Slot of the RequestApp. LLVMFuzzerInitialize checks that the app sits here, because the pointer
// block's register is addressed by this number.
constexpr uint8_t kReqApp = 6;
constexpr uint8_t kReqType = 19;
constexpr uint8_t kPointerArray = 20;
// Statuses go to the holding app's int32 array, which no block below uses for values. What a run
// leaves there is therefore a status or the kUnset set before it.
constexpr uint8_t kStatus = kInt32s;
// Indexed by three bits of the first input byte. The last four entries are plain numbers, so
// formats without a constant of their own are run as well.
constexpr uint8_t kFormats[8] = {kMbFormatMB32, kMbFormatMB16, kMbFormatMB16Swap, kMbFormatMB16Mod, 6, 3, 5, 0x3F};
constexpr uint32_t kNow = 1000000;

// An app whose register 20.0 (type Pointer) yields request records in turn.
class RequestApp : public CqxApp {
public:
    RequestApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kReqType; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == kPointerArray ? RegTypePointer : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == kPointerArray ? static_cast<int>(sizeof(MbhBlockSpec)) : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != kPointerArray)
            return CqxApp::RegisterGet(array, index, out, access);
        // An empty list yields nothing; it also keeps the modulo below from dividing by zero.
        if (specs.empty())
            return 0;
        const MbhBlockSpec s = specs[next % specs.size()];
        // The counter runs on and the modulo wraps it, so with four specs the fifth read gives the
        // first again. Each input sets it back to 0, which makes a run repeatable.
        ++next;
        return RegPutValue(out, access, s);
    }
    void WriteConfig() override {}

    // Static because the app is built by the factory during start-up, before MakeSpecs has made
    // the records.
    static inline std::vector<MbhBlockSpec> specs;
    static inline size_t next = 0;
};

// Fills a block header; fields not set here stay zero. The status argument is an index into the
// kStatus array, not a status value. By default a block goes to slave 1, has no flags and runs
// every cycle.
MrbHeader Block(uint8_t fn, uint16_t fileStart, uint16_t count, uint8_t type, uint16_t status,
                uint8_t slave = 1, uint8_t flags = 0, uint8_t trigger = MrbEveryCycle)
{
    MrbHeader h{};
    h.kind = kMrbKind;
    h.version = kMrbVersion;
    h.trigger = trigger;
    h.status = Reg(kHold, kStatus, status);
    h.flags = flags;
    h.slave = slave;
    h.function = fn;
    h.start = fileStart;
    h.count = count;
    h.dataType = type;
    return h;
}

void WriteBlock(const char* name, const MrbHeader& h, const std::vector<Register>& refs)
{
    const std::string path = std::string(kFolder) + "\\" + name;
    Expect(WriteMrbFile(path.c_str(), h, refs.data(), static_cast<uint32_t>(refs.size())), "block not written");
}

// Raw areas are bytes, not references: n zero slots.
std::vector<Register> Slots(uint16_t n)
{
    return std::vector<Register>(n, Register{0, 0, 0});
}

// Must run before LoadBlocks, which reads these files back. Status indexes 0 to 9 are shared by
// several blocks; that does no harm, since each input runs one block and sets all statuses back
// first.
void WriteBlocks()
{
    WriteBlock("a01_coils.MRB", Block(kMbReadCoils, 9, 10, MrbBit, 0), Refs(kHold, kBytes, 0, 10));
    WriteBlock("a02_inputs.MRB", Block(kMbReadInputs, 0, 3, MrbBit, 1), Refs(kHold, kBytes, 4, 3));
    WriteBlock("a03_u16.MRB", Block(kMbReadHolding, 99, 4, MrbU16, 2), Refs(kHold, kUint16s, 0, 4));
    WriteBlock("a04_u32.MRB", Block(kMbReadHolding, 199, 2, MrbU32, 3), Refs(kHold, kUint32s, 0, 2));
    WriteBlock("a05_float.MRB", Block(kMbReadInputRegisters, 0, 3, MrbFloat, 4), Refs(kHold, kFloats, 0, 3));
    WriteBlock("a06_double.MRB", Block(kMbReadHolding, 10, 2, MrbDouble, 5), Refs(kHold, kDoubles, 0, 2));
    WriteBlock("a07_rawstr.MRB", Block(kMbReadHolding, 20, 1, MrbRawBytes, 6), Refs(kHold, kStrings, 1, 1));
    WriteBlock("a08_rawarea.MRB", Block(kMbReadHolding, 30, 3, MrbU16, 7, 1, kMrbRaw), Slots(3));
    WriteBlock("a09_bitregs.MRB", Block(kMbReadInputRegisters, 40, 4, MrbBit, 8), Refs(kHold, kBytes, 0, 4));
    WriteBlock("a10_coil.MRB", Block(kMbWriteCoil, 50, 1, MrbBit, 9), Refs(kHold, kBytes, 1, 1));
    WriteBlock("a11_reg.MRB", Block(kMbWriteRegister, 60, 1, MrbU16, 0), Refs(kHold, kUint16s, 2, 1));
    WriteBlock("a12_regf.MRB", Block(kMbWriteRegister, 61, 1, MrbFloat, 1), Refs(kHold, kFloats, 2, 1));
    WriteBlock("a13_regraw.MRB", Block(kMbWriteRegister, 62, 1, MrbU32, 2, 1, kMrbRaw), Slots(1));
    WriteBlock("a14_diag.MRB", Block(kMbDiagnostics, 0, 3, MrbU16, 3), Slots(2));
    WriteBlock("a15_coils.MRB", Block(kMbWriteCoils, 70, 10, MrbBit, 4), Refs(kHold, kBytes, 0, 10));
    WriteBlock("a16_regs32.MRB", Block(kMbWriteRegisters, 80, 2, MrbU32, 5), Refs(kHold, kUint32s, 3, 2));
    WriteBlock("a17_regsdbl.MRB", Block(kMbWriteRegisters, 90, 2, MrbDouble, 6), Refs(kHold, kDoubles, 3, 2));
    WriteBlock("a18_regsraw.MRB", Block(kMbWriteRegisters, 95, 2, MrbFloat, 7, 1, kMrbRaw), Slots(2));
    WriteBlock("a19_slaveid.MRB", Block(kMbReportSlaveId, 0, 0, MrbU16, 8), Refs(kHold, kBytes, 5, 4));
    // This block has no references of its own. Its trigger register names register 20.0 of the
    // request app, from which the actual requests come.
    MrbHeader pointer = Block(kMbFromPointer, 0, 0, MrbU16, 9);
    MrbSetTriggerRegister(&pointer, Reg(kReqApp, kPointerArray, 0));
    WriteBlock("a20_pointer.MRB", pointer, {});
    // The last argument is slave 0, the Modbus broadcast address, so this is the block that brings
    // CheckAttempts' broadcast rule into play.
    WriteBlock("a21_broadcast.MRB", Block(kMbWriteRegisters, 100, 2, MrbU16, 0, 0), Refs(kHold, kUint16s, 6, 2));
    WriteBlock("a22_badfn.MRB", Block(7, 0, 1, MrbU16, 1), Refs(kHold, kUint16s, 0, 1));
    WriteBlock("a23_badtype.MRB", Block(kMbReadHolding, 0, 1, 5, 2), Refs(kHold, kUint16s, 0, 1));
    MrbHeader trigger = Block(kMbReadHolding, 110, 1, MrbU16, 3, 1, 0, MrbTriggerRegister);
    MrbSetTriggerRegister(&trigger, Reg(kHold, kBytes, 9));
    WriteBlock("a24_trigger.MRB", trigger, Refs(kHold, kUint16s, 9, 1));
    // More floats than one answer holds: cut at loading.
    WriteBlock("a25_many.MRB", Block(kMbReadHolding, 120, 100, MrbFloat, 4), Refs(kHold, kFloats, 0, 10));
    WriteBlock("a26_rawbytes.MRB", Block(kMbWriteRegisters, 130, 2, MrbRawBytes, 5), Refs(kHold, kDoubles, 5, 2));
    // The references name no app, so the values of a good answer have no register to go to.
    WriteBlock("a27_noref.MRB", Block(kMbReadHolding, 140, 2, MrbU16, 6), Refs(kNoApp, 2, 0, 2));
    WriteBlock("a28_slave7.MRB", Block(kMbReadHolding, 150, 2, MrbU16, 7, 7), Refs(kHold, kUint16s, 7, 2));
}

// Puts either protocol class under test and looks at each request twice: as the bare frame handed
// to SendRequest, and as the bytes the base class then put on the line. Attach and LoadBlocks must
// come before the first RunBlock.
template <class Base>
class DrivenHost : public Base {
public:
    DrivenHost(CcommApp* owner, const MbhBlockSpec* spec, bool tcp) : Base(owner, spec), m_tcp(tcp) {}

    void Attach(const std::shared_ptr<FuzzLine>& line)
    {
        m_line = line;
        this->SetPort(line);
    }
    // Sets the folder through the register a user would set, then loads from it. All 65 bytes are
    // passed, so the buffer is zeroed first to leave no undefined bytes after the text.
    void LoadBlocks()
    {
        char folder[65] = {};
        std::snprintf(folder, sizeof folder, "%s", kFolder);
        Expect(this->RegisterSet(3, 0, folder, RegAccess(sizeof folder, RegOrigin::Host)) == 65, "folder refused");
        this->ReloadBlocks();
        // Kept as the clean copy from which each run starts.
        m_saved = this->m_blocks;
    }
    size_t BlockCount() const { return m_saved.size(); }

    void RunBlock(size_t i, uint8_t format, uint8_t retries)
    {
        {
            // The lock covers the settings only and is released before the request runs.
            std::lock_guard<std::mutex> g(this->m_cfgLock);
            this->m_cfg.registerFormat = format;
            this->m_cfg.retries = retries;
            // CheckFraming wants exactly the frame and its check bytes on the wire, so trailing
            // bytes are off. The delays are zero to keep runs fast.
            this->m_cfg.trailingFF = 0;
            this->m_cfg.rtsOnDelayMs = 0;
            this->m_cfg.rtsOffDelayMs = 0;
        }
        // A run may change its block, so all blocks are put back; otherwise a result would depend
        // on earlier inputs.
        this->m_blocks = m_saved;
        // CheckFraming compares the MBAP transaction number with this counter, so it starts from a
        // known value.
        this->m_engine.Counters().runs.store(0);
        this->m_engine.Counters().failedRuns.store(0);
        this->ClearReconfigure();
        m_retries = retries;
        m_sends = 0;
        MbhBlock& b = this->m_blocks[i];
        b.state = RequestState{};
        this->RunRecord(b, kNow);
        // SendRequest checks a request's attempts when the next request begins. The last one has
        // no successor and is checked here.
        CheckAttempts();
        Expect(m_line->powerOffs == 0 || m_tcp, "a serial line switched off");
    }

    bool SendRequest(const uint8_t* frame, uint32_t len, bool first) override
    {
        // A new request (not a retry): the attempts of the last one end.
        if (first) {
            // Must come before m_broadcast is set below: the flag still describes the request
            // whose attempts are being counted.
            CheckAttempts();
            m_sends = 0;
            Expect(len >= 2 && len <= kMbFrameMax, "request length");
            m_broadcast = frame[0] == kMbBroadcast;
        }
        // Counted before the send, so an attempt the line refuses counts too.
        ++m_sends;
        // The line's output grows over the run; the bytes past this mark are those of this send.
        const size_t before = m_line->out.size();
        const bool sent = Base::SendRequest(frame, len, first);
        const std::vector<uint8_t> wire(m_line->out.begin() + static_cast<long>(before), m_line->out.end());
        if (sent)
            CheckFraming(frame, len, wire);
        return sent;
    }

private:
    // With 3 retries a request may go out 4 times. A count of 0 passes, as for a block from which
    // no request can be built.
    void CheckAttempts()
    {
        Expect(m_sends <= static_cast<uint32_t>(m_retries) + 1, "more attempts than retries");
        if (m_broadcast)
            Expect(m_sends <= 1, "a broadcast sent again");
    }

    void CheckFraming(const uint8_t* frame, uint32_t len, const std::vector<uint8_t>& wire)
    {
        if (m_tcp) {
            // The frame begins with the unit address, which the MBAP length field counts but the
            // header size does not. A register read of 6 bytes (unit, function, start, count) must
            // therefore show a length of 6.
            Expect(wire.size() == sizeof(MbapHeader) + len, "MBAP request length");
            const MbapFields m = MbapRead(wire.data());
            // The transaction field has 16 bits, so only the low half of the run counter is
            // compared.
            Expect(m.transaction == static_cast<uint16_t>(this->m_engine.Counters().runs.load()) && m.protocol == 0 && m.length == len,
                   "MBAP request header");
            Expect(std::memcmp(wire.data() + sizeof(MbapHeader), frame, len) == 0, "MBAP request body");
            return;
        }
        if (this->IsAscii()) {
            Expect(wire.size() > 1 && wire[0] == ':', "ASCII request start");
            uint8_t back[kMbFrameMax + 2];
            // Decoding starts after the colon. The count returned must equal the bare frame's
            // length, so the LRC is not part of it.
            const int n = MbAsciiDecode(reinterpret_cast<const char*>(wire.data() + 1),
                                        static_cast<uint32_t>(wire.size() - 1), back, sizeof back);
            Expect(n == static_cast<int>(len) && std::memcmp(back, frame, len) == 0, "ASCII request framing");
            return;
        }
        // The CRC adds two bytes: a 6-byte read request is 8 bytes on the wire.
        Expect(wire.size() == len + 2u && std::memcmp(wire.data(), frame, len) == 0 &&
                   MbRtuCrcOk(wire.data(), static_cast<uint32_t>(wire.size())),
               "RTU request framing");
    }

    bool m_tcp;
    std::shared_ptr<FuzzLine> m_line;
    std::vector<MbhBlock> m_saved;
    uint8_t m_retries = 0;
    uint32_t m_sends = 0;
    bool m_broadcast = false;
};

// An area handed to the protocol, with the contents it is given back before each input.
struct Area {
    uint32_t handle;
    std::vector<uint8_t> bytes;
};

struct HostRig {
    std::shared_ptr<FuzzLine> serialLine;
    std::shared_ptr<FuzzLine> tcpLine;
    DrivenHost<CmbhProtocol>* host = nullptr;
    DrivenHost<CmbClientProtocol>* client = nullptr;
    std::vector<Area> areas;
};

HostRig g_rig;

uint32_t NewArea(const std::vector<uint8_t>& bytes)
{
    const uint32_t h = MbhAreaCreate(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Expect(h != 0, "no area");
    g_rig.areas.push_back(Area{h, bytes});
    return h;
}

// Lays references out as an area holds them, which relies on a Register taking 4 bytes.
std::vector<uint8_t> RefBytes(const std::vector<Register>& refs)
{
    const auto* p = reinterpret_cast<const uint8_t*>(refs.data());
    return std::vector<uint8_t>(p, p + 4 * refs.size());
}

// Needs the areas to be creatable, as NewArea stops on a zero handle. The raw read gets 8 zero
// bytes to take data, while the other areas hold references. The first three specs carry the chain
// flag and the last does not.
void MakeSpecs(MbhBlockSpec* inherited)
{
    MbhBlockSpec read{};
    read.request = Block(kMbReadHolding, 40, 2, MrbU16, 8, 1, kMrbRaw | kMrbChain);
    read.area = NewArea(std::vector<uint8_t>(8, 0));
    MbhBlockSpec write{};
    write.request = Block(kMbWriteRegisters, 50, 2, MrbU16, 8, 1, kMrbChain);
    write.area = NewArea(RefBytes(Refs(kHold, kUint16s, 3, 2)));
    MbhBlockSpec coils{};
    coils.request = Block(kMbReadCoils, 60, 4, MrbBit, 8, 1, kMrbChain);
    coils.area = NewArea(RefBytes(Refs(kHold, kBytes, 0, 4)));
    MbhBlockSpec stale{};
    stale.request = Block(kMbReadHolding, 70, 1, MrbFloat, 8);
    // Not a handle NewArea gave, so this request refers to an area the rig never made.
    stale.area = 0x7FFFFFF0u;
    RequestApp::specs = {read, write, coils, stale};

    inherited->request = Block(kMbReadInputRegisters, 7, 2, MrbU32, 9);
    inherited->area = NewArea(RefBytes(Refs(kHold, kUint32s, 5, 2)));
}

// Lies outside the values a request writes, so an untouched status can be told from 0.
constexpr int32_t kUnset = -1;

// Untouched, 0, an exception code (1-127; 128 for a code of 0), 254 (cannot
// be built) or 255 (no valid answer).
bool StatusAllowed(int32_t s)
{
    // This leaves 129 to 253, anything above 255 and anything below -1 as failures; a status of
    // 200, for example, stops the run.
    return s == kUnset || (s >= 0 && s <= 128) || s == 254 || s == 255;
}

}  // namespace

// The order matters: the request app's class is registered while the device starts, the block
// files are written before either protocol loads them, and the specs exist before the first run.
// Host and client are kept for the whole process.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartDevice({{kReqType, "Dir = \\Req"}}, [] {
        RegisterAppClass(kReqType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new RequestApp(slot, row, options);
        });
    });
    Expect(dynamic_cast<RequestApp*>(GetApp(kReqApp)) != nullptr, "no request app");
    WriteBlocks();
    CcommApp* app = Comm();
    {
        AppLockHold lock(app);
        CommSettings& s = app->Settings();
        s.protocol = ProtocolModbusHostRtu;
        s.interfaceMode = 0;
        s.keepLink = 0;
        s.responseDelayMs = 0;
        s.timeoutMs = 1000;
    }
    MbhBlockSpec inherited{};
    MakeSpecs(&inherited);
    g_rig.serialLine = std::make_shared<FuzzLine>(false);
    g_rig.tcpLine = std::make_shared<FuzzLine>(true);
    g_rig.host = new DrivenHost<CmbhProtocol>(app, &inherited, false);
    g_rig.host->Attach(g_rig.serialLine);
    g_rig.host->LoadBlocks();
    g_rig.client = new DrivenHost<CmbClientProtocol>(app, &inherited, true);
    g_rig.client->Attach(g_rig.tcpLine);
    g_rig.client->LoadBlocks();
    // The block index is taken from the host's count but used for the client too, so both must
    // have loaded the same number. The lower bound catches a folder that was largely not read.
    Expect(g_rig.host->BlockCount() == g_rig.client->BlockCount() && g_rig.host->BlockCount() > 20, "blocks");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two bytes choose the run; an input of just these two is valid and means a slave that says
    // nothing.
    if (size < 2)
        return 0;
    ResetHolding();
    for (const Area& a : g_rig.areas)
        MbhAreaWrite(a.handle, a.bytes);
    RequestApp::next = 0;
    // Has to follow ResetHolding, which would otherwise overwrite the marks.
    for (uint16_t i = 0; i < kElements; ++i)
        SetRegI32(kHold, kStatus, i, &kUnset);
    const uint8_t c = data[0];
    const uint8_t framing = c & 3;
    // For a first byte of 0x64 the framing is RTU, the format index is 1 (MB16), bit 5 adds
    // one-based addressing and the top bits give 1 retry.
    const uint8_t format = static_cast<uint8_t>(kFormats[(c >> 2) & 7] | ((c & 0x20) != 0 ? kMbFormatOneBased : 0));
    const uint8_t retries = static_cast<uint8_t>(c >> 6);
    const size_t block = data[1] % g_rig.host->BlockCount();
    // Only 2 selects the client; 3 falls through to the serial host and runs as RTU, like 0.
    if (framing == 2) {
        g_rig.tcpLine->Feed(data + 2, std::min(size - 2, kLineMax));
        g_rig.client->RunBlock(block, format, retries);
    } else {
        CcommApp* app = Comm();
        {
            AppLockHold lock(app);
            // The serial host serves both framings, so the choice is made in the app's settings,
            // under its lock, before the block runs.
            app->Settings().protocol = framing == 1 ? ProtocolModbusHostAscii : ProtocolModbusHostRtu;
        }
        g_rig.serialLine->Feed(data + 2, std::min(size - 2, kLineMax));
        g_rig.host->RunBlock(block, format, retries);
    }
    // Looks at the whole array, not just the block's own status, so a bad value written to a wrong
    // index is found too.
    for (uint16_t i = 0; i < kElements; ++i)
        Expect(StatusAllowed(GetRegI32(kHold, kStatus, i)), "status");
    return 0;
}
