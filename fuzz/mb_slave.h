// The Modbus slave (RTU, ASCII) and server (MBAP) targets: the fuzzer's
// bytes are what a host sends on the line; the protocol's own loop
// (ServeRequests: ReceiveFrame, the answer lock, the maps, SendFrame) takes
// them until they are used up. The maps of the folder cover every map type
// (register, bit, raw, archive, raw-bit maps, tables in memory and read
// from the file, auto-increment, maps without handlers, short tables,
// overlapping maps and maps at the top of the address range) over the
// holding app's values.
//
// First byte: bits 0-2 the register format (MB32, MB16, MB16_SWAP,
// MB16_MOD, swap and modulo, and other 16-bit values), bit 3 one-based
// addressing, bits 4-5 the answer lock (off, closed, opened by its key),
// bit 6 the slave address (1 or 247). The rest: the line.
//
// Each reply is checked: only frames of this slave (or broadcasts) are
// taken, broadcasts and locked frames get no reply, every other request
// exactly one, whose function, length and framing fit the request.
#pragma once

#include "mb_device.h"

#include <sanitizer/asan_interface.h>

#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"

namespace mbfuzz {

inline void WriteMap(const char* name, const MrmHeader& h, const std::vector<Register>& refs)
{
    const std::string path = std::string(kFolder) + "\\" + name;
    Expect(WriteMrmFile(path.c_str(), h, refs.data(), static_cast<uint32_t>(refs.size())), "map not written");
}

inline MrmHeader MapHeader(uint8_t type, uint16_t start, uint16_t count, uint8_t autoIncrement = 0,
                           uint8_t inMemory = 1, uint8_t version = 1, uint8_t kind = kMrmKind)
{
    MrmHeader h{};
    h.kind = kind;
    h.version = version;
    h.autoIncrement = autoIncrement;
    h.dataType = type;
    h.start = start;
    h.count = count;
    h.tableInMemory = inMemory;
    return h;
}

inline std::vector<Register> Join(std::vector<Register> a, const std::vector<Register>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void WriteSlaveMaps()
{
    WriteMap("a_u16.MRM", MapHeader(MrmU16, 0, 10), Refs(kHold, kUint16s, 0, 10));
    WriteMap("b_int16.MRM", MapHeader(MrmU16, 20, 10, 0, 0, 0), Refs(kHold, kInt16s, 0, 10));
    WriteMap("c_u32.MRM", MapHeader(MrmU32, 100, 10), Refs(kHold, kUint32s, 0, 10));
    WriteMap("d_i32auto.MRM", MapHeader(MrmU32, 130, 10, 1), Refs(kHold, kInt32s, 0, 1));
    WriteMap("e_float.MRM", MapHeader(MrmFloat, 200, 10), Refs(kHold, kFloats, 0, 10));
    WriteMap("f_floatall.MRM", MapHeader(MrmFloat, 230, 5, 2, 0), Refs(kHold, kFloats, 3, 1));
    WriteMap("g_bits.MRM", MapHeader(MrmBit, 300, 16), Join(Refs(kHold, kBytes, 0, 10), Refs(kNoApp, 0, 0, 6)));
    WriteMap("h_bitsauto.MRM", MapHeader(MrmBit, 330, 12, 1, 0), Refs(kHold, kBytes, 0, 1));
    WriteMap("i_raw.MRM", MapHeader(MrmRaw, 400, 4),
             {Reg(kHold, kStrings, 0), Reg(kHold, kDoubles, 1), Reg(kHold, kInt32s, 2), Reg(kHold, kBytes, 3)});
    WriteMap("j_rawdbl.MRM", MapHeader(MrmRaw, 420, 5, 1), Refs(kHold, kDoubles, 0, 1));
    WriteMap("k_rawbyte.MRM", MapHeader(MrmRaw, 440, 4), Refs(kHold, kBytes, 4, 4));
    WriteMap("l_archive.MRM", MapHeader(MrmArchive, 500, 3), Refs(kHold, kDoubles, 0, 3));
    WriteMap("m_archnone.MRM", MapHeader(MrmArchive, 520, 2), Refs(kNoApp, 1, 0, 2));
    WriteMap("n_rawbits.MRM", MapHeader(MrmRawBits, 600, 8), Refs(kHold, kInt16s, 0, 8));
    WriteMap("o_rawbitsf.MRM", MapHeader(MrmRawBits, 620, 4, 0, 0), Refs(kHold, kFloats, 0, 4));
    // Table flag set, three of eight references: read from the file.
    WriteMap("p_short.MRM", MapHeader(MrmU16, 700, 8), Refs(kHold, kUint16s, 5, 3));
    WriteMap("q_badkind.MRM", MapHeader(MrmU16, 800, 4, 0, 1, 1, 4), Refs(kHold, kUint16s, 0, 4));
    WriteMap("r_newer.MRM", MapHeader(MrmU16, 820, 4, 0, 1, 2), Refs(kHold, kUint16s, 0, 4));
    WriteMap("s_type7.MRM", MapHeader(7, 840, 4), Refs(kHold, kUint16s, 0, 4));
    WriteMap("t_overlap.MRM", MapHeader(MrmFloat, 5, 4), Refs(kHold, kFloats, 0, 4));
    WriteMap("u_big.MRM", MapHeader(MrmU16, 1000, 64000, 1, 0), Refs(kHold, kUint16s, 0, 1));
    WriteMap("v_top.MRM", MapHeader(MrmU32, 65530, 10), Refs(kHold, kUint32s, 0, 10));
    WriteMap("w_noref.MRM", MapHeader(MrmFloat, 900, 3), Refs(kNoApp, 0, 0, 3));
    WriteMap("x_hdronly.MRM", MapHeader(MrmU16, 950, 5, 0, 0), {});
    const uint8_t stub[5] = {3, 1, 0, 0, 0};
    Expect(FileWriteAtomic((std::string(kFolder) + "\\y_shortfile.MRM").c_str(), stub, sizeof stub),
           "short map not written");
    WriteMap("z_raw16.MRM", MapHeader(MrmRaw, 960, 3), Refs(kHold, kUint16s, 0, 3));
}

enum class Framing { Rtu, Ascii, Tcp };

constexpr uint8_t kFormats[8] = {kMbFormatMB32, kMbFormatMB16, kMbFormatMB16Swap, kMbFormatMB16Mod, 6, 3, 5, 0x3F};
constexpr uint16_t kLockCode = 5;

template <class Base>
class DrivenSlave : public Base {
public:
    DrivenSlave(CcommApp* owner, Framing framing) : Base(owner, OSAL_INVALID_FILE), m_framing(framing) {}

    void Attach(const std::shared_ptr<FuzzLine>& line)
    {
        m_line = line;
        this->SetPort(line);
    }
    void Configure(uint8_t format, uint8_t address, uint16_t lockCode, uint16_t key)
    {
        {
            std::lock_guard<std::mutex> g(this->m_cfgLock);
            this->m_cfg.registerFormat = format;
            this->m_cfg.slaveAddress = address;
            this->m_cfg.lockCode = lockCode;
        }
        this->m_lockKey.store(key);
        m_locked = lockCode != 0 && lockCode != key;
        m_address = address;
    }
    // The protocol's loop over the whole line.
    void ServeLine()
    {
        m_pending = false;
        this->ClearReconfigure();
        this->SetPortClosed(false);
        this->ServeRequests();
        Unpoison();
        CheckAnswered();
        Expect(m_line->Left() == 0, "the loop ended before the line did");
    }

    uint32_t ReceiveFrame(uint8_t* buf) override
    {
        CheckAnswered();
        Unpoison();
        const size_t before = m_line->Left();
        const uint32_t n = Base::ReceiveFrame(buf);
        Expect(m_line->Left() <= before, "bytes came back");
        if (n == 0)
            return 0;
        // What lies past the frame in the receive buffer is no part of it:
        // a read there is a fault even inside the buffer.
        if (buf == this->m_buf.data() && n < this->m_buf.size()) {
            ASAN_POISON_MEMORY_REGION(buf + n, this->m_buf.size() - n);
            m_poisoned = true;
        }
        Expect(n <= (m_framing == Framing::Ascii ? kMbAsciiMax : kMbFrameMax), "frame longer than the buffer");
        m_request.assign(buf, buf + n);
        if (m_framing != Framing::Tcp)
            Expect(buf[0] == kMbBroadcast || buf[0] == m_address, "another station's frame taken");
        if (m_framing == Framing::Tcp)
            m_transaction = MbGet16(m_line->Consumed() - n - sizeof(MbapHeader));
        // Frames of 3 bytes or fewer are dropped; broadcasts and locked
        // frames are not answered.
        m_pending = n > 3 && buf[0] != kMbBroadcast && !m_locked;
        m_replies = 0;
        return n;
    }

    void SendFrame(uint8_t* buf, uint32_t len) override
    {
        CheckReply(buf, len);
        const std::vector<uint8_t> reply(buf, buf + len);
        const size_t before = m_line->out.size();
        Base::SendFrame(buf, len);
        CheckFraming(reply, std::vector<uint8_t>(m_line->out.begin() + static_cast<long>(before), m_line->out.end()));
        ++m_replies;
    }

protected:
    // No port to reopen: a request to reconfigure (the line went silent)
    // ends the loop.
    void Reconfigure() override
    {
        this->ClearReconfigure();
        this->SetPortClosed(true);
    }

private:
    void Unpoison()
    {
        if (m_poisoned)
            ASAN_UNPOISON_MEMORY_REGION(this->m_buf.data(), this->m_buf.size());
        m_poisoned = false;
    }

    void CheckAnswered()
    {
        if (m_pending)
            Expect(m_replies == 1, "a request without its one reply");
        else if (!m_request.empty())
            Expect(m_replies == 0, "a reply nobody may get");
        m_pending = false;
        m_request.clear();
        m_replies = 0;
    }

    void CheckReply(const uint8_t* r, uint32_t len)
    {
        Expect(!m_request.empty() && m_request.size() > 3, "a reply without a request");
        Expect(m_request[0] != kMbBroadcast, "a broadcast answered");
        Expect(!m_locked, "a locked slave answered");
        Expect(m_replies == 0, "two replies to one request");
        CheckSlaveReply(m_request, r, len);
    }

    void CheckFraming(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& wire)
    {
        switch (m_framing) {
        case Framing::Rtu:
            Expect(wire.size() == reply.size() + 2 && std::equal(reply.begin(), reply.end(), wire.begin()) &&
                       MbRtuCrcOk(wire.data(), static_cast<uint32_t>(wire.size())),
                   "RTU reply framing");
            break;
        case Framing::Ascii: {
            Expect(wire.size() > 1 && wire[0] == ':', "ASCII reply start");
            uint8_t back[kMbFrameMax + 2];
            const int n = MbAsciiDecode(reinterpret_cast<const char*>(wire.data() + 1),
                                        static_cast<uint32_t>(wire.size() - 1), back, sizeof back);
            Expect(n == static_cast<int>(reply.size()) && std::memcmp(back, reply.data(), reply.size()) == 0,
                   "ASCII reply framing");
            break;
        }
        case Framing::Tcp: {
            Expect(wire.size() == sizeof(MbapHeader) + reply.size(), "MBAP reply length");
            const MbapFields m = MbapRead(wire.data());
            Expect(m.transaction == m_transaction && m.protocol == 0 && m.length == reply.size(),
                   "MBAP reply header");
            Expect(std::equal(reply.begin(), reply.end(), wire.begin() + sizeof(MbapHeader)), "MBAP reply body");
            break;
        }
        }
    }

    Framing m_framing;
    std::shared_ptr<FuzzLine> m_line;
    std::vector<uint8_t> m_request;
    bool m_pending = false;
    uint32_t m_replies = 0;
    bool m_locked = false;
    uint8_t m_address = 1;
    uint16_t m_transaction = 0;
    bool m_poisoned = false;
};

// Made once and kept to the end of the process.
struct SlaveRig {
    std::shared_ptr<FuzzLine> line;
    DrivenSlave<CmbsProtocol>* serial = nullptr;
    DrivenSlave<CmbServerProtocol>* server = nullptr;
};

inline SlaveRig& Rig()
{
    static SlaveRig rig;
    return rig;
}

inline void StartSlave(Framing framing)
{
    StartDevice();
    WriteSlaveMaps();
    CcommApp* app = Comm();
    {
        AppLockHold lock(app);
        CommSettings& s = app->Settings();
        s.protocol = framing == Framing::Ascii ? ProtocolModbusSlaveAscii
                     : framing == Framing::Rtu ? ProtocolModbusSlaveRtu
                                               : ProtocolModbusTcpServer;
        s.interfaceMode = 0;
        s.keepLink = 0;
        s.responseDelayMs = 0;
    }
    SlaveRig& rig = Rig();
    rig.line = std::make_shared<FuzzLine>(framing == Framing::Tcp);
    if (framing == Framing::Tcp) {
        auto* p = new DrivenSlave<CmbServerProtocol>(app, framing);
        rig.server = p;
        p->Attach(rig.line);
    } else {
        auto* p = new DrivenSlave<CmbsProtocol>(app, framing);
        rig.serial = p;
        p->Attach(rig.line);
    }
}

inline int SlaveInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    SlaveRig& rig = Rig();
    ResetHolding();
    const uint8_t c = data[0];
    const uint8_t format = static_cast<uint8_t>(kFormats[c & 7] | ((c & 8) != 0 ? kMbFormatOneBased : 0));
    const uint8_t lock = (c >> 4) & 3;
    const uint16_t code = lock == 1 || lock == 2 ? kLockCode : 0;
    const uint16_t key = lock == 2 ? kLockCode : kLockCode - 1;
    const uint8_t address = (c & 0x40) != 0 ? 247 : 1;
    rig.line->Feed(data + 1, std::min(size - 1, kLineMax));
    if (rig.server != nullptr) {
        rig.server->Configure(format, address, code, key);
        rig.server->ServeLine();
    } else {
        rig.serial->Configure(format, address, code, key);
        rig.serial->ServeLine();
    }
    return 0;
}

}  // namespace mbfuzz
