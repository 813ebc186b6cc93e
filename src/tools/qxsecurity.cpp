// qxsecurity: writes and shows security files ("\Shared\qxsrf.cfg").
//
//   qxsecurity [--root DIR] write [--out FILE] [SPEC]
//   qxsecurity [--root DIR] show  [--in FILE]
//
// write reads a description (SPEC, a host file; standard input when it is
// absent or "-") and writes the scrambled file with its CRC: to FILE (a
// host path) with --out, else to \Shared\qxsrf.cfg of the root's data tree,
// replacing it whole. show prints a file's ports, users and rights; it
// never prints a password. docs/security-file.md gives both formats.
//
// Exit status 0 on success, 1 when the file to show is missing or not a
// valid security file, 2 on bad usage or a bad description, 3 when the file
// cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_root.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/RegisterTypes.h"
#include "qxCommon/TextCompare.h"
#include "qxFile/qxFile.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"

namespace {

// Returns the bad-usage status, so that main can return the call directly.
int Usage()
{
    std::fprintf(stderr,
                 "usage: qxsecurity [--root DIR] write [--out FILE] [SPEC]\n"
                 "       qxsecurity [--root DIR] show [--in FILE]\n");
    return 2;
}

// Accepts decimal, 0x hexadecimal and leading-zero octal numbers up to max, and leaves *out
// untouched on failure. Signs are refused up front because strtoul would turn "-1" into a huge
// unsigned value rather than fail.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// Takes the words read and write in either case, or a number up to 0xFFFF, so the numeric levels
// that Show prints can be typed back in. *level is unchanged on failure.
bool ParseLevel(const std::string& text, uint16_t* level)
{
    unsigned long v = 0;
    if (EqualsNoCase(text, "read"))
        v = kSecurityRead;
    else if (EqualsNoCase(text, "write"))
        v = kSecurityWrite;
    else if (!ParseNumber(text, 0xFFFF, &v))
        return false;
    *level = static_cast<uint16_t>(v);
    return true;
}

// Maps a port name, in either case, to its index in portOptions, or gives -1. COM4 to COM7 are
// counted up from kPortCom3, so those indexes have to stay consecutive.
int PortOfLabel(const std::string& name)
{
    static const struct {
        const char* label;
        int port;
    } kLabels[] = {{"COM0", kPortCom0},     {"COM1", kPortCom1},      {"COM2", kPortCom2},     {"Bluetooth", kPortBluetooth},
                   {"USB1", kPortUsb1},     {"Network", kPortNetwork}, {"COM3", kPortCom3},     {"COM4", kPortCom3 + 1},
                   {"COM5", kPortCom3 + 2}, {"COM6", kPortCom3 + 3},  {"COM7", kPortCom3 + 4}, {"COM8", kPortCom8}};
    for (const auto& l : kLabels)
        if (EqualsNoCase(name, l.label))
            return l.port;
    return -1;
}

// The inverse of PortOfLabel: the names stand in index order, and both tables must change
// together. There is no range check, so port must be from 0 to kSecurityPortCount - 1, as the loop
// in Show ensures.
const char* PortLabel(int port)
{
    static const char* const kNames[kSecurityPortCount] = {"COM0", "COM1",    "COM2", "Bluetooth", "USB1", "Network",
                                                           "COM3", "COM4",    "COM5", "COM6",      "COM7", "COM8"};
    return kNames[port];
}

// Splits a line at blanks, tabs and carriage returns, so files with CRLF line ends work too. A #
// starts a comment only where a word would begin: "user a#b c" keeps a#b whole, while a password
// that begins with # would be cut off as a comment. There is no quoting, so a word cannot contain
// a blank.
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// One line of the description; an error text, empty when it was taken.
std::string ParseLine(const std::vector<std::string>& w, SecurityFileContent* c)
{
    // The caller must pass at least one word; Write skips lines for which Words returns nothing.
    const std::string& what = w[0];
    if (EqualsNoCase(what, "port")) {
        unsigned long v = 0;
        if (w.size() != 3)
            return "port NAME OPTION";
        const int port = PortOfLabel(w[1]);
        if (port < 0)
            return "no such port: " + w[1];
        if (EqualsNoCase(w[2], "disabled"))
            v = kPortOptionDisabled;
        else if (EqualsNoCase(w[2], "enabled"))
            v = kPortOptionEnabled;
        else if (EqualsNoCase(w[2], "switch"))
            v = kPortOptionBySwitch;
        else if (!ParseNumber(w[2], 255, &v))
            return "not an option: " + w[2];
        // A later line for the same port replaces the earlier one. Ports that are not mentioned
        // keep what a new SecurityFileContent holds.
        c->header.portOptions[port] = static_cast<uint8_t>(v);
        return {};
    }
    if (EqualsNoCase(what, "user")) {
        if (w.size() != 3)
            return "user NAME PASSWORD";
        // Lengths are counted in bytes, so characters that take several bytes in the host's
        // encoding reach the limit sooner.
        if (w[1].size() > kSecurityFieldWidth || w[2].size() > kSecurityFieldWidth)
            return "a name or password is longer than 32 characters";
        // The user starts with no rights; the right lines that follow fill them in until the next
        // user line. A repeated name is not detected here and adds a second entry.
        c->users.push_back(SecurityUser{w[1], w[2], {}});
        return {};
    }
    if (!EqualsNoCase(what, "right"))
        return "unknown line: " + what;
    if (c->users.empty())
        return "a right before the first user";
    // Rights go to the user added last, which makes the order of lines part of the format.
    std::vector<SecurityRight>& rights = c->users.back().rights;
    uint16_t level = 0;
    // These two forms carry no WHAT word, so they are handled before the check for four words.
    if (w.size() == 3 && (EqualsNoCase(w[1], "security") || EqualsNoCase(w[1], "all"))) {
        if (!ParseLevel(w[2], &level))
            return "not a level: " + w[2];
        // Both are stored as type rights with reserved ids, not as kinds of their own. Show has to
        // recognise those ids to print the words again.
        rights.push_back(SecurityRight::OfType(EqualsNoCase(w[1], "all") ? kRightAllApps : kRightSecurityAdmin, level));
        return {};
    }
    if (w.size() != 4)
        return "right app|register|type|group WHAT LEVEL, right security|all LEVEL";
    // The level is checked before WHAT, so a line with both wrong reports the level.
    if (!ParseLevel(w[3], &level))
        return "not a level: " + w[3];
    unsigned long v = 0;
    if (EqualsNoCase(w[1], "app")) {
        if (!ParseNumber(w[2], 255, &v))
            return "not an app number: " + w[2];
        rights.push_back(SecurityRight::OfApp(static_cast<uint8_t>(v), level));
    } else if (EqualsNoCase(w[1], "register")) {
        Register reg{};
        if (ParseRegister(w[2].c_str(), &reg) != 1)
            return "not a register address: " + w[2];
        rights.push_back(SecurityRight::OfRegister(reg, level));
    } else if (EqualsNoCase(w[1], "type")) {
        if (!ParseNumber(w[2], 0xFFFF, &v))
            return "not a type: " + w[2];
        rights.push_back(SecurityRight::OfType(static_cast<uint16_t>(v), level));
    } else if (EqualsNoCase(w[1], "group")) {
        // A group is also stored as a type right with a reserved id. 41 is compared as text, so
        // another spelling of the same number, such as 0x29, is refused here.
        if (EqualsNoCase(w[2], "measurement"))
            v = kRightGroupMeasurement;
        else if (EqualsNoCase(w[2], "comm"))
            v = kRightGroupComm;
        else if (w[2] == "41")
            v = kRightGroup41;
        else
            return "not a group (measurement, 41, comm): " + w[2];
        rights.push_back(SecurityRight::OfType(static_cast<uint16_t>(v), level));
    } else {
        return "not a kind of right: " + w[1];
    }
    return {};
}

// Appends the whole input to *text. An empty name or "-" selects standard input; other names are
// opened as host files.
bool ReadText(const std::string& spec, std::string* text)
{
    if (spec.empty() || spec == "-") {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
            text->append(buf, n);
        // fread returns 0 both at the end and on an error, and only ferror tells them apart.
        return !std::ferror(stdin);
    }
    OSAL_FILE f = OSAL_createFile(spec.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        return false;
    char buf[4096];
    uint32_t n = 0;
    bool ok = true;
    // A successful read of zero bytes is the end of the file. ok is assigned inside the condition,
    // so a failed read also ends the loop but leaves ok false for the result.
    while ((ok = OSAL_readFile(f, buf, sizeof buf, &n) == OSAL_OK) && n > 0)
        text->append(buf, n);
    OSAL_closeFile(f);
    return ok;
}

// Creates the file or replaces its contents. A short write and a failed flush count as failures
// just as a failed write does.
bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    OSAL_FILE f = OSAL_createFile(path.c_str(), OSAL_ACCESS_WRITE, 0, OSAL_CREATE_ALWAYS, 0);
    if (!OSAL_fileValid(f))
        return false;
    uint32_t n = 0;
    const bool ok = OSAL_writeFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &n) == OSAL_OK &&
                    n == bytes.size() && OSAL_flushFile(f) == OSAL_OK;
    // The close stands on the left so that it runs even when the write failed; with the operands
    // swapped, && would skip it and leak the handle.
    return OSAL_closeFile(f) == OSAL_OK && ok;
}

bool ReadHostFile(const std::string& path, std::vector<uint8_t>* bytes)
{
    OSAL_FILE f = OSAL_createFile(path.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        return false;
    const int64_t size = OSAL_getFileSize(f);
    // One byte beyond the maximum is still let through, so a file just over the limit reaches
    // ParseSecurityFile for a verdict. Anything larger fails here and is reported by Show as no
    // security file, without memory being reserved for it.
    bool ok = size >= 0 && size <= static_cast<int64_t>(kSecurityMaxFileSize) + 1;
    if (ok) {
        bytes->resize(static_cast<size_t>(size));
        uint32_t n = 0;
        // An empty file succeeds with an empty vector and no read. Otherwise the full size must
        // arrive in one read, or the result is a failure.
        ok = size == 0 || (OSAL_readFile(f, bytes->data(), static_cast<uint32_t>(size), &n) == OSAL_OK && n == size);
    }
    OSAL_closeFile(f);
    return ok;
}

// Parses the whole description before it opens the target, so an error in any line leaves an
// existing file as it was.
int Write(const std::string& out, const std::string& spec)
{
    std::string text;
    if (!ReadText(spec, &text)) {
        std::fprintf(stderr, "qxsecurity: cannot read %s\n", spec.empty() ? "standard input" : spec.c_str());
        return 2;
    }
    SecurityFileContent content;
    size_t start = 0;
    int lineNo = 0;
    // The <= lets the text after the last newline through as a line, even when it is empty. "a\nb"
    // has length 3: the first pass ends at 1, the second starts at 2 and ends at 3, and start
    // becomes 4, which stops the loop. Empty input thus gives one blank line and an image without
    // users.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Blank and comment lines are counted too, so the number in an error message matches what
        // an editor shows.
        ++lineNo;
        const std::vector<std::string> w = Words(text.substr(start, end - start));
        if (!w.empty()) {
            const std::string error = ParseLine(w, &content);
            if (!error.empty()) {
                std::fprintf(stderr, "qxsecurity: line %d: %s\n", lineNo, error.c_str());
                return 2;
            }
        }
        start = end + 1;
    }
    const std::vector<uint8_t> image = BuildSecurityImage(content);
    bool ok;
    if (!out.empty()) {
        ok = WriteHostFile(out, image);
    } else {
        NVX_String path(kSecurityFilePath);
        ok = FileWriteAtomic(path, image.data(), static_cast<uint32_t>(image.size()));
    }
    if (!ok) {
        std::fprintf(stderr, "qxsecurity: cannot write %s\n", out.empty() ? "\\Shared\\qxsrf.cfg" : out.c_str());
        return 3;
    }
    return 0;
}

// Both failures, an unreadable file and one that does not parse, return 1; the message tells them
// apart.
int Show(const std::string& in)
{
    std::vector<uint8_t> bytes;
    bool read;
    if (!in.empty()) {
        read = ReadHostFile(in, &bytes);
    } else {
        // The default name is mapped in two steps, first into the data tree and then to a host
        // path, because ReadHostFile takes host paths. A name given with --in is already one and
        // is used as it stands.
        NVX_String path = MapDataPath(NVX_String(kSecurityFilePath));
        read = ReadHostFile(HostPath(path), &bytes);
    }
    if (!read) {
        std::fprintf(stderr, "qxsecurity: no security file\n");
        return 1;
    }
    SecurityFileContent c;
    const SecurityFileStatus status = ParseSecurityFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &c);
    if (status != SecurityFileStatus::Ok) {
        std::fprintf(stderr, "qxsecurity: not a valid security file (%s)\n", SecurityFileStatusText(status));
        return 1;
    }
    std::printf("version %u, security key %u, %u users\n", static_cast<unsigned>(c.header.version),
                static_cast<unsigned>(c.header.crc), static_cast<unsigned>(c.users.size()));
    for (uint32_t p = 0; p < kSecurityPortCount; ++p)
        std::printf("port %s %s\n", PortLabel(static_cast<int>(p)), PortOptionText(c.header.portOptions[p]));
    for (const SecurityUser& u : c.users) {
        std::printf("user %s\n", u.name.c_str());
        for (const SecurityRight& r : u.rights) {
            // The order of these tests matters: the reserved type ids come before the general type
            // case, which would otherwise print "right all 2" as a plain type number. A kind not
            // known here is dumped as raw bytes, so no right goes unlisted.
            if (r.kind == kRightKindApp)
                std::printf("  right app %u %u\n", r.App(), r.level);
            else if (r.kind == kRightKindRegister)
                std::printf("  right register %u.%u.%u %u\n", r.Reg().app, r.Reg().array, r.Reg().index, r.level);
            else if (r.kind == kRightKindType && r.Id() == kRightAllApps)
                std::printf("  right all %u\n", r.level);
            else if (r.kind == kRightKindType && r.Id() == kRightSecurityAdmin)
                std::printf("  right security %u\n", r.level);
            else if (r.kind == kRightKindType && r.Id() == kRightGroupMeasurement)
                std::printf("  right group measurement %u\n", r.level);
            else if (r.kind == kRightKindType && r.Id() == kRightGroup41)
                std::printf("  right group 41 %u\n", r.level);
            else if (r.kind == kRightKindType && r.Id() == kRightGroupComm)
                std::printf("  right group comm %u\n", r.level);
            else if (r.kind == kRightKindType)
                std::printf("  right type %u %u\n", r.Id(), r.level);
            else
                std::printf("  kind %u %02x %02x %02x %02x level %u\n", r.kind, r.bytes[0], r.bytes[1], r.bytes[2],
                            r.bytes[3], r.level);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Takes argc by pointer and may change it, so the argument list below must be built after this
    // call.
    if (!OSAL_rootFromArgs(&argc, argv))
        return Usage();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    const std::string cmd = args[0];
    std::string file, spec;
    for (size_t i = 1; i < args.size(); ++i) {
        if ((args[i] == "--out" || args[i] == "--in") && i + 1 < args.size())
            file = args[++i];
        else if (args[i] == "-h" || args[i] == "--help")
            return Usage();
        else if (spec.empty())
            spec = args[i];
        else
            return Usage();
    }
    if (cmd == "write")
        return Write(file, spec);
    // show takes no positional argument, so a stray file name without --in ends in the usage text.
    if (cmd == "show" && spec.empty())
        return Show(file);
    return Usage();
}
