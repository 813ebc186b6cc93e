// Files the Modbus protocols read back, through their own readers: a
// ".MRM" map (loaded as the slave loads its folder, then asked and, when
// its references stay within the holding app's values, written through),
// a ".MRB" block (loaded as the host loads its folder, then made against a
// silent line), "\Mbs.cfg" and "\Mbh.cfg" (read by the protocols'
// construction), and the protocols' sections of a communication app's
// configuration file of the old layout.
//
// First byte: bits 0-2 the file (0 map, 1 block, 2 "\Mbs.cfg", 3
// "\Mbh.cfg", 4 and 5 the old layout's section of the slave and of the
// host, 6 map, 7 block), bits 3-5 the register format, bit 6 one-based
// addressing. The rest: the file's bytes.
#include "mb_device.h"

#include <mutex>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/MbsService.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "qxBaseApp/FileHeaders.h"

namespace {

using namespace mbfuzz;

constexpr uint8_t kFormats[8] = {kMbFormatMB32, kMbFormatMB16, kMbFormatMB16Swap, kMbFormatMB16Mod, 6, 3, 5, 0x3F};
constexpr const char* kBlockPath = "\\Comm-5\\Modbus\\in.MRB";
// The same files as the host sees them under the root.
constexpr const char* kMapHostPath = "/qxData/Comm-5/Modbus/in.MRM";
constexpr const char* kBlockHostPath = "/qxData/Comm-5/Modbus/in.MRB";
constexpr const char* kMbsPath = "\\Comm-5\\Mbs.cfg";
constexpr const char* kMbhPath = "\\Comm-5\\Mbh.cfg";
constexpr const char* kOldPath = "\\Comm-5\\Old.cfg";

// The host with its blocks reloaded on demand.
class FileHost : public CmbhProtocol {
public:
    explicit FileHost(CcommApp* owner) : CmbhProtocol(owner, static_cast<const MbhBlockSpec*>(nullptr)) {}
    void Attach(const std::shared_ptr<FuzzLine>& line) { SetPort(line); }
    void SetFormat(uint8_t format)
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg.registerFormat = format;
        m_cfg.retries = 0;
    }
    void Reload()
    {
        m_engine.MarkReload();
        ReloadBlocks();
    }
    std::vector<MbhBlock>& MutableBlocks() { return m_blocks; }
};

struct FilesRig {
    CommSettings settings{};
    RootSnapshot root;
    std::shared_ptr<FuzzLine> line;
    FileHost* host = nullptr;
};

FilesRig g_rig;

std::vector<uint8_t> Frame(std::initializer_list<int> b)
{
    std::vector<uint8_t> f;
    for (int v : b)
        f.push_back(static_cast<uint8_t>(v));
    return f;
}

void Ask(CMbsMapSet& maps, const std::vector<uint8_t>& frame, uint8_t format)
{
    // Exactly the frame and exactly the reply area the caller promises:
    // anything past them is found.
    std::vector<uint8_t> q(frame);
    std::vector<uint8_t> reply(kMbFrameMax);
    uint16_t archive = 0;
    const uint32_t n = maps.Handle(q.data(), static_cast<uint32_t>(q.size()), format, reply.data(), &archive);
    Expect(n <= kMbFrameMax, "reply past its area");
    // A broadcast's reply is never sent (an address in no map still gets
    // one built).
    if (q.size() <= 3 || (n == 0 && q[0] == kMbBroadcast && q[1] >= kMbReadCoils && q[1] <= kMbReadInputRegisters))
        Expect(n == 0, "a reply to a dropped frame");
    else
        CheckSlaveReply(q, reply.data(), n);
}

// Whether every reference the file holds names a value of the holding app
// or no app at all: only then may writes go through.
bool WritesStayHome(const uint8_t* file, size_t size)
{
    for (size_t at = sizeof(MrmHeader); at + 4 <= size; at += 4) {
        Register r{};
        std::memcpy(&r, file + at, sizeof r);
        if (!IsHoldingData(r) && GetApp(r.app) != nullptr)
            return false;
    }
    return true;
}

void MapFile(const uint8_t* file, size_t size, uint8_t format)
{
    Expect(qx::fuzz::WriteRootFile(kMapHostPath, file, size), "map not written");
    CMbsMapSet maps;
    const uint32_t loaded = maps.Load(kFolder, kComm);
    Expect(loaded == (size >= sizeof(MrmHeader) ? 1u : 0u), "map loading");
    if (loaded == 0)
        return;
    MrmMap* map = maps.At(0);
    MrmHeader h{};
    std::memcpy(&h, file, sizeof h);
    Expect(std::memcmp(&map->Header(), &h, sizeof h) == 0, "header not as stored");
    Expect(map->Usable() == (h.kind == kMrmKind && h.version <= kMrmVersionMax), "usable map");
    const uint32_t refs = h.autoIncrement != 0 ? 1u : h.count;
    if (map->TableInMemory())
        Expect(h.tableInMemory != 0 && size >= sizeof h + 4u * refs, "table kept without its bytes");
    const auto s = static_cast<uint16_t>(h.start);
    const auto last = static_cast<uint16_t>(h.start + (h.count != 0 ? h.count - 1 : 0));
    const auto hi = [](uint16_t v) { return static_cast<int>(v >> 8); };
    const auto lo = [](uint16_t v) { return static_cast<int>(v & 0xFF); };
    // The map's type chooses the handler, not the function.
    Ask(maps, Frame({1, kMbReadHolding, hi(s), lo(s), 0, 1}), format);
    Ask(maps, Frame({1, kMbReadHolding, hi(s), lo(s), 0, 0x7D}), format);
    Ask(maps, Frame({1, kMbReadHolding, hi(last), lo(last), 0, 2}), format);
    Ask(maps, Frame({1, kMbReadCoils, hi(s), lo(s), hi(h.count), lo(h.count)}), format);
    Ask(maps, Frame({1, 7, hi(s), lo(s), 0, 1}), format);
    Ask(maps, Frame({0, kMbReadHolding, hi(s), lo(s), 0, 1}), format);
    float v = 0;
    maps.ValueAsFloat(s, format, &v);
    maps.ValueAsFloat(last, format, &v);
    const uint32_t width = maps.WriteValueBytesAt(s, format);
    Expect(width <= 0xFFFF, "value width");
    uint8_t rtu[16] = {1, kMbWriteRegisters, static_cast<uint8_t>(hi(s)), static_cast<uint8_t>(lo(s)), 0, 2, 4};
    CMbsRtuFramer::FrameLength(rtu, format, [&](uint16_t a) { return maps.WriteValueBytesAt(a, format); });
    if (!WritesStayHome(file, size))
        return;
    Ask(maps, Frame({1, kMbWriteCoil, hi(s), lo(s), 0xFF, 0}), format);
    Ask(maps, Frame({1, kMbWriteRegister, hi(s), lo(s), 0x12, 0x34}), format);
    Ask(maps, Frame({1, kMbWriteRegister, hi(s), lo(s), 0x12, 0x34, 0x56, 0x78}), format);
    Ask(maps, Frame({1, kMbWriteRegister, hi(s), lo(s), 0x12}), format);
    Ask(maps, Frame({1, kMbWriteRegisters, hi(s), lo(s), 0, 1, 2, 0xAB, 0xCD}), format);
    Ask(maps, Frame({1, kMbWriteRegisters, hi(s), lo(s), 0, 2, 4, 1, 2, 3, 4}), format);
    Ask(maps, Frame({1, kMbWriteRegisters, hi(s), lo(s), 0, 2, 8, 1, 2, 3, 4, 5, 6, 7, 8}), format);
    Ask(maps, Frame({1, kMbWriteRegisters, hi(s), lo(s), 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8}), format);
    Ask(maps, Frame({1, kMbWriteCoils, hi(s), lo(s), 0, 3, 1, 5}), format);
    Ask(maps, Frame({1, kMbWriteCoils, hi(last), lo(last), 0, 9, 2, 0xFF, 1}), format);
    Ask(maps, Frame({0, kMbWriteRegister, hi(s), lo(s), 0, 7}), format);
}

void BlockFile(const uint8_t* file, size_t size, uint8_t format)
{
    Expect(qx::fuzz::WriteRootFile(kBlockHostPath, file, size), "block not written");
    FileHost& host = *g_rig.host;
    host.SetFormat(format);
    host.Reload();
    std::vector<MbhBlock>& blocks = host.MutableBlocks();
    if (size < sizeof(MrbHeader)) {
        Expect(blocks.empty(), "a block without its header");
        return;
    }
    MrbHeader h{};
    std::memcpy(&h, file, sizeof h);
    const bool wanted = h.kind == kMrbKind && h.byte1 < kMrbByte1Limit && h.version == kMrbVersion &&
                        (h.function == kMbFromPointer || size >= sizeof h + 4) && size - sizeof h <= 0xFFFF;
    Expect(blocks.size() == (wanted ? 1u : 0u), "block loading");
    if (blocks.empty())
        return;
    MbhBlock& b = blocks[0];
    Expect(b.request.start == static_cast<uint16_t>(h.start + 1), "start as stored plus one");
    if (h.function != kMbFromPointer)
        Expect(b.area.size() == size - sizeof h && std::memcmp(b.area.data(), file + sizeof h, b.area.size()) == 0,
               "reference area");
    // The block is taken as it is (never cut, the file never written); a
    // request too large for one Modbus request goes out in parts that
    // each fit and cover the values in order.
    Expect(b.request.count == h.count, "count changed");
    MrbHeader stored{};
    std::vector<uint8_t> storedArea;
    Expect(ReadMrbFile(kBlockPath, &stored, &storedArea) && std::memcmp(&stored, file, sizeof stored) == 0,
           "block file written");
    uint32_t next = 0;
    for (const MbhPiece& p : MbhSplitRequest(b.request, b.area, format)) {
        Expect(p.first == next && p.count != 0, "parts in order");
        next += p.count;
        MrbHeader part{};
        std::vector<uint8_t> partArea;
        MbhPieceRequest(b.request, b.area, format, p, &part, &partArea);
        MbhFrame frame;
        if (MbhBuildRequest(part, partArea, format, &frame) == MbhBuild::Ok &&
            (part.function == kMbReadHolding || part.function == kMbReadInputRegisters))
            Expect(MbGet16(frame.bytes + 4) <= kMbMaxReadRegisters && frame.expected - 3 <= kMbMaxReadBytes,
                   "a read beyond the limits");
        if (MbhBuildRequest(part, partArea, format, &frame) == MbhBuild::Ok && part.function == kMbWriteRegisters)
            Expect(MbGet16(frame.bytes + 4) <= kMbMaxWriteRegisters && frame.bytes[6] <= kMbMaxWriteBytes,
                   "a write beyond the limits");
    }
    Expect(next == 0 || next == h.count, "parts cover the values");
    if (h.function == kMbFromPointer)
        return;
    // Made against a silent line: the frame is built from the references,
    // nothing comes back.
    MrbHeader req = b.request;
    req.flags = 0;
    std::vector<uint8_t> area = b.area;
    g_rig.line->Feed(nullptr, 0);
    const uint8_t status = host.Execute(req, area);
    Expect(status == 0 ? req.slave == kMbBroadcast : status == 254 || status == 255, "status against silence");
    Expect(area == b.area, "area changed without an answer");
}

void SlaveSettings(const uint8_t* file, size_t size, bool old)
{
    OSAL_FILE handle = OSAL_INVALID_FILE;
    if (old) {
        FileDelete(kMbsPath);
        Expect(FileWriteAtomic(kOldPath, file, static_cast<uint32_t>(size)), "old file not written");
        handle = FileOpenRead(kOldPath);
    } else {
        Expect(FileWriteAtomic(kMbsPath, file, static_cast<uint32_t>(size)), "settings not written");
    }
    // Built from its settings as the app builds it (no thread is started).
    auto* p = new CmbsProtocol(Comm(), handle);
    const MbsConfig c = p->GetConfig();
    Expect(std::memchr(c.folder, 0, sizeof c.folder) != nullptr, "folder without its end");
    Expect(c.timeoutMs >= kMbsMinTimeoutMs, "time-out below the least");
    if (!old && size >= 38) {
        MbsConfig stored{};
        std::memcpy(&stored, file, std::min(size, sizeof stored));
        Expect(c.slaveAddress == stored.slaveAddress && c.lockCode == stored.lockCode &&
                   c.registerFormat == stored.registerFormat && c.rtsOnDelayMs == stored.rtsOnDelayMs,
               "settings not as stored");
    }
    char folder[65] = {};
    Expect(p->RegisterGet(3, 0, folder, RegAccess(sizeof folder, RegOrigin::Host)) == 65 && folder[64] == 0,
           "folder register");
    delete p;
    if (FileHandleValid(handle))
        FileClose(handle);
}

void HostSettings(const uint8_t* file, size_t size, bool old)
{
    OSAL_FILE handle = OSAL_INVALID_FILE;
    if (old) {
        FileDelete(kMbhPath);
        Expect(FileWriteAtomic(kOldPath, file, static_cast<uint32_t>(size)), "old file not written");
        handle = FileOpenRead(kOldPath);
    } else {
        Expect(FileWriteAtomic(kMbhPath, file, static_cast<uint32_t>(size)), "settings not written");
    }
    auto* p = new CmbhProtocol(Comm(), handle);
    const MbhConfig c = p->GetConfig();
    Expect(std::memchr(c.folder, 0, sizeof c.folder) != nullptr, "folder without its end");
    if (!old && size >= 72) {
        MbhConfig stored{};
        stored.pollDelayMs = 100;
        std::memcpy(&stored, file, std::min(size, sizeof stored));
        Expect(c.retries == stored.retries && c.registerFormat == stored.registerFormat &&
                   c.trailingFF == stored.trailingFF && c.pollDelayMs == stored.pollDelayMs,
               "settings not as stored");
    }
    char folder[65] = {};
    Expect(p->RegisterGet(3, 0, folder, RegAccess(sizeof folder, RegOrigin::Host)) == 65 && folder[64] == 0,
           "folder register");
    delete p;
    if (FileHandleValid(handle))
        FileClose(handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartDevice();
    CcommApp* app = Comm();
    {
        AppLockHold lock(app);
        CommSettings& s = app->Settings();
        s.protocol = ProtocolModbusHostRtu;
        s.responseDelayMs = 0;
        s.timeoutMs = 1000;
    }
    g_rig.settings = app->CopySettings();
    g_rig.line = std::make_shared<FuzzLine>(false);
    g_rig.host = new FileHost(app);
    g_rig.host->Attach(g_rig.line);
    char folder[65] = {};
    std::snprintf(folder, sizeof folder, "%s", kFolder);
    Expect(g_rig.host->RegisterSet(3, 0, folder, RegAccess(sizeof folder, RegOrigin::Host)) == 65, "folder refused");
    g_rig.root.Take();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    ResetHolding();
    const uint8_t c = data[0];
    const uint8_t format = static_cast<uint8_t>(kFormats[(c >> 3) & 7] | ((c & 0x40) != 0 ? kMbFormatOneBased : 0));
    const uint8_t* file = data + 1;
    const size_t n = size - 1;
    switch (c & 7) {
    case 0:
    case 6: MapFile(file, n, format); break;
    case 1:
    case 7: BlockFile(file, n, format); break;
    case 2: SlaveSettings(file, n, false); break;
    case 3: HostSettings(file, n, false); break;
    case 4: SlaveSettings(file, n, true); break;
    default: HostSettings(file, n, true); break;
    }
    // What the input left: its files and folders, the app's settings.
    {
        CcommApp* app = Comm();
        AppLockHold lock(app);
        app->Settings() = g_rig.settings;
    }
    g_rig.root.Restore();
    return 0;
}
