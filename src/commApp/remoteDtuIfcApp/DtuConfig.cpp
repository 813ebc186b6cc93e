/*
 * Builds, saves, loads and edits the configuration of a DTU link, held as one flat struct of
 * fixed-size text fields. The file is a short header followed by the struct's raw bytes, so
 * loading checks the header first and then terminates the texts. The Store functions clear or pad
 * a field before copying, so no rest of a longer old text remains.
 */
#include "commApp/remoteDtuIfcApp/DtuConfig.h"

#include <cstdio>
#include <cstring>

namespace {

template <size_t N>
void SetText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    // Copies at most N - 1 characters, so the zero fill leaves a terminator.
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, N - 1));
}

template <size_t N>
void Terminate(char (&field)[N])
{
    field[N - 1] = 0;
}

}  // namespace

DtuConfig DtuConfigDefaults(uint8_t ownApp, const char* slotName)
{
    DtuConfig c{};
    c.version = 1;
    SetText(c.security, "9517");
    SetText(c.name, slotName);
    SetText(c.stationId, "QUORRALIX ");
    SetText(c.writerSecurity, "9517");
    SetText(c.writerPort, kDtuDefaultWriterPort);
    SetText(c.ipAddress, kDtuNoAddress);
    c.pollDelayMs = kDtuDefaultPollDelayMs;
    DtuConfigFixResults(&c, ownApp);
    return c;
}

// Parsing does not call this, so a loaded configuration keeps the file's result registers until a
// caller does.
void DtuConfigFixResults(DtuConfig* c, uint8_t ownApp)
{
    c->result = Register{ownApp, 2, 44};
    c->writeResult = Register{ownApp, 2, 61};
}

void DtuConfigTerminate(DtuConfig* c)
{
    Terminate(c->security);
    Terminate(c->name);
    Terminate(c->stationId);
    Terminate(c->writerSecurity);
    Terminate(c->writerPort);
    Terminate(c->ipAddress);
}

std::string DtuConfigFileBytes(const DtuConfig& c)
{
    // Three bytes lead: the app type, then the version, low byte first. A change to the struct's
    // layout makes older files unreadable or misread unless kDtuFileVersion changes with it.
    std::string out(kDtuFileHeader + sizeof c, '\0');
    out[0] = static_cast<char>(kDtuAppType);
    out[1] = static_cast<char>(kDtuFileVersion & 0xFF);
    out[2] = static_cast<char>(kDtuFileVersion >> 8);
    std::memcpy(out.data() + kDtuFileHeader, &c, sizeof c);
    return out;
}

bool ParseDtuConfigFile(const uint8_t* data, size_t size, DtuConfig* out)
{
    // A longer file is accepted and its extra bytes ignored. On refusal out stays untouched.
    if (data == nullptr || out == nullptr || size < kDtuFileHeader + sizeof(DtuConfig))
        return false;
    const uint16_t version = static_cast<uint16_t>(data[1] | data[2] << 8);
    if (data[0] != kDtuAppType || version != kDtuFileVersion)
        return false;
    std::memcpy(out, data + kDtuFileHeader, sizeof *out);
    DtuConfigTerminate(out);
    return true;
}

uint32_t StoreDtuText(char (&field)[65], const char* text, uint32_t length)
{
    std::memset(field, 0, sizeof field);
    if (text == nullptr)
        return 0;
    const uint32_t n = static_cast<uint32_t>(strnlen(text, length < kRegTextMax ? length : kRegTextMax));
    std::memcpy(field, text, n);
    return n;
}

// Padded with spaces to 10 characters: "AB" is stored with eight spaces behind it.
void StoreDtuStationId(char (&field)[11], const char* text, uint32_t length)
{
    std::memset(field, ' ', 10);
    field[10] = 0;
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, length < 10 ? length : 10));
}

void StoreDtuSecurity(char (&field)[5], const char* text, uint32_t length)
{
    std::memset(field, 0, sizeof field);
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, length < 4 ? length : 4));
}

std::string DeriveWriterPortName(const char* readerPortName, bool readerFileRead)
{
    const std::string fallback = std::string(kDtuNoAddress) + "/" + kDtuDefaultWriterPort;
    if (!readerFileRead || readerPortName == nullptr)
        return fallback;
    unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
    char tail = 0;
    const std::string name(readerPortName, strnlen(readerPortName, kRegTextMax));
    // The trailing %c catches text after the port: a sixth match makes the name invalid. A reader
    // port of 4001 gives writer port 4000.
    const int got = std::sscanf(name.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &port, &tail);
    if (got != 5 || a > 255 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535)
        return fallback;
    char out[64];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u/%u", a, b, c, d, port - 1);
    return out;
}

std::string DescribeDtuConfig(const DtuConfig& c)
{
    char text[300];
    std::snprintf(text, sizeof text, "name \"%.64s\" unit %.64s writer port %.64s station \"%.10s\" poll %u ms", c.name,
                  c.ipAddress, c.writerPort, c.stationId, static_cast<unsigned>(c.pollDelayMs));
    return text;
}
