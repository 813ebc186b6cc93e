/*
 * Copies bytes between two serial ports in both directions and keeps the second port's name in a
 * configuration section and a register. A set-up, run once by a short-lived thread or by a write
 * to either name register, closes what runs, checks that this app owns both names, opens and
 * configures the ports and starts the base class's thread, which copies in Run. The running flag
 * goes up once both ports are open and tells a later set-up or the destructor that there is
 * something to close. The app's lock guards the second name and serialises set-ups, so the
 * destructor releases it while joining the set-up thread.
 */
#include "commApp/Protocol/PassThru/PassThruProtocol.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kSetUpJoinMs = 10000;
// A port that fails is not asked again at once.
constexpr uint32_t kFailedPortPauseMs = 10;

// Four letters are compared without regard to case, so "NONE" counts as no name, and so does a
// longer name that begins that way.
bool IsNoName(const char* name)
{
    return name == nullptr || name[0] == 0 || strncasecmp(name, "none", 4) == 0;
}

std::shared_ptr<CSerialPort> MakeSerial()
{
    return std::make_shared<CSerialPort>();
}

// Moves what the port has now (at most one chunk) to the other port: the
// bytes moved, 0 when none were there, -1 when the port failed.
int MoveChunk(CSerialPort& from, CSerialPort& to, uint8_t* buf, uint32_t max)
{
    if (!from.IsOpen())
        return -1;
    const int n = from.Read(buf, max);
    if (n > 0)
        to.Write(buf, static_cast<uint32_t>(n));
    // A negative read result is folded into 0, so Run sees -1 only for a port that is not open.
    return n > 0 ? n : 0;
}

}  // namespace

// The base class gets no thread entry, so Launch starts nothing here; copying begins when SetUp
// calls Start.
CPassThruProtocol::CPassThruProtocol(CcommApp* owner, OSAL_FILE configFile, SerialPortMaker maker)
    : CProtocol(owner, nullptr), m_maker(maker ? maker : &MakeSerial)
{
    std::shared_ptr<CSerialPort> first = m_maker();
    first->SetPortType(PortTypeSerial);
    SetPort(first);
    m_second = m_maker();
    m_second->SetPortType(PortTypeSerial);
    LoadConfig(configFile);
    // Comes last because the new thread uses the ports and names set above. Without app threads
    // nothing is opened until a name register is written.
    if (AppThreadsEnabled.load() != 0)
        m_setUpThread = OSAL_thread_create("", &CPassThruProtocol::SetUpThread, this, 0, OSAL_SCHED_OTHER, 2, false);
}

CPassThruProtocol::~CPassThruProtocol()
{
    // Set before the join, so a thread still waiting for the app leaves without opening a port.
    m_setUpCancel.store(1);
    if (m_setUpThread != nullptr) {
        // SetUp takes the app's lock; joining with it held could keep that thread waiting for the
        // whole join time.
        AppLockReleased released(m_owner);
        if (OSAL_thread_join(m_setUpThread, kSetUpJoinMs) != OSAL_OK) {
            QX_LOCATION();
            PrintDebugString("Pass-through set-up thread did not end");
        }
        OSAL_thread_delete(m_setUpThread);
        m_setUpThread = nullptr;
    }
    if (m_running.load() != 0)
        ClosePorts();
    // Stopped here and not left to the base destructor: Stop still reaches this class's ClosePort,
    // which ends a wait on the second port.
    Stop(true);
    if (m_second)
        m_second->Close();
}

uint32_t CPassThruProtocol::SetUpThread(void* arg)
{
    auto* p = static_cast<CPassThruProtocol*>(arg);
    WaitAppUnlocked(p->m_owner);
    // Tested after the wait, since the destructor may have cancelled the set-up meanwhile.
    if (p->m_setUpCancel.load() == 0 && !p->ShouldStop())
        p->SetUp(true);
    return 0;
}

// ---- Configuration section ----------------------------------------------------------

bool CPassThruProtocol::LoadConfig(OSAL_FILE file)
{
    PassThruSection s{};
    // The 8 bytes are the tag and the revision. The name is read only once the tag matches; the
    // revision is not compared.
    if (FileHandleValid(file) && FileRead(file, &s, 8) == 8 && s.tag == kPartNumber) {
        FileRead(file, s.secondName, sizeof s.secondName);
        // The file may fill all 65 bytes, so the end of the string is forced.
        s.secondName[sizeof s.secondName - 1] = 0;
        SetSecondName(s.secondName);
        return true;
    }
    SetSecondName("None");
    return false;
}

bool CPassThruProtocol::SaveConfig(OSAL_FILE file)
{
    if (!FileHandleValid(file))
        return false;
    PassThruSection s{};
    s.tag = kPartNumber;
    s.revision = kRevision;
    {
        // The block ends the lock before the file is written; only the copy needs it.
        AppLockHold lock(m_owner, kRegisterLockMs);
        std::memcpy(s.secondName, m_secondName, sizeof s.secondName);
    }
    return FileWrite(file, &s, sizeof s) == sizeof s;
}

void CPassThruProtocol::SetSecondName(const char* name)
{
    AppLockHold lock(m_owner, kRegisterLockMs);
    // Clearing first keeps the tail of a longer old name out of the register and the file, which
    // both carry the full field.
    std::memset(m_secondName, 0, sizeof m_secondName);
    std::snprintf(m_secondName, sizeof m_secondName, "%.64s", name ? name : "");
}

// ---- Registers ----------------------------------------------------------------------------

int CPassThruProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == 0 && index == 7)
        return RegPutValue(out, access, m_running.load());
    if (array != 3)
        return 0;
    // At most 64 bytes are copied in, so the last one stays zero and ends the name.
    char name[65] = {};
    if (index == 3) {
        const CommSettings s = m_owner->CopySettings();
        std::memcpy(name, s.portName, 64);
    } else if (index == 5) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        std::memcpy(name, m_secondName, 64);
    } else {
        return 0;
    }
    return RegPut(out, access, name, sizeof name);
}

int CPassThruProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    if (array != 3 || in == nullptr)
        return 0;
    char name[65] = {};
    // The caller must supply 64 readable bytes, however short the name is.
    std::memcpy(name, in, 64);
    if (index == 3) {
        if (!m_owner->SetPortName(name))
            return 0;
        SetUp();
        return 65;
    }
    if (index == 5) {
        // An owner of any number blocks the store, this app included. Writing the name already in
        // force therefore changes nothing but still restarts the copying.
        if (m_owner->FindPortOwner(name) == 0)
            SetSecondName(name);
        SetUp();
        return 65;
    }
    return 0;
}

int CPassThruProtocol::RegisterType(uint8_t) { return -1; }
int CPassThruProtocol::RegisterSize(uint8_t) { return 0; }

int CPassThruProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

// ---- Set-up ---------------------------------------------------------------------------------

void CPassThruProtocol::DropNameUsedElsewhere(bool second)
{
    char saved[65] = {};
    if (second) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        std::memcpy(saved, m_secondName, sizeof saved);
    } else {
        std::memcpy(saved, m_owner->CopySettings().portName, 64);
    }
    if (IsNoName(saved))
        return;
    // Cleared while the check runs, so that this app does not find itself.
    if (second)
        SetSecondName("");
    else
        m_owner->StorePortName("");
    const uint8_t user = m_owner->FindPortOwner(saved);
    const bool elsewhere = user != 0 && user != m_owner->GetAppNo();
    const char* keep = elsewhere ? "None" : saved;
    if (second)
        SetSecondName(keep);
    else
        m_owner->StorePortName(keep);
    // Clearing and restoring the same name is no change; the settings are marked only when the
    // name was lost.
    if (elsewhere)
        m_owner->MarkSettingsChanged();
}

void CPassThruProtocol::SetUp(bool initial)
{
    AppLockHold lock(m_owner, kRegisterLockMs);
    if (!lock || (initial && m_setUpDone))
        return;
    // Set before the checks, so a set-up that fails below also makes the set-up thread's first one
    // unnecessary.
    m_setUpDone = true;
    if (m_running.load() != 0)
        ClosePorts();
    char first[65] = {};
    char second[65] = {};
    std::memcpy(first, m_owner->CopySettings().portName, 64);
    std::memcpy(second, m_secondName, 64);
    const uint8_t self = m_owner->GetAppNo();
    if (IsNoName(first) || IsNoName(second) || m_owner->FindPortOwner(first) != self ||
        m_owner->FindPortOwner(second) != self) {
        // Only a name held by another app becomes "None"; a name nobody holds is put back as it
        // was.
        DropNameUsedElsewhere(false);
        DropNameUsedElsewhere(true);
        return;
    }
    std::shared_ptr<CPort> port = GetPort();
    if (!port) {
        // The copying thread's stop freed the first port: a new one.
        std::shared_ptr<CSerialPort> fresh = m_maker();
        fresh->SetPortType(PortTypeSerial);
        SetPort(fresh);
        port = fresh;
    }
    if (!port->Open(first)) {
        m_owner->StorePortName("None");
        m_owner->MarkSettingsChanged();
        return;
    }
    if (!m_second->Open(second)) {
        // The first port is not kept open alone when the second cannot be opened.
        port->Close();
        SetSecondName("None");
        m_owner->MarkSettingsChanged();
        return;
    }
    // Both ports are open from here on, so the failures below go through ClosePorts, which clears
    // the flag again.
    m_running.store(1);
    const CommSettings s = m_owner->CopySettings();
    if (!port->Configure(s.baudCode, s.dataBits, s.parity, s.stopBits, s.interfaceMode, s.timeoutMs)) {
        ClosePorts();
        m_owner->SetPortName("None");
        return;
    }
    if (!m_second->Configure(s.baudCode, s.dataBits, s.parity, s.stopBits, s.interfaceMode, s.timeoutMs)) {
        ClosePorts();
        SetSecondName("None");
        m_owner->MarkSettingsChanged();
        return;
    }
    ClaimPorts();
    // Started after both ports are configured, so no byte is copied with other line settings. The
    // thread body waits for the app to be unlocked before it calls Run.
    Start();
}

void CPassThruProtocol::ClaimPorts()
{
    if (m_owner->IsPortCom0())
        if (auto port = GetPort())
            port->ClaimLocalPort();
    if (m_owner->IsPortCom0(m_secondName))
        m_second->ClaimLocalPort();
}

void CPassThruProtocol::ReleasePorts()
{
    if (m_owner->IsPortCom0())
        if (auto port = GetPort())
            port->ReleaseLocalPort();
    if (m_owner->IsPortCom0(m_secondName))
        m_second->ReleaseLocalPort();
}

void CPassThruProtocol::ClosePorts()
{
    // Must come before Stop, which drops the first port and would leave nothing to release.
    ReleasePorts();
    // There is no thread when configuring failed during set-up, so the port is closed directly.
    // Otherwise Stop ends the copying and drops the first port, which is why SetUp may have to
    // make a new one.
    if (m_thread.load() == nullptr) {
        if (auto port = GetPort())
            port->Close();
    } else {
        Stop(true);
    }
    m_second->Close();
    m_running.store(0);
}

void CPassThruProtocol::ClosePort()
{
    CProtocol::ClosePort();
    // Aborted and not closed, because the copying thread may still be using it; the close follows
    // after the join.
    if (IsStopRequested() && m_second)
        m_second->Abort();
}

// ---- Copying ------------------------------------------------------------------------------------

void CPassThruProtocol::Run()
{
    // These references keep both ports alive through the loop even if a stop drops the protocol's
    // own.
    std::shared_ptr<CPort> held = GetPort();
    std::shared_ptr<CSerialPort> first = std::dynamic_pointer_cast<CSerialPort>(held);
    std::shared_ptr<CSerialPort> second = m_second;
    if (!first || !second)
        return;
    // Both directions are served as their bytes arrive: an idle direction
    // never holds the other up. When neither has bytes the thread waits on
    // both at once, at most one read time-out, so a stop ends the copying
    // within it.
    CSerialPort* ports[2] = {first.get(), second.get()};
    uint8_t buf[kChunk];
    while (!ShouldStop()) {
        const int toSecond = MoveChunk(*first, *second, buf, kChunk);
        if (ShouldStop())
            break;
        const int toFirst = MoveChunk(*second, *first, buf, kChunk);
        if (ShouldStop())
            break;
        // Waits only when both directions were idle. If 150 bytes are ready on one port, they can
        // leave as 64, 64 and 22 over three turns.
        if (toSecond > 0 || toFirst > 0)
            continue;
        if (toSecond < 0 || toFirst < 0) {
            OSAL_sleep(kFailedPortPauseMs);
            continue;
        }
        // Read anew for each wait, so a changed time-out applies without a restart; 0 becomes 1
        // ms.
        const uint32_t timeout = m_owner->CopySettings().timeoutMs;
        if (CSerialPort::WaitForInput(ports, 2, timeout != 0 ? timeout : 1) == -2)
            OSAL_sleep(kFailedPortPauseMs);
    }
}
