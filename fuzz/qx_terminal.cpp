// What a host types to the own protocol's two ASCII modes: the terminal
// (mode 3: prompt, line editing, values in decimal) and the command lines
// of the local service link (mode 0: echo checked, values in
// hexadecimal), with register lines (app.array.index, "=" and a value) and
// the keywords, over a port whose input is the fuzzer's bytes. The modes
// change as the device changes them (TERM, a mode write), and the handler
// of the mode now runs on the rest of the input, as the protocol's loop
// does.
//
// The device: the real System app (security codes "1111" and "2222"), a
// Communications app in slot 1, a Holding Registers app, and the
// terminal's own app (number 1 too, outside the table).
// An input that wrote a register of an app, changed the app's settings or
// wrote the boot area leaves a device that is built anew for the next.
//
// Input: byte 0 the mode (bit 0: terminal, else command lines), a network
// protocol (bit 1: the level only by CODE), a service port (bit 2), the
// security mode (bits 3-4); then chunks as the host types them: a byte
// n < 0xF0 and n bytes, 0xF0 and a u16 length and that many bytes, 0xF1
// another peer, 0xF2 a failed read; other bytes a quiet second.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "osal/osal_debug.h"
#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "qxPort/qxPort.h"
#include "qxSecurity/Security.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace {

constexpr uint8_t kCommSlot = 1;
constexpr uint8_t kHoldSlot = 2;
constexpr uint32_t kMaxHandlerRuns = 32;

// The host's keyboard: chunks of the input, taken when the device finds no
// input; ready while there is input left.
class KeyboardPort : public CPort {
public:
    void Start(const uint8_t* data, size_t size, bool com0)
    {
        at_ = data;
        end_ = data + size;
        in_.clear();
        com0_ = com0;
        failNext_ = false;
        failed_ = false;
        connection_ = 1;
        written = 0;
    }
    bool Open(const char*) override { return true; }
    bool IsReady() override { return at_ < end_ || !in_.empty() || failNext_; }
    void Close() override {}
    void SetReadTimeout(uint32_t) override {}
    int ReadByte() override
    {
        if (in_.empty())
            NextChunk();
        if (in_.empty()) {
            if (failNext_) {
                failNext_ = false;
                return -2;
            }
            return -1;
        }
        const uint8_t b = in_.front();
        in_.pop_front();
        return b;
    }
    int ReadBlock(uint8_t* buf, uint32_t len) override
    {
        uint32_t n = 0;
        while (n < len) {
            const int b = ReadByte();
            if (b < 0)
                break;
            buf[n++] = static_cast<uint8_t>(b);
        }
        return static_cast<int>(n);
    }
    int Write(const uint8_t*, uint32_t len) override
    {
        written += len;
        return static_cast<int>(len);
    }
    int WriteByte(uint8_t, bool) override
    {
        ++written;
        return 1;
    }
    void Delay(uint32_t) override {}
    void Purge(uint32_t) override {}
    void SetRts(bool, uint32_t) override {}
    bool IsCom0() override { return com0_; }
    bool IsNetwork() override { return false; }
    uint32_t GetConnectionId() override { return connection_; }

    uint64_t written = 0;

private:
    void NextChunk()
    {
        if (at_ >= end_)
            return;
        const uint8_t c = *at_++;
        size_t n = 0;
        if (c < 0xF0) {
            n = c;
        } else if (c == 0xF0) {
            if (end_ - at_ < 2) {
                at_ = end_;
                return;
            }
            n = static_cast<size_t>(at_[0] | at_[1] << 8);
            at_ += 2;
        } else if (c == 0xF1) {
            ++connection_;
        } else if (c == 0xF2 && !failed_) {
            // One per input: the protocol pauses after a failed read.
            failNext_ = true;
            failed_ = true;
        }
        n = std::min<size_t>(n, static_cast<size_t>(end_ - at_));
        in_.insert(in_.end(), at_, at_ + n);
        at_ += n;
    }

    bool failed_ = false;
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
    std::deque<uint8_t> in_;
    bool com0_ = false;
    bool failNext_ = false;
    uint32_t connection_ = 1;
};

// The protocol's ASCII handlers over the keyboard port.
class Terminal : public CqxProtocol {
public:
    Terminal(CcommApp* owner, std::shared_ptr<KeyboardPort> port)
        : CqxProtocol(owner, DerivedProtocol{}), port_(std::move(port))
    {
        SetPort(port_);
    }
    ~Terminal() override { Stop(true); }

    // As the protocol's loop: the handler of the mode now, anew after a
    // mode change, until the input is used up.
    void Type(bool network, uint8_t securityMode)
    {
        network_ = network;
        m_settings.securityMode = securityMode;
        m_termLevel.store(0);
        m_termConnection = 0;
        m_line.clear();
        wrote = false;
        for (uint32_t run = 0; run < kMaxHandlerRuns && port_->IsReady(); ++run) {
            ClearReconfigure();
            SetPortClosed(false);
            const uint8_t mode = GetMode();
            if (mode == ProtocolTerminal)
                RunTerminalLoop();
            else if (mode == ProtocolQxLocal)
                RunCommandLines();
            else
                break;  // another protocol serves the port from here on
        }
        ClearReconfigure();
    }
    bool ConfigurePort() override { return true; }  // the line settings are not part of this
    bool IsNetworkProtocol() override { return network_; }
    int AliasRegisterSet(const Register& reg, const void* in, uint32_t length) override
    {
        wrote = true;
        if (!systemWrites.Allowed(reg))
            return 0;
        const int n = CqxProtocol::AliasRegisterSet(reg, in, length);
        qx::fuzz::SystemAppWrites::Done(reg);
        return n;
    }
    bool wrote = false;
    qx::fuzz::SystemAppWrites systemWrites;

private:
    std::shared_ptr<KeyboardPort> port_;
    bool network_ = false;
};

std::shared_ptr<KeyboardPort> g_port;
// The terminal's app: of its own, outside the table, so that a host that
// re-types or removes slot 1 never takes the object that runs this
// protocol away under it (on the device the protocol's thread ends first).
// Its number is 1: what the keywords write goes to slot 1 of the table.
CcommApp* g_owner = nullptr;
CommSettings g_ownerSettings{};
std::unique_ptr<Terminal> g_terminal;
bool g_built = false;
qx::fuzz::FirstBuildTree g_tree;

void StopAll()
{
    g_terminal.reset();
    delete g_owner;
    g_owner = nullptr;
    qx::fuzz::StopDevice();
}

void BuildDevice()
{
    if (!g_tree.Restore()) {
        qx::fuzz::WriteAppTable({{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {10, "Dir = \\Holding"}}, 4);
    }
    qx::fuzz::StartDevice();
    for (uint16_t i = 0; i < 10; ++i)
        AppRegisterSetFloat(kHoldSlot, 0, i, 0.5f + i);
    if (dynamic_cast<CcommApp*>(GetApp(kCommSlot)) == nullptr || GetSysApp() == nullptr)
        std::abort();
    qx::fuzz::DrainLogs();
    g_tree.Keep();
}

// The boot keyword writes the System app's boot area.
bool MentionsBoot(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 4 <= size; ++i)
        if (strncasecmp(reinterpret_cast<const char*>(data + i), "boot", 4) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartQxProcess();
    char row[65] = "Dir = \\Term-1";
    char options[65] = "";
    g_owner = new CcommApp(kCommSlot, row, options, 3);
    g_ownerSettings = g_owner->CopySettings();
    g_port = std::make_shared<KeyboardPort>();
    g_terminal = std::make_unique<Terminal>(g_owner, g_port);
    // Gone before the platform's own objects at exit (made by now).
    std::atexit(StopAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (!g_built) {
        BuildDevice();
        g_built = true;
    }
    const uint8_t cfg = data[0];
    {
        AppLockHold lock(g_owner);
        g_owner->Settings() = g_ownerSettings;
        g_owner->Settings().protocol = (cfg & 1) ? ProtocolTerminal : ProtocolQxLocal;
    }
    g_terminal->systemWrites.NewInput();
    CqxBaseApp* comm = GetApp(kCommSlot);
    const uint8_t commType = GetAppType(kCommSlot);
    auto* commApp = dynamic_cast<CcommApp*>(comm);
    const CommSettings before = commApp != nullptr ? commApp->CopySettings() : CommSettings{};
    g_port->Start(data + 1, size - 1, (cfg & 4) != 0);
    g_terminal->Type((cfg & 2) != 0, static_cast<uint8_t>(((cfg >> 3) & 3) % 3));
    qx::fuzz::DrainLogs();

    // What an input changed in the table (a register line, the keywords
    // that write the app's registers, the boot area) goes with the device.
    bool changed = g_terminal->wrote || MentionsBoot(data, size) || GetApp(kCommSlot) != comm ||
                   GetAppType(kCommSlot) != commType;
    if (!changed) {
        auto* now = dynamic_cast<CcommApp*>(GetApp(kCommSlot));
        const CommSettings after = now != nullptr ? now->CopySettings() : CommSettings{};
        changed = (now == nullptr) != (commApp == nullptr) || std::memcmp(&before, &after, sizeof after) != 0;
    }
    if (changed)
        BuildDevice();
    return 0;
}
