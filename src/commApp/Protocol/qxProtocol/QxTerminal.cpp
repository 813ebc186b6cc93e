// The own protocol's two ASCII modes: command lines of the local service
// link (mode 0, values in hexadecimal) and the terminal (mode 3, prompt,
// line editing, values in decimal). A line is a register line
// (app.array.index, optionally "=" and a value) or a keyword.
//
// Levels: "CODE" proves a level with a security code. A local link grants
// itself level 2 while the board's security switch is off; a terminal over
// a network never does (a peer proves its level with "CODE"). The level
// and the line belong to the connection they were made on: when another
// peer's bytes arrive both start afresh.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/thProtocol/thProtocol.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "sysApp/sysApp.h"

namespace {

// A line that already holds this many characters is dropped when one more arrives, and collecting
// restarts with that character.
constexpr uint32_t kLineMax = 8192;
// Read time-out of the terminal loop; each one that expires calls Tick once, so idle limits count
// in these units.
constexpr uint32_t kTerminalReadMs = 1000;
// Slept before a loop returns on a failed port, so that a caller that starts it again at once does
// not spin.
constexpr uint32_t kPortFailPauseMs = 100;
constexpr uint8_t kTankGaugeType = 15;
constexpr uint8_t kTankGaugeProtocol = 7;
constexpr const char* kPrompt = "\r\n->";

enum class Keyword { None, Term, Code, Ok, Lb, Lpp, Mode, Tlpt, Boot, Swul };
// hasSet admits the form with a value ("LB=3") and hasGet the bare name ("OK"). minLevel is
// checked in full for the value form only; a bare name with a nonzero minLevel needs just level 1.
struct KeywordRow {
    const char* name;
    Keyword id;
    bool hasSet;
    bool hasGet;
    uint8_t minLevel;
};
constexpr KeywordRow kKeywords[] = {
    {"TERM", Keyword::Term, false, true, 0}, {"CODE", Keyword::Code, true, true, 0},
    {"OK", Keyword::Ok, false, true, 0},     {"LB", Keyword::Lb, true, false, 1},
    {"LPP", Keyword::Lpp, true, false, 1},   {"MODE", Keyword::Mode, false, true, 1},
    {"TLPT", Keyword::Tlpt, true, false, 1}, {"BOOT", Keyword::Boot, true, false, 2},
    {"SWUL", Keyword::Swul, false, true, 0},
};

// Matches without regard to case, so "term" finds TERM. Null means no such keyword, and HandleLine
// then ignores the line without an answer.
const KeywordRow* FindKeyword(const std::string& name)
{
    if (name.empty() || name.size() > 10)
        return nullptr;
    for (const KeywordRow& row : kKeywords)
        if (strcasecmp(row.name, name.c_str()) == 0)
            return &row;
    return nullptr;
}

// Strips spaces and tabs at both ends only. The kept range is s[a] up to but not including s[b];
// for a blank text both meet and the result is empty.
std::string Trim(const std::string& s)
{
    size_t a = 0;
    size_t b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

// Copies the bytes out instead of casting the pointer, because a value buffer carries no alignment
// guarantee for T. The caller must supply at least sizeof(T) bytes.
template <typename T>
T Raw(const uint8_t* v)
{
    T x{};
    std::memcpy(&x, v, sizeof x);
    return x;
}

// The text of a value as the mode shows it; false for a type without one.
bool FormatValue(int type, const uint8_t* v, bool terminal, std::string* out)
{
    char t[160] = {};
    switch (type) {
    case RegTypeBOOL: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
        std::snprintf(t, sizeof t, terminal ? "%u" : "%02X", static_cast<unsigned>(v[0]));
        break;
    // Signed types keep their sign on the terminal only: the byte FF shows as "-1" there and as
    // "FF" on the command line link.
    case RegTypeSCHAR:
        if (terminal)
            std::snprintf(t, sizeof t, "%d", static_cast<int>(static_cast<int8_t>(v[0])));
        else
            std::snprintf(t, sizeof t, "%02X", static_cast<unsigned>(v[0]));
        break;
    case RegTypeSINT:
        if (terminal)
            std::snprintf(t, sizeof t, "%d", static_cast<int>(Raw<int16_t>(v)));
        else
            std::snprintf(t, sizeof t, "%04X", static_cast<unsigned>(Raw<uint16_t>(v)));
        break;
    // The hexadecimal form is padded to the full width of the type: 255 shows as "00FF" on the
    // link and as "255" on the terminal.
    case RegTypeUINT:
        std::snprintf(t, sizeof t, terminal ? "%u" : "%04X", static_cast<unsigned>(Raw<uint16_t>(v)));
        break;
    case RegTypeSLONG:
        if (terminal)
            std::snprintf(t, sizeof t, "%d", Raw<int32_t>(v));
        else
            std::snprintf(t, sizeof t, "%08X", Raw<uint32_t>(v));
        break;
    case RegTypeULONG: case RegTypePI:
        std::snprintf(t, sizeof t, terminal ? "%u" : "%08X", Raw<uint32_t>(v));
        break;
    // The link shows the bit pattern, not a number: 1.0 is "3F800000" there and "1" on the
    // terminal. ParseValue reads both forms back the same way.
    case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT:
        if (terminal)
            std::snprintf(t, sizeof t, "%g", static_cast<double>(Raw<float>(v)));
        else
            std::snprintf(t, sizeof t, "%08X", Raw<uint32_t>(v));
        break;
    // Text looks the same in both modes. The precision stops the read after 64 characters even
    // when the value has no terminator.
    case RegTypeSTRING:
        std::snprintf(t, sizeof t, "%.64s", reinterpret_cast<const char*>(v));
        break;
    case RegTypeREGISTER: {
        const Register r = Raw<Register>(v);
        std::snprintf(t, sizeof t, "%u.%u.%u", r.app, r.array, r.index);
        break;
    }
    case RegTypeSINT64:
        if (terminal)
            std::snprintf(t, sizeof t, "%" PRId64, Raw<int64_t>(v));
        else
            std::snprintf(t, sizeof t, "%016" PRIX64, Raw<uint64_t>(v));
        break;
    case RegTypeUINT64:
        std::snprintf(t, sizeof t, terminal ? "%" PRIu64 : "%016" PRIX64, Raw<uint64_t>(v));
        break;
    case RegTypeDOUBLE:
        if (terminal)
            std::snprintf(t, sizeof t, "%#.15e", Raw<double>(v));
        else
            std::snprintf(t, sizeof t, "%016" PRIX64, Raw<uint64_t>(v));
        break;
    default:
        return false;
    }
    *out = t;
    return true;
}

// The value of a text as the mode reads it (buffer zeroed first; a text
// that does not parse leaves zeros). False for a type without a text form.
bool ParseValue(int type, const std::string& text, bool terminal, uint8_t* v, uint32_t size)
{
    std::memset(v, 0, size);
    const char* s = text.c_str();
    const int base = terminal ? 10 : 16;
    // Copies no more than the register's own size, so a register smaller than its type's usual
    // width cannot make the copy run past the size given.
    auto store = [v, size](const void* x, uint32_t n) { std::memcpy(v, x, n < size ? n : size); };
    switch (type) {
    case RegTypeBOOL: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO: case RegTypeSCHAR: {
        // One path serves signed and unsigned bytes, since the cast keeps the low eight bits: on
        // the terminal "-1" stores FF and "300" stores 44.
        const uint8_t x = static_cast<uint8_t>(std::strtol(s, nullptr, base));
        store(&x, 1);
        return true;
    }
    case RegTypeSINT: case RegTypeUINT: {
        const uint16_t x = static_cast<uint16_t>(std::strtol(s, nullptr, base));
        store(&x, 2);
        return true;
    }
    case RegTypeSLONG: case RegTypeULONG: case RegTypePI: {
        // A long long holds the whole unsigned 32-bit range even where long has 32 bits; the cast
        // then turns "-1" into FFFFFFFF.
        const uint32_t x = static_cast<uint32_t>(std::strtoll(s, nullptr, base));
        store(&x, 4);
        return true;
    }
    case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypeAISTRUCT: {
        if (terminal) {
            const float x = std::strtof(s, nullptr);
            store(&x, 4);
        } else {
            // Hexadecimal text is taken as the bit pattern of the float: "3F800000" stores 1.0.
            const uint32_t x = static_cast<uint32_t>(std::strtoul(s, nullptr, 16));
            store(&x, 4);
        }
        return true;
    }
    case RegTypeSTRING:
        // At most 64 characters and a terminator are written, fewer when the register is smaller,
        // so the stored text is cut to fit and still terminated.
        std::snprintf(reinterpret_cast<char*>(v), size < 65 ? size : 65, "%.64s", s);
        return true;
    case RegTypeREGISTER: {
        Register r{};
        ParseRegister(s, &r);
        store(&r, sizeof r);
        return true;
    }
    case RegTypeSINT64: case RegTypeUINT64: {
        const uint64_t x = terminal ? static_cast<uint64_t>(std::strtoll(s, nullptr, 10)) : std::strtoull(s, nullptr, 16);
        store(&x, 8);
        return true;
    }
    case RegTypeDOUBLE: {
        if (terminal) {
            const double x = std::strtod(s, nullptr);
            store(&x, 8);
        } else {
            const uint64_t x = std::strtoull(s, nullptr, 16);
            store(&x, 8);
        }
        return true;
    }
    case RegTypeSTRUCT:
        return true;  // not parsed: a zeroed value is written
    default:
        return false;
    }
}

}  // namespace

// Also sets m_lineOutput, which tells RunCommandLines that the line had an answer and needs a
// closing carriage return. Empty text counts as no answer.
void CqxProtocol::WriteText(const char* text)
{
    if (text == nullptr || *text == 0)
        return;
    m_lineOutput = true;
    // True while RunCommandLines serves the link. The text then goes byte by byte, and the rest is
    // given up at the first byte that WriteByte reports as not sent.
    if (m_verifyEcho) {
        // The local service link echoes what it is sent.
        for (const char* p = text; *p != 0; ++p)
            if (WriteByte(static_cast<uint8_t>(*p), true) == 0)
                break;
        return;
    }
    Write(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

// Must run after a byte is read and before that byte is used; otherwise a new peer's first
// character would join the old peer's line and run with its level. Without a port the id counts as
// 0.
void CqxProtocol::TerminalConnectionCheck()
{
    std::shared_ptr<CPort> port = GetPort();
    const uint32_t id = port ? port->GetConnectionId() : 0;
    if (id == m_termConnection)
        return;
    m_termConnection = id;
    m_termLevel.store(0);
    m_line.clear();
}

void CqxProtocol::HandleLine(const char* text, bool terminal)
{
    const std::string line = text != nullptr ? text : "";
    // The first "=" separates name and value, and a space does so only when there is no "=". So
    // "5.0.3 = 12" splits into "5.0.3" and "12", "CODE 1234" also works, and a value may itself
    // contain "=". A trailing "=" is a set with an empty value.
    size_t sep = line.find('=');
    if (sep == std::string::npos)
        sep = line.find(' ');
    const bool hasValue = sep != std::string::npos;
    const std::string name = Trim(hasValue ? line.substr(0, sep) : line);
    const std::string value = hasValue ? Trim(line.substr(sep + 1)) : std::string();
    const uint8_t level = m_termLevel.load();
    if (name.empty())
        return;

    // A leading digit marks a register address, so no keyword may start with one. Reading needs
    // level 1, writing level 2.
    if (std::isdigit(static_cast<unsigned char>(name[0]))) {
        if (level == 0)
            return;
        Register r{};
        if (ParseRegister(name.c_str(), &r) != 1) {
            WriteText("???");
            return;
        }
        // Type, size and access all go through the alias calls, so that a translated address is
        // parsed and formatted as the register it really reaches. CqxTcpProtocol overrides these
        // with its alias table.
        const int type = AliasRegisterType(r);
        int size = AliasRegisterSize(r);
        // An unknown or oversized length falls back to the largest value, which keeps every later
        // access within the buffer.
        if (size <= 0 || size > static_cast<int>(kRegValueMax))
            size = static_cast<int>(kRegValueMax);
        // The extra zero byte keeps a text that fills the whole value terminated.
        uint8_t v[kRegValueMax + 1] = {};
        if (hasValue) {
            if (level < 2)
                return;
            // A type without a text form stops here and the register is never written. A
            // successful write says nothing.
            if (!ParseValue(type, value, terminal, v, static_cast<uint32_t>(size)) ||
                AliasRegisterSet(r, v, static_cast<uint32_t>(size)) <= 0)
                WriteText("???");
            return;
        }
        std::string shown;
        if (AliasRegisterGet(r, v, static_cast<uint32_t>(size)) <= 0) {
            WriteText("???");
            return;
        }
        // Structures have no text form and are shown as raw bytes in storage order, two digits
        // each, in both modes.
        if (type == RegTypeSTRUCT || type == RegTypeBinarySTRUCT) {
            char hex[3];
            for (int i = 0; i < size; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", v[i]);
                shown += hex;
            }
        } else if (!FormatValue(type, v, terminal, &shown)) {
            shown = "???";
        }
        WriteText(shown.c_str());
        return;
    }

    const KeywordRow* row = FindKeyword(name);
    if (row == nullptr)
        return;
    // With a value the row's full level is needed, so "BOOT=x" wants level 2; the bare form wants
    // level 1 at most. TERM, CODE, OK and SWUL stay open at level 0, since CODE is how a level is
    // gained.
    if (hasValue ? (!row->hasSet || level < row->minLevel) : (!row->hasGet || (row->minLevel != 0 && level < 1)))
        return;
    const uint8_t own = m_owner != nullptr ? m_owner->GetAppNo() : 0;
    switch (row->id) {
    case Keyword::Term:
        SetMode(ProtocolTerminal);
        break;
    case Keyword::Code:
        if (hasValue) {
            // The write code is tried first and gives level 2, the read code gives level 1. The
            // result is stored either way, so a wrong code also takes away a level already held.
            uint8_t proved = 0;
            if (CsysApp* sys = GetSysApp()) {
                char code[5];
                sys->GetWriteSecurityCode(code);
                if (value.size() >= 4 && std::memcmp(value.data(), code, 4) == 0) {
                    proved = 2;
                } else {
                    sys->GetReadSecurityCode(code);
                    if (value.size() >= 4 && std::memcmp(value.data(), code, 4) == 0)
                        proved = 1;
                }
                std::memset(code, 0, sizeof code);
            }
            m_termLevel.store(proved);
        } else {
            // These are four zero bytes, not text: WriteText would take them for an empty string.
            // That is why m_lineOutput is set by hand.
            const uint8_t zeros[4] = {};
            m_lineOutput = true;
            Write(zeros, sizeof zeros);
        }
        break;
    case Keyword::Ok:
        WriteText(level != 0 ? "Y" : "N");
        break;
    case Keyword::Lb: {
        Purge(0);
        // The same digits differ by mode: "10" means 10 on the terminal and 16 on the link.
        const uint8_t baud = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, terminal ? 10 : 16));
        AppRegisterSet(own, 0, 2, &baud, 1, RegOrigin::Host);
        // Makes the running loop hand back control so that the port is configured again; the
        // terminal loop checks for this request right after the line.
        RequestReconfigure();
        break;
    }
    case Keyword::Lpp: {
        Purge(0);
        const uint8_t code = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, terminal ? 10 : 16));
        AppRegisterSet(own, 0, 6, &code, 1, RegOrigin::Host);
        break;
    }
    case Keyword::Mode:
        WriteText("01");
        break;
    case Keyword::Tlpt: {
        bool found = false;
        uint8_t slot = 0;
        // The loop ends on the first match, so slot then names that app. The protocol register is
        // read only for apps of the right type.
        for (uint8_t s = 0; s < GetAppCount() && !found; ++s) {
            uint8_t protocol = 0;
            found = GetAppType(s) == kTankGaugeType && AppRegisterGet(s, 0, 6, &protocol, 1) == 1 &&
                    protocol == kTankGaugeProtocol;
            slot = s;
        }
        if (found) {
            // The console relays to the tank app's gauge line until ESC.
            PinnedApp pin(slot);
            auto* tank = dynamic_cast<CcommApp*>(pin.get());
            // The shared pointer keeps the gauge protocol object alive while the relay runs.
            std::shared_ptr<CProtocol> gauge = tank != nullptr ? tank->GetProtocol() : nullptr;
            found = CthProtocol::PassThrough(dynamic_cast<CthProtocol*>(gauge.get()), this, slot);
        }
        if (!found && terminal)
            WriteText("\n\r No port protocol set to Brintor Interface\n\r");
        break;
    }
    case Keyword::Boot: {
        // The register is written at its full size, with the text cut to 64 characters and zeros
        // behind it.
        char area[kRegValueMax] = {};
        std::snprintf(area, sizeof area, "%.64s", value.c_str());
        AppRegisterSet(0, 0, 0, area, sizeof area, RegOrigin::Host);
        break;
    }
    case Keyword::Swul: {
        std::shared_ptr<CPort> port = GetPort();
        // The relay mode is entered only from COM0 or the USB link; elsewhere the keyword is
        // ignored without an answer.
        if (port && !port->IsNetwork() && (port->IsCom0() || port->IsUsbLink()))
            SetMode(ProtocolSoftwareUpdateRelay);
        break;
    }
    default:
        break;
    }
}

// Serves the local link until told to stop or until the port fails. Each byte is echoed as it
// arrives, and a carriage return runs the collected line.
void CqxProtocol::RunCommandLines()
{
    ConfigurePort();
    m_line.clear();
    m_verifyEcho = true;
    while (!HandlerShouldStop()) {
        const CommSettings c = m_owner != nullptr ? m_owner->CopySettings() : CommSettings{};
        // Taken from the settings on each pass, so a changed time-out applies to the next read;
        // zero is replaced by one second.
        SetReadTimeout(c.timeoutMs != 0 ? c.timeoutMs : 1000);
        const int b = ReadByte();
        if (b == -1)
            continue;
        // -1 is only a time-out, anything lower a failed port: the loop asks for a new
        // configuration and returns to its caller.
        if (b < -1) {
            RequestReconfigure();
            OSAL_sleep(kPortFailPauseMs);
            return;
        }
        TerminalConnectionCheck();
        WriteByte(static_cast<uint8_t>(b), true);
        if (b != '\r') {
            if (m_line.size() >= kLineMax)
                m_line.clear();
            m_line += static_cast<char>(b);
            continue;
        }
        if (m_line.empty())
            continue;
        // The local service link: level 2 in the user log-in modes (no
        // codes there) and while the security switch is off.
        const uint8_t security = CopyProtocolSettings().securityMode;
        CsysApp* sys = GetSysApp();
        const bool switchOn = sys != nullptr && sys->ReadSecuritySwitch() != 0;
        // In any other security mode with the switch on, the level stays what CODE proved.
        if (!IsNetworkProtocol() && (security == 1 || (security == 2 && switchOn) || !switchOn))
            m_termLevel.store(2);
        const std::string line = m_line;
        // Emptied before the line runs, so the next one starts clean whatever the handler does.
        m_line.clear();
        // Cleared for each line so that the closing carriage return follows only a line that
        // answered. The echo goes through WriteByte and does not set it.
        m_lineOutput = false;
        HandleLine(line.c_str(), false);
        if (m_lineOutput)
            WriteByte('\r', true);
        SetRts(false, 0);
    }
    m_verifyEcho = false;
}

// Runs the interactive terminal. Besides a stop, it ends on a port failure, on Ctrl-C, or when a
// line asked for a new configuration; the caller decides which mode follows.
void CqxProtocol::RunTerminalLoop()
{
    SetAnnunciator('T');
    // Lets WriteText send whole strings in one write instead of checking the echo of each byte.
    m_verifyEcho = false;
    m_line.clear();
    // Adopts the current connection before the first prompt, so a level left by an earlier peer is
    // gone by then.
    TerminalConnectionCheck();
    WriteText(kPrompt);
    SetRts(false, 0);
    while (!HandlerShouldStop()) {
        SetReadTimeout(kTerminalReadMs);
        const int b = ReadByte();
        if (b == -1) {
            // Counts idle time. In CqxTcpProtocol, with the limit of 120, the first 121 ticks pass
            // and the 122nd reports the time-out, after about two minutes of silence.
            Tick();
            SetRts(false, 0);
            continue;
        }
        if (b < -1) {
            RequestReconfigure();
            OSAL_sleep(kPortFailPauseMs);
            return;
        }
        TerminalConnectionCheck();
        m_idleTicks.store(0);
        const uint8_t c = static_cast<uint8_t>(b);
        // The echo goes out before the byte is interpreted; the backspace handling below relies on
        // the cursor having moved already.
        WriteByte(c);
        if (c == '\r') {
            if (!m_line.empty()) {
                WriteText("\r\n");
                CsysApp* sys = GetSysApp();
                const bool switchOn = sys != nullptr && sys->ReadSecuritySwitch() != 0;
                // Over a network a peer proves its level with CODE.
                if (!switchOn && !IsNetworkProtocol())
                    m_termLevel.store(2);
                const std::string line = m_line;
                m_line.clear();
                HandleLine(line.c_str(), true);
                // No new prompt here: the port is about to be configured again, possibly for
                // another mode.
                if (IsReconfigureRequested()) {
                    SetRts(false, 0);
                    return;
                }
            }
            WriteText(kPrompt);
        } else if (c == 8 || c == 127) {
            if (!m_line.empty()) {
                m_line.pop_back();
                // The echoed backspace moved the cursor left; the space blanks the character and
                // the second backspace returns to its place.
                WriteText(" \b");
            }
        } else if (c == 3) {
            // Ctrl-C is answered with its own code and a bell, then the loop ends. Over TCP,
            // RunTerminal has already stored the binary mode in the settings.
            const uint8_t bytes[2] = {3, 7};
            Write(bytes, sizeof bytes);
            WriteText(kPrompt);
            SetRts(false, 0);
            return;
        } else if (c < 0x20) {
            // Other control characters only ring the bell and never enter the line. A host that
            // ends lines with CR LF gets a bell for each LF.
            WriteByte(7);
        } else {
            if (m_line.size() >= kLineMax)
                m_line.clear();
            m_line += static_cast<char>(c);
        }
        SetRts(false, 0);
    }
}
