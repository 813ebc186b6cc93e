/*
 * Serves register reads from four records asked of the WiFi driver: general info, the link, the
 * stations and the scan results. Get takes the mutex and hands the index to Number, Text or Flag
 * according to the array. These check the WiFi state where the record depends on it, call Refresh,
 * and split the index into entry and field. Refresh keeps a record for m_refreshMs, so registers
 * read close together can come from one answer. The same index may mean another entry in another
 * array, because the number of fields per entry differs.
 */
#include "sysApp/WifiDiagnostics.h"

#include <cstdio>
#include <cstring>

#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxCommon/qxDebug.h"

namespace {

constexpr uint32_t kDevWifi = 51;
constexpr uint32_t kDiagUnit = 1;
// One less than the 65-byte text registers, which leaves room for the terminator.
constexpr size_t kListTextMax = 64;

// Register ranges (arrays 9, 0 and 7).
constexpr uint16_t kInfoFirst = 50000, kInfoLast = 50006;
constexpr uint16_t kLinkFirst = 50010, kLinkLast = 50017;
// 140 numbers, 10 stations of 14 fields; the texts of array 0 use just the first 30 indexes, 10
// stations of 3.
constexpr uint16_t kStationFirst = 50020, kStationLast = 50159;
constexpr uint16_t kStationTextLast = 50049;
// 960 indexes, 80 networks of 12 fields; the flags of array 7 start at the same index but run to
// 51419, 80 networks of 14.
constexpr uint16_t kScanFirst = 50300, kScanLast = 51259;
constexpr uint16_t kScanFlagLast = 51419;
// Wide enough for 540 entries of 4 flags, but Flag answers only those below StationCount, so from
// 51461 on nothing is given.
constexpr uint16_t kStationFlagFirst = 51421, kStationFlagLast = 53580;
constexpr uint32_t kScanFields = 12;
constexpr uint32_t kStationFields = 14;
constexpr uint32_t kStationTexts = 3;

// WiFi states of control 1201.
constexpr uint8_t kStateAp = 1;
constexpr uint8_t kStateClient = 2;
constexpr uint8_t kStateBoth = 3;

bool StationRole(uint8_t state) { return state == kStateAp || state == kStateBoth; }

// Adds a text whole or not at all, so a list is never cut inside an item. After one that did not
// fit, a shorter later one may still be added.
void Append(std::string* s, const char* text)
{
    if (s->size() + std::strlen(text) <= kListTextMax)
        *s += text;
}

// Bits from count upwards are ignored, so with 8 texts a mask of 0x100 gives the none text just as
// 0 does.
std::string BitTexts(uint32_t mask, const char* const* texts, uint32_t count, const char* none)
{
    std::string s;
    for (uint32_t bit = 0; bit < count; ++bit)
        if (mask & (1u << bit))
            Append(&s, texts[bit]);
    if (s.empty() && none != nullptr)
        s = none;
    return s;
}

// Cuts at 64 characters and zeroes the rest, so the register always ends in NUL. The cut matters
// for the link's rate text, where two lists of up to 64 characters each are joined.
void PutText(const std::string& text, char* out65)
{
    std::memset(out65, 0, 65);
    std::memcpy(out65, text.data(), text.size() < 64 ? text.size() : 64);
}

// A 32-byte name that may fill its field.
std::string FieldText(const char* field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return std::string(field, n);
}

}  // namespace

std::string WifiRateText(uint32_t mask)
{
    static const char* const kRates[12] = {" 1.0",  " 2.0",  " 5.5",  " 6.0",  " 9.0",  " 11.0",
                                           " 12.0", " 18.0", " 24.0", " 36.0", " 48.0", " 54.0"};
    std::string s;
    // Bits 13 and 14 come first, ahead of the rates: 0x2003 gives " VHT 1.0 2.0". With these two
    // and all 12 rates set the text has 62 characters and still fits.
    if (mask & (1u << 13))
        Append(&s, " VHT");
    if (mask & (1u << 14))
        Append(&s, " HT");
    for (uint32_t bit = 0; bit < 12; ++bit)
        if (mask & (1u << bit))
            Append(&s, kRates[bit]);
    return s;
}

std::string WifiCipherText(uint32_t mask)
{
    static const char* const kTexts[8] = {" Use group cipher suite", " WEP-40",       " TKIP",     " CCMP",
                                          " WEP-104",                " AES-128-CMAC", " NO-group", " GCMP"};
    return BitTexts(mask, kTexts, 8, " NONE");
}

std::string WifiKeyMgmtText(uint32_t mask)
{
    static const char* const kTexts[8] = {" IEEE 802.1X",         " PSK",         " FT/IEEE 802.1X", " FT/PSK",
                                          " IEEE 802.1X/SHA-256", " PSK/SHA-256", " TDLS/TPK",       " OSEN"};
    return BitTexts(mask, kTexts, 8, " NONE");
}

std::string WifiCapabilityText(uint32_t mask)
{
    static const char* const kTexts[15] = {
        " PreAuth",     " NoPairwise",   " 1-PTKSA-RC",      " 2-PTKSA-RC",        " 4-PTKSA-RC",
        " 16-PTKSA-RC", " 1-GTKSA-RC",   " 2-GTKSA-RC",      " 4-GTKSA-RC",        " 16-GTKSA-RC",
        " MFP-required", " MFP-capable", " Peerkey-enabled", " SPP-AMSDU-capable", " SPP-AMSDU-required"};
    return BitTexts(mask, kTexts, 15, nullptr);
}

// Flags 0x0F with mcs 9, width 2 and nss 2 give " VHT-MCS 9 80MHz short GI VHT-NSS 2"; flags 0
// with width 0 give " MCS N/A". The stream count is shown for VHT rates only.
std::string WifiRateDetailText(const WifiRateDetail& rate)
{
    static const char* const kWidths[5] = {"", " 40MHz", " 80MHz", " 80P80MHz", " 160MHz"};
    const bool vht = (rate.flags & 0x02) != 0;
    std::string s;
    char part[24];
    Append(&s, vht ? " VHT-MCS" : " MCS");
    if (rate.flags & 0x01)
        std::snprintf(part, sizeof part, " %d", rate.mcs);
    else
        std::snprintf(part, sizeof part, " N/A");
    Append(&s, part);
    // The width comes from the driver and indexes the table, so a value of 5 or more adds no text.
    if (rate.width < 5)
        Append(&s, kWidths[rate.width]);
    if (rate.flags & 0x04)
        Append(&s, " short GI");
    if (vht) {
        Append(&s, " VHT-NSS");
        if (rate.flags & 0x08)
            std::snprintf(part, sizeof part, " %d", rate.nss);
        else
            std::snprintf(part, sizeof part, " N/A");
        Append(&s, part);
    }
    return s;
}

std::string WifiAddressText(const uint8_t* a)
{
    // Six pairs of digits and five colons are 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// A failed open leaves m_dev null; Refresh then fails at once and no record is read.
CWifiDiagnostics::CWifiDiagnostics() : m_dev(OSAL_driverOpen(kDevWifi, kDiagUnit)) {}

CWifiDiagnostics::~CWifiDiagnostics()
{
    if (m_dev != nullptr)
        OSAL_driverClose(m_dev);
}

// Under m_mutex. A record is asked again once its refresh time passed.
bool CWifiDiagnostics::Refresh(Record which)
{
    if (m_dev == nullptr)
        return false;
    const uint32_t now = OSAL_get_time_ms();
    // The unsigned difference stays right when the 32-bit time wraps: taken at 0xFFFFFF00 and read
    // at 0x100, a record is 512 ms old. A refresh time of 0 skips the kept copy.
    if (m_have[which] && m_refreshMs != 0 && now - m_takenAt[which] < m_refreshMs)
        return true;
    // The four tables here are indexed by Record and must keep its order: info, link, stations,
    // scan.
    static constexpr uint32_t kCodes[kRecords] = {kCtlWifiDiagInfo, kCtlWifiDiagLink, kCtlWifiDiagStation,
                                                  kCtlWifiDiagScan};
    static const char* const kFailures[kRecords] = {
        "Wifi Diagnostics info ioctl failure\n", "Wifi Diagnostics link ioctl failure\n",
        "Wifi Diagnostics station ioctl failure\n", "Wifi Diagnostics scan ioctl failure\n"};
    void* const records[kRecords] = {&m_info, &m_link, &m_stations, &m_scan};
    static constexpr uint32_t kSizes[kRecords] = {sizeof(WifiInfoRecord), sizeof(WifiLinkRecord),
                                                  sizeof(WifiStationList), sizeof(WifiScanList)};
    // After a failure the old content is wiped and m_have cleared, so stale values are not served
    // and the next read asks the driver again without waiting.
    if (OSAL_ioctl(m_dev, kCodes[which], nullptr, 0, records[which], kSizes[which], nullptr) != 0) {
        QX_LOCATION();
        PrintDebugString("%s", kFailures[which]);
        std::memset(records[which], 0, kSizes[which]);
        m_have[which] = false;
        return false;
    }
    m_have[which] = true;
    // The time was read before the request, so the time the driver takes counts towards the
    // record's age.
    m_takenAt[which] = now;
    return true;
}

// The count comes from the driver and bounds the index into entries, so it is held to the 10 the
// record has room for.
uint32_t CWifiDiagnostics::StationCount() const
{
    return m_stations.count < 10 ? m_stations.count : 10;
}

uint32_t CWifiDiagnostics::ScanCount() const
{
    return m_scan.count < 80 ? m_scan.count : 80;
}

// Gives 4 with the value in out, 0 when there is no such register or entry, and -1 when the state
// does not fit or a list cannot be fetched. Get relies on the sign.
int CWifiDiagnostics::Number(uint16_t index, uint8_t state, uint32_t* out)
{
    // Moving the stamp back by m_refreshMs makes the record look expired to Refresh. Reading
    // 9.50000 first and the other six soon after thus gives values of one fresh answer.
    if (index >= kInfoFirst && index <= kInfoLast) {
        // 9.50000 asks the driver again.
        if (index == kInfoFirst)
            m_takenAt[kInfo] -= m_refreshMs;
        if (!Refresh(kInfo))
            return 0;
        *out = m_info.values[index - kInfoFirst];
        return 4;
    }
    if (index >= kLinkFirst && index <= kLinkLast) {
        // Link and scan records need state 2 exactly; state 3 is refused here, though StationRole
        // accepts it for the station list.
        if (state != kStateClient || !Refresh(kLink))
            return -1;
        *out = m_link.values[index - kLinkFirst];
        return 4;
    }
    if (index >= kStationFirst && index <= kStationLast) {
        if (!StationRole(state) || !Refresh(kStations))
            return -1;
        // For 9.50035 the offset is 15, which is entry 1, value 1.
        const uint32_t entry = (index - kStationFirst) / kStationFields;
        if (entry >= StationCount())
            return 0;
        *out = m_stations.entries[entry].values[(index - kStationFirst) % kStationFields];
        return 4;
    }
    if (index >= kScanFirst && index <= kScanLast) {
        if (state != kStateClient || !Refresh(kScan))
            return -1;
        const uint32_t entry = (index - kScanFirst) / kScanFields;
        if (entry >= ScanCount())
            return 0;
        *out = m_scan.entries[entry].values[(index - kScanFirst) % kScanFields];
        return 4;
    }
    return 0;
}

// Same signs as Number, with 1 for a text written. Only the first three link indexes have texts.
int CWifiDiagnostics::Text(uint16_t index, uint8_t state, char* out65)
{
    if (index >= kLinkFirst && index <= kLinkFirst + 2) {
        if (state != kStateClient || !Refresh(kLink))
            return -1;
        switch (index - kLinkFirst) {
        case 0: PutText(WifiAddressText(m_link.peer), out65); break;
        case 1: PutText(FieldText(m_link.ssid, sizeof m_link.ssid), out65); break;
        default: PutText(WifiRateText(m_link.rateMask) + WifiRateDetailText(m_link.rate), out65); break;
        }
        return 1;
    }
    if (index >= kStationFirst && index <= kStationTextLast) {
        if (!StationRole(state) || !Refresh(kStations))
            return -1;
        // Three texts per station here, against 14 numbers in array 9: 0.50027 has offset 7, so
        // entry 2 and its txRate, while 9.50027 is value 7 of entry 0.
        const uint32_t entry = (index - kStationFirst) / kStationTexts;
        if (entry >= StationCount())
            return 0;
        const WifiStationEntry& e = m_stations.entries[entry];
        switch ((index - kStationFirst) % kStationTexts) {
        case 0: PutText(WifiAddressText(e.address), out65); break;
        case 1: PutText(WifiRateDetailText(e.txRate), out65); break;
        default: PutText(WifiRateDetailText(e.rxRate), out65); break;
        }
        return 1;
    }
    if (index >= kScanFirst && index <= kScanLast) {
        if (state != kStateClient || !Refresh(kScan))
            return -1;
        const uint32_t entry = (index - kScanFirst) / kScanFields;
        if (entry >= ScanCount())
            return 0;
        const WifiScanEntry& e = m_scan.entries[entry];
        // Needed for the fields that do not go through PutText: field 2 writes 3 bytes and field
        // 11 none, so it reads as an empty text.
        std::memset(out65, 0, 65);
        switch ((index - kScanFirst) % kScanFields) {
        case 0: PutText(WifiAddressText(e.address), out65); break;
        case 1: PutText(FieldText(e.ssid, sizeof e.ssid), out65); break;
        // Raw bytes, not text: the two of channel and the signal byte, which follows directly
        // because the struct is packed.
        case 2: std::memcpy(out65, &e.channel, 3); break;
        case 3: PutText(WifiRateText(e.rateMask), out65); break;
        case 4: PutText(WifiCipherText(e.wpaGroup), out65); break;
        case 5: PutText(WifiCipherText(e.wpaPairwise), out65); break;
        case 6: PutText(WifiKeyMgmtText(e.wpaKeyMgmt), out65); break;
        case 7: PutText(WifiCipherText(e.rsnGroup), out65); break;
        case 8: PutText(WifiCipherText(e.rsnPairwise), out65); break;
        case 9: PutText(WifiKeyMgmtText(e.rsnKeyMgmt), out65); break;
        case 10: PutText(WifiCapabilityText(e.rsnCapabilities), out65); break;
        default: break;
        }
        return 1;
    }
    return 0;
}

int CWifiDiagnostics::Flag(uint16_t index, uint8_t state, uint8_t* out)
{
    if (index >= kScanFirst && index <= kScanFlagLast) {
        if (state != kStateClient || !Refresh(kScan))
            return -1;
        // 14 flags per network, not the 12 of the other arrays: 7.50315 has offset 15, so entry 1,
        // flag 1.
        const uint32_t entry = (index - kScanFirst) / sizeof(WifiScanEntry::flags);
        if (entry >= ScanCount())
            return 0;
        *out = m_scan.entries[entry].flags[(index - kScanFirst) % sizeof(WifiScanEntry::flags)];
        return 1;
    }
    if (index >= kStationFlagFirst && index <= kStationFlagLast) {
        if (!StationRole(state) || !Refresh(kStations))
            return -1;
        const uint32_t entry = (index - kStationFlagFirst) / sizeof(WifiStationEntry::flags);
        if (entry >= StationCount())
            return 0;
        *out = m_stations.entries[entry].flags[(index - kStationFlagFirst) % sizeof(WifiStationEntry::flags)];
        return 1;
    }
    return 0;
}

int CWifiDiagnostics::Get(uint8_t array, uint16_t index, uint8_t wifiState, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    // Held until the value is copied out, since a refresh by another thread would overwrite the
    // records while they are being read.
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    switch (array) {
    case 9: {
        uint32_t v = 0;
        n = Number(index, wifiState, &v);
        if (n > 0)
            return RegPutValue(out, access, v);
        break;
    }
    case 0: {
        char text[65] = {};
        n = Text(index, wifiState, text);
        if (n > 0)
            return RegPut(out, access, text, sizeof text);
        break;
    }
    case 7: {
        uint8_t v = 0;
        n = Flag(index, wifiState, &v);
        if (n > 0)
            return RegPutValue(out, access, v);
        break;
    }
    default:
        return 0;
    }
    // A list asked for in the wrong role: nothing, and the reason in a text
    // area that has room for it.
    if (n < 0 && array == 0 && access.size >= sizeof "Wrong Role") {
        // The condition asks for 11 bytes, the ten characters and their NUL. At most 65 bytes are
        // cleared, and the result stays 0 although the area was written.
        std::memset(out, 0, access.size < 65 ? access.size : 65);
        std::memcpy(out, "Wrong Role", sizeof "Wrong Role");
    }
    return 0;
}
