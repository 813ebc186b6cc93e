/*
 * Passes requests from a TCP server port to a serial line and the answers back, one exchange at a
 * time. Run prepares both ports and loops over Exchange, which reads a request, sends it out,
 * collects the reply until the line falls quiet and writes it to the network. Register writes
 * change m_cfg under m_lock and, where the open line is affected, raise m_serialChanged and
 * m_restart; Run then leaves its loop, and its next call opens the line anew. The counters in
 * m_stats are indexed by register number and are read and written without that lock.
 */
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/qxXThruProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxPort/qxSerialPort.h"
#include "qxPort/qxTcpPort.h"
#include "sysApp/ServiceAnnounce.h"

namespace {

constexpr const char* kSettingsFile = "\\XPasThru.cfg";
constexpr uint8_t kPriority = 26;
constexpr uint8_t kAnnunciateIdle = 183;
constexpr uint32_t kIdleSleepMs = 10;
constexpr uint32_t kTakeMs = 200;

std::string Hex(const uint8_t* p, uint32_t n)
{
    if (n == 0)
        return "<empty>";
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

CqxXThruProtocol::CqxXThruProtocol(CcommApp* owner, OSAL_FILE configFile) : CqxTcpProtocol(owner, configFile)
{
    for (auto& s : m_stats)
        s.store(0);
    // Starts at the largest value so that the first measured exchange becomes the minimum.
    m_stats[kMinMs].store(0xFFFFFFFFu);
    // Without a readable settings file the defaults are put in place and saved at once, together
    // with line power mode 2 and register 0.8 set to 1, the value ApplyRow would write for row 0.
    // When the file is found, none of these is touched.
    if (!LoadSettings()) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_cfg = XThruDefaults();
        }
        if (m_owner != nullptr) {
            AppLockHold lock(m_owner);
            m_owner->Settings().linePowerMode = 2;
        }
        SaveSettings();
        const uint8_t one = 1;
        CqxTcpProtocol::RegisterSet(0, 8, &one, RegAccess(1));
    }
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        m_owner->Settings().priority = kPriority;
    }
}

CqxXThruProtocol::~CqxXThruProtocol()
{
    // The stop comes before the close because Run and Exchange use m_serial without a lock.
    Stop(true);
    if (m_serial) {
        m_serial->Close();
        m_serial.reset();
    }
}

XThruSettings CqxXThruProtocol::GetSettings() const
{
    // Callers get a copy of the whole record taken under the lock, so they can work on matching
    // values without holding it.
    std::lock_guard<std::mutex> g(m_lock);
    return m_cfg;
}

bool CqxXThruProtocol::LoadSettings()
{
    if (m_owner == nullptr)
        return false;
    // Starting from the defaults lets fields that a shorter file does not reach keep them: with 48
    // bytes read, firstByteMs would stay at 3000.
    XThruSettings s = XThruDefaults();
    const std::string path = m_owner->MakeAppPath(kSettingsFile);
    const uint32_t n = path.empty() ? 0 : FileRead(path.c_str(), &s, sizeof s, 0);
    if (n == 0)
        return false;
    // The size word from the file is replaced, so the record in use carries its real size whatever
    // was stored.
    s.size = sizeof s;
    std::lock_guard<std::mutex> g(m_lock);
    m_cfg = s;
    return true;
}

bool CqxXThruProtocol::SaveSettings()
{
    if (m_owner == nullptr)
        return false;
    XThruSettings s = GetSettings();
    s.size = sizeof s;
    const std::string path = m_owner->MakeAppPath(kSettingsFile);
    if (path.empty())
        return false;
    // The record and the path are locals by now, so the file can be written without the app lock.
    AppLockReleased released(m_owner);
    // Whole-file replacement: two saves that overlap leave one whole record.
    return FileWriteAtomic(path.c_str(), &s, sizeof s);
}

int CqxXThruProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolEthSerialPassThru, kRevision);
}

std::string CqxXThruProtocol::PortText() const
{
    const int32_t n = GetSettings().port;
    // Both -1 and 0 read as no port.
    if (n <= 0)
        return "None";
    char t[16];
    std::snprintf(t, sizeof t, "COM%d:", static_cast<int>(n));
    return t;
}

// ---- Registers -----------------------------------------------------------------------------

int CqxXThruProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The text form of register 2.19. The array is zeroed and handed over at its full 65 bytes, so
    // the unused tail is zeros.
    if (array == 3 && index == 19) {
        char text[65] = {};
        std::snprintf(text, sizeof text, "%s", PortText().c_str());
        return RegPut(out, access, text, sizeof text);
    }
    if (array != 2)
        return CqxTcpProtocol::RegisterGet(array, index, out, access);
    const XThruSettings c = GetSettings();
    uint32_t v = 0;
    switch (index) {
    case 16: v = c.saved16; break;
    case 17: v = c.configArg; break;
    case 18: v = c.saved18; break;
    // No port, -1, reads as 0xFFFFFFFF.
    case 19: v = static_cast<uint32_t>(c.port); break;
    case 20: v = c.interfaceMode; break;
    case 21: v = c.baudCode; break;
    case 22: v = c.dataBits; break;
    case 23: v = c.parity; break;
    case 24: v = c.stopBits; break;
    case 25: v = c.rtsOnMs; break;
    case 26: v = c.rtsOffMs; break;
    case 27: v = c.firstByteMs; break;
    case 30: v = c.mode; break;
    case 31: v = c.saved31; break;
    case 51: v = c.saved51; break;
    case 53: v = c.device; break;
    case kExchanges: case kFailures: case kLastMs: case kMinMs: case kMaxMs: case kState: case kLastResult:
    case kSerialOut: case kSerialIn: case kReads: case kNetOut: case kNetIn: case kLastSerialOut:
    case kLastSerialIn: case kLastNetOut: case kLastNetIn: case kSerialOpens:
        v = m_stats[index].load();
        break;
    default:
        return CqxTcpProtocol::RegisterGet(array, index, out, access);
    }
    return RegPutValue(out, access, v);
}

int CqxXThruProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The written value is not looked at; the write itself is the command.
    if (array == 0 && index == 39) {
        ClearStatistics();
        return 1;
    }
    if (array == 3 && index == 19) {
        int n = 0;
        char text[66] = {};
        // At most 65 bytes go into 66 zeroed ones, so sscanf finds a terminator even when the
        // caller's text has none.
        std::memcpy(text, in, std::min<uint32_t>(access.size, 65));
        // sscanf counts conversions only, so "COM3" without its colon is taken as 3 too. Text such
        // as "None" converts nothing and goes to the base class.
        if (std::sscanf(text, "COM%d:", &n) != 1 && std::sscanf(text, "com%d:", &n) != 1)
            return CqxTcpProtocol::RegisterSet(array, index, in, access);
        SelectPort(n);
        SaveSettings();
        return 65;
    }
    if (array != 2)
        return CqxTcpProtocol::RegisterSet(array, index, in, access);
    const uint32_t v = ValueAt<uint32_t>(in);
    // Marks the values that Configure takes when the line is opened. The RTS times and firstByteMs
    // are read from the settings at each exchange, so a change to them needs no new opening.
    bool serial = false;
    bool announce = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        XThruSettings& c = m_cfg;
        switch (index) {
        case 16: c.saved16 = v; break;
        case 18: c.saved18 = v; break;
        case 25: c.rtsOnMs = v; break;
        case 26: c.rtsOffMs = v; break;
        case 27: c.firstByteMs = v; break;
        // Compared before it is assigned, because the published service type depends on the mode
        // and only a real change is announced.
        case 30: announce = c.mode != v; c.mode = v; break;
        case 31: c.saved31 = v; break;
        case 51: c.saved51 = v; break;
        case 17: c.configArg = v; serial = true; break;
        case 20: c.interfaceMode = v; serial = true; announce = true; break;
        case 21: c.baudCode = v; serial = true; break;
        case 22: c.dataBits = v; serial = true; break;
        case 23: c.parity = v; serial = true; break;
        case 24: c.stopBits = v; serial = true; break;
        // These need more than an assignment. SelectPort and ApplyRow take m_lock themselves, so
        // they run after this block has released it; a std::mutex must not be locked twice by one
        // thread.
        case 19: case 53: break;
        default: return CqxTcpProtocol::RegisterSet(array, index, in, access);
        }
    }
    if (index == 19)
        SelectPort(static_cast<int32_t>(v));
    if (index == 53)
        ApplyRow(v);
    if (serial) {
        // Raised before m_restart: if Run saw the restart alone, it could leave, come back, find
        // the line unchanged and go on with the old settings.
        m_serialChanged.store(true);
        m_restart.store(true);
    }
    SaveSettings();
    if (announce)
        AnnounceService();
    return 4;
}

void CqxXThruProtocol::ClearStatistics()
{
    for (uint16_t i : {kExchanges, kFailures, kLastMs, kMaxMs, kLastResult, kSerialOut, kSerialIn})
        m_stats[i].store(0);
    for (uint16_t i = kNetOut; i <= kSerialOpens; ++i)
        m_stats[i].store(0);
    // Back to the largest value, since no later exchange could go below a 0.
    m_stats[kMinMs].store(0xFFFFFFFFu);
}

void CqxXThruProtocol::SelectPort(int32_t n)
{
    // The present port is kept unless a case below replaces it: a negative n clears it, and a
    // positive n is taken if it exists and is free or already this app's. With 2 ports, asking for
    // 3 changes nothing, and neither does 0.
    int32_t chosen = GetSettings().port;
    if (n < 0) {
        chosen = -1;
    } else if (n > 0) {
        // If the register read stores nothing this stays 0, and every positive n is refused.
        uint8_t ports = 0;
        {
            AppLockReleased released(m_owner);
            AppRegisterGet(0, 43, 12, &ports, 1);
        }
        char name[16];
        std::snprintf(name, sizeof name, "COM%d:", static_cast<int>(n));
        const uint8_t owner = m_owner != nullptr ? m_owner->FindPortOwner(name) : 0;
        // Another app's line is never taken.
        if (n <= ports && (owner == 0 || (m_owner != nullptr && owner == m_owner->GetAppNo())))
            chosen = n;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        changed = m_cfg.port != chosen;
        m_cfg.port = chosen;
    }
    // Raised even when the number stays the same, so writing the present port again still opens
    // the line anew.
    m_serialChanged.store(true);
    m_restart.store(true);
    if (changed)
        AnnounceService();
}

void CqxXThruProtocol::ApplyRow(uint32_t row)
{
    // An unknown row changes nothing, not even the stored device number.
    if (row >= kXThruDeviceRows)
        return;
    const XThruDeviceRow& r = XThruDeviceTable[row];
    {
        // The row goes in under one hold of the lock, so GetSettings cannot return a mix of two
        // rows. The port is not part of a row and stays as it was.
        std::lock_guard<std::mutex> g(m_lock);
        XThruSettings& c = m_cfg;
        c.device = row;
        c.mode = r.mode;
        c.saved16 = r.saved16;
        c.saved18 = r.saved18;
        c.firstByteMs = r.firstByteMs;
        c.interfaceMode = r.interfaceMode;
        c.baudCode = r.baudCode;
        c.dataBits = r.dataBits;
        c.parity = r.parity;
        c.stopBits = r.stopBits;
        c.rtsOnMs = r.rtsOnMs;
        c.rtsOffMs = r.rtsOffMs;
        c.configArg = r.configArg;
    }
    // The time-out and the response delay are kept outside m_cfg, the first in the base class's
    // register 0.8 and the second in the app's settings, so SaveSettings does not cover them.
    const uint8_t timeout = static_cast<uint8_t>(r.requestTimeout);
    CqxTcpProtocol::RegisterSet(0, 8, &timeout, RegAccess(1));
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        m_owner->Settings().responseDelayMs = static_cast<uint16_t>(r.responseDelay);
        m_owner->MarkSettingsChanged();
    }
    m_serialChanged.store(true);
    m_restart.store(true);
}

// ---- Announcement ----------------------------------------------------------------------------

void CqxXThruProtocol::AnnounceService()
{
    if (m_owner == nullptr)
        return;
    const XThruSettings c = GetSettings();
    // The service type follows the mode; for any value other than these two nothing is published.
    const char* type = c.mode == kXThruModeModbus ? "_serialptmodbus._tcp"
                       : c.mode == kXThruModeRaw  ? "_serialptraw._tcp"
                                                  : nullptr;
    if (type == nullptr)
        return;
    char name[65] = {};
    char partNumber[65] = {};
    m_owner->GetName(name);
    GetPartNumber(partNumber);
    const CommSettings s = m_owner->CopySettings();
    char port[65] = {};
    std::snprintf(port, sizeof port, "%.64s", s.portName);
    const uint8_t appNo = m_owner->GetAppNo();
    // What is needed from the owner has been copied into locals above, because the register reads
    // and the publishing run without its lock.
    AppLockReleased released(m_owner);
    char station[65] = {};
    char mac[65] = {};
    AppRegisterGet(0, 0, 4, station, sizeof station);
    AppRegisterGet(0, 0, 31, mac, sizeof mac);
    // Ends both texts within their arrays whatever the register reads stored.
    station[64] = 0;
    mac[64] = 0;
    static const char* kInterfaces[3] = {"RS232", "RS485", "RS422"};
    char t[7][80];
    // The limit of 50 characters keeps an entry inside its 80 bytes: "StationID=" and its value
    // take at most 60 and a terminator.
    std::snprintf(t[0], sizeof t[0], "Model=%.50s", GetCurrentDeviceName());
    std::snprintf(t[1], sizeof t[1], "StationID=%.50s", station);
    std::snprintf(t[2], sizeof t[2], "PN=%.50s", partNumber);
    std::snprintf(t[3], sizeof t[3], "SPort=COM%lu", static_cast<unsigned long>(c.port < 0 ? 0 : c.port));
    // Register writes store any number here, so the index is checked before use; 3 or more is
    // shown as RS232. The device row below is guarded in the same way and falls back to row 0.
    std::snprintf(t[4], sizeof t[4], "Interface=%s", kInterfaces[c.interfaceMode < 3 ? c.interfaceMode : 0]);
    std::snprintf(t[5], sizeof t[5], "MAC=%.50s", mac);
    std::snprintf(t[6], sizeof t[6], "AttachedDevice=%s", XThruDeviceTable[c.device < kXThruDeviceRows ? c.device : 0].name);
    // The null pointer marks the end of the list.
    const char* txt[8] = {t[0], t[1], t[2], t[3], t[4], t[5], t[6], nullptr};
    PublishService(name, appNo, port, type, txt);
}

// ---- Serial line ------------------------------------------------------------------------------

void CqxXThruProtocol::OpenSerial()
{
    // Cleared before the settings are read, so a change that arrives while the line is being
    // opened raises it again and is not lost.
    m_serialChanged.store(false);
    if (m_serial && m_serial->IsReady()) {
        SetLinePowerOutputs(m_serial.get(), false, 1);
        m_serial->Purge(kPurgeTxClear | kPurgeRxClear);
        m_serial->Close();
    }
    if (!m_serial)
        m_serial = std::make_unique<CSerialPort>();
    const XThruSettings c = GetSettings();
    const std::string name = c.port > 0 ? PortText() : std::string("none");
    if (!m_serial->Open(name.c_str())) {
        // With no port chosen a failed open is the normal case, so it is not counted.
        if (c.port > 0)
            m_stats[kFailures].fetch_add(1);
        return;
    }
    m_serial->Configure(static_cast<uint8_t>(c.baudCode), static_cast<uint8_t>(c.dataBits), static_cast<uint8_t>(c.parity),
                        static_cast<uint8_t>(c.stopBits), static_cast<uint8_t>(c.interfaceMode), c.configArg);
    m_stats[kSerialOpens].fetch_add(1);
}

void CqxXThruProtocol::ApplyPowerMode()
{
    const int mode = m_owner->CopySettings().linePowerMode;
    // Run calls this on each pass, so the outputs are written only when the mode differs from the
    // one last applied.
    if (mode == m_lastPowerMode || !m_serial)
        return;
    SetLinePowerOutputs(m_serial.get(), true, static_cast<uint8_t>(mode));
    m_lastPowerMode = mode;
}

// ---- Loop --------------------------------------------------------------------------------------

void CqxXThruProtocol::Run()
{
    if (m_owner == nullptr || CreatePort(PortTypeTcpServer) == nullptr)
        return;
    // Cleared before the settings are looked at: a change made from here on ends the loop below.
    m_restart.store(false);
    // A line that is ready and unchanged stays open from one call to the next, so a restart for
    // the network side alone leaves it as it is.
    if (!m_serial || !m_serial->IsReady() || m_serialChanged.load())
        OpenSerial();
    ApplyPowerMode();
    if (!IsPortReady()) {
        const CommSettings s = m_owner->CopySettings();
        if (s.portName[0] == 0 || strncasecmp(s.portName, "none", 4) == 0 || !OpenAppPort())
            return;
    }
    SetPriority(m_owner->CopySettings().priority);
    // ReadRequest works out for itself where a request ends, so the server gets no framer.
    if (auto* server = dynamic_cast<CServerPort*>(GetPort().get())) {
        server->SetRequestFramer(nullptr);
        server->SetTakeLimit(kTakeMs);
    }
    const uint8_t appNo = m_owner->GetAppNo();
    for (;;) {
        // The app table counts its rows from 1.
        uint8_t status = 0;
        AppTableGetStatus(static_cast<uint8_t>(appNo + 1), &status);
        // m_restart is looked at only here, between exchanges, so a changed line setting waits
        // until the running exchange is over.
        if (status != kSlotStatusStarted || ShouldStop() || IsPortClosed() || !IsPortReady() || m_restart.load())
            break;
        ApplyPowerMode();
        m_stats[kState].store(0);
        SetAnnunciator(kAnnunciateIdle);
        // The shared pointer keeps the network port alive for this pass.
        std::shared_ptr<CPort> net = GetPort();
        if (!m_serial || !m_serial->IsReady() || !net) {
            WaitTOS(0);
            break;  // the line is opened again at the next pass
        }
        if (m_serial->SetPower(true) && net->SetPower(true)) {
            Exchange();
            net->SetPower(false);
            m_serial->SetPower(false);
        } else {
            // Keeps the loop from spinning while a port cannot be powered.
            OSAL_sleep(kIdleSleepMs);
        }
    }
}

void CqxXThruProtocol::Trace(uint32_t direction, const uint8_t* data, uint32_t n)
{
    // Puts the port before the bytes, so 01 03 on port 1 is traced as "COM1: 0103".
    const std::string text = PortText() + " " + Hex(data, n);
    TracePacket(direction, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), true);
}

void CqxXThruProtocol::Fail(uint32_t result)
{
    m_stats[kLastResult].store(result);
    m_stats[kFailures].fetch_add(1);
}

std::vector<uint8_t> CqxXThruProtocol::ReadRequest(bool* readAny)
{
    // readAny separates silence from bytes that made no usable request. Exchange reports
    // kXThruNoRequest only for silence; in the other case it returns with the last result
    // unchanged.
    std::shared_ptr<CPort> net = GetPort();
    *readAny = false;
    std::vector<uint8_t> req;
    if (!net)
        return req;
    net->SetReadTimeout(m_owner->CopySettings().timeoutMs);
    if (GetSettings().mode == kXThruModeModbus) {
        // The head tells the length: exactly that much is the request, and
        // what does not come whole is not sent.
        uint8_t head[kXThruMbapHead];
        const int h = net->ReadBlock(head, sizeof head);
        *readAny = h > 0;
        uint16_t length = 0;
        if (h != static_cast<int>(sizeof head) || !XThruHeadLength(head, &length))
            return req;
        req.assign(head, head + sizeof head);
        // The head check keeps length at 263 or less, so the request never exceeds 269 bytes.
        req.resize(sizeof head + length);
        if (net->ReadBlock(req.data() + sizeof head, length) != static_cast<int>(length)) {
            req.clear();
            return req;
        }
    } else {
        req.resize(kXThruNetworkMax);
        // A raw request carries no length. One byte is waited for, then a single read takes up to
        // 259 more; if that read brings nothing, the one byte is the request.
        const int first = net->ReadBlock(req.data(), 1);
        if (first != 1) {
            req.clear();
            return req;
        }
        *readAny = true;
        const int more = net->Read(req.data() + 1, kXThruNetworkMax - 1);
        req.resize(1 + static_cast<size_t>(more > 0 ? more : 0));
    }
    // Reached only with a complete request, so bytes of a rejected head or a request cut short are
    // not counted.
    m_stats[kNetIn].fetch_add(static_cast<uint32_t>(req.size()));
    m_stats[kLastNetIn].store(static_cast<uint32_t>(req.size()));
    return req;
}

void CqxXThruProtocol::Exchange()
{
    // Taken before the wait for the request, so the times stored at the end include that wait.
    const uint32_t start = OSAL_get_time_ms();
    const XThruSettings c = GetSettings();
    m_stats[kState].store(1);
    bool readAny = false;
    const std::vector<uint8_t> req = ReadRequest(&readAny);
    if (req.empty()) {
        if (!readAny) {
            m_stats[kLastResult].store(kXThruNoRequest);
            QX_LOCATION();
            PrintDebugString("Could not read data from tcp port");
        }
        return;
    }
    std::vector<uint8_t> out;
    if (c.mode == kXThruModeModbus) {
        // Also fills m_kept, which the answer needs further down. A head announcing length 4
        // passes the check in ReadRequest, but its 10 bytes are below the minimum of 11 and are
        // dropped here, before anything is sent.
        if (!XThruMbapToRtu(req.data(), static_cast<uint32_t>(req.size()), &m_kept, &out))
            return;
    } else {
        out = req;
    }
    Trace(kTraceReceived, req.data(), static_cast<uint32_t>(req.size()));
    // Out of the serial line.
    const CommSettings s = m_owner->CopySettings();
    if (s.responseDelayMs != 0)
        OSAL_sleep(s.responseDelayMs);
    // RTS encloses the write and is lowered before the result is tested, so a failed write does
    // not leave it raised.
    m_serial->SetRts(true, c.rtsOnMs);
    // Drops what is left of an earlier answer, which could otherwise be taken for the answer to
    // this request.
    m_serial->Purge(kPurgeRxClear);
    const int w = m_serial->Write(out.data(), static_cast<uint32_t>(out.size()));
    m_serial->SetRts(false, c.rtsOffMs);
    if (w <= 0) {
        Fail(kXThruSerialWriteFailed);
        QX_LOCATION();
        PrintDebugString("Serial port write failed");
        return;
    }
    m_stats[kSerialOut].fetch_add(static_cast<uint32_t>(w));
    m_stats[kLastSerialOut].store(static_cast<uint32_t>(w));
    Trace(kTraceSent, out.data(), static_cast<uint32_t>(out.size()));
    // The answer: the first byte within 2.27, then until the line is quiet.
    m_stats[kState].store(2);
    std::vector<uint8_t> in;
    m_serial->SetReadTimeout(c.firstByteMs);
    int b = m_serial->ReadByte();
    uint32_t reads = 0;
    if (b >= 0) {
        in.push_back(static_cast<uint8_t>(b));
        ++reads;
        // The first byte may take as long as firstByteMs, but after it a short silence ends the
        // answer: 4 ms for baud code 3.
        m_serial->SetReadTimeout(XThruGapMs(c.baudCode));
        // The size is tested before the read, so no byte is taken from the line and then dropped
        // at the limit. A stop request also ends the collection, and what came so far is still
        // handled.
        while (in.size() < kXThruSerialMax && !ShouldStop() && (b = m_serial->ReadByte()) >= 0) {
            in.push_back(static_cast<uint8_t>(b));
            ++reads;
        }
    }
    m_stats[kReads].store(reads);
    m_stats[kSerialIn].fetch_add(static_cast<uint32_t>(in.size()));
    m_stats[kLastSerialIn].store(static_cast<uint32_t>(in.size()));
    if (in.empty()) {
        Fail(kXThruNoAnswer);
        return;
    }
    Trace(kTraceReceived, in.data(), static_cast<uint32_t>(in.size()));
    std::vector<uint8_t> answer;
    if (c.mode == kXThruModeModbus) {
        const XThruAnswer found = XThruFindAnswer(in.data(), static_cast<uint32_t>(in.size()), m_kept.unit);
        // A candidate that failed its CRC points to a damaged answer; without one, the bytes held
        // nothing for this unit and count as no answer.
        if (found.offset < 0) {
            Fail(found.crcSeen ? kXThruBadCrc : kXThruNoAnswer);
            QX_LOCATION();
            PrintDebugString("Bad packet at offset=%d, length=%d: '%s', request was '%s'", 0,
                             static_cast<int>(in.size()), Hex(in.data(), static_cast<uint32_t>(in.size())).c_str(),
                             Hex(req.data(), static_cast<uint32_t>(req.size())).c_str());
            return;
        }
        // Noise before the answer is no failure of the exchange.
        answer = XThruRtuToMbap(m_kept, in.data() + found.offset, found.length);
    } else {
        answer = in;
    }
    // Back to the network.
    m_stats[kState].store(3);
    std::shared_ptr<CPort> net = GetPort();
    // Without a port nw is 0. The answer is not empty at this point, so that ends as a failed
    // write below, as does a write that took only part of it.
    const int nw = net ? net->Write(answer.data(), static_cast<uint32_t>(answer.size())) : 0;
    if (net)
        net->Purge(0);
    m_stats[kNetOut].fetch_add(static_cast<uint32_t>(nw > 0 ? nw : 0));
    m_stats[kLastNetOut].store(static_cast<uint32_t>(nw > 0 ? nw : 0));
    if (nw != static_cast<int>(answer.size())) {
        Fail(kXThruNetWriteFailed);
        QX_LOCATION();
        PrintDebugString("TCP write error");
    } else {
        m_stats[kLastResult].store(kXThruOk);
    }
    // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
    // is 32.
    const uint32_t d = OSAL_get_time_ms() - start;
    m_stats[kLastMs].store(d);
    if (d < m_stats[kMinMs].load())
        m_stats[kMinMs].store(d);
    if (d > m_stats[kMaxMs].load())
        m_stats[kMaxMs].store(d);
    // An exchange whose network write failed is counted here as well as in kFailures; one that
    // ended earlier through Fail is counted only there and leaves the times alone.
    m_stats[kExchanges].fetch_add(1);
}
