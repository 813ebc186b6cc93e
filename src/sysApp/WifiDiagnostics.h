// WiFi diagnostics of the System app: the driver's info, link, station and
// scan records (WiFi device unit 1) as registers of arrays 0, 7 and 9 from
// index 50000, with the list texts built from the driver's bit masks.
//
// The records' layouts below are this platform's (the driver gives the
// sizes and the named fields; docs/system-app.md shows them).
// Counts a driver reports are bounded by the entries its record can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "osal/osal_types.h"
#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
// A rate as the driver gives it; flags bit 0 MCS known, bit 1 VHT, bit 2
// short guard interval, bit 3 stream count known. Width 0 20 MHz, 1 40 MHz,
// 2 80 MHz, 3 80+80 MHz, 4 160 MHz.
struct WifiRateDetail {
    uint8_t flags;
    uint8_t mcs;
    uint8_t width;
    uint8_t nss;
};
struct WifiInfoRecord {
    uint32_t values[7];  // registers 9.50000 .. 9.50006
    uint32_t spare;
};
struct WifiLinkRecord {
    uint8_t peer[6];
    uint8_t pad6[2];
    char ssid[32];       // NUL-padded, no terminator when full
    uint32_t values[8];  // registers 9.50010 .. 9.50017
    uint32_t rateMask;
    WifiRateDetail rate;
};
struct WifiStationEntry {
    uint8_t address[6];
    uint8_t pad6[2];
    uint32_t values[14];  // fields of 9.50020 ..
    WifiRateDetail txRate;
    WifiRateDetail rxRate;
    uint8_t flags[4];
};
struct WifiStationList {
    uint32_t count;
    WifiStationEntry entries[10];
};
struct WifiScanEntry {
    uint8_t address[6];
    uint16_t channel;  // with signal: the 3 bytes of field 2 (array 0)
    uint8_t signal;
    uint8_t pad9;
    char ssid[32];
    uint8_t pad42[2];
    uint32_t rateMask;
    uint32_t wpaGroup, wpaPairwise, wpaKeyMgmt;
    uint32_t rsnGroup, rsnPairwise, rsnKeyMgmt, rsnCapabilities;
    uint32_t values[12];  // fields of 9.50300 ..
    uint8_t flags[14];    // 7.50300 ..
    uint8_t spare[14];
};
struct WifiScanList {
    uint32_t count;
    WifiScanEntry entries[80];
};
#pragma pack(pop)
static_assert(sizeof(WifiInfoRecord) == 32);
static_assert(sizeof(WifiLinkRecord) == 80);
static_assert(sizeof(WifiStationEntry) == 76);
static_assert(sizeof(WifiStationList) == 764);
static_assert(sizeof(WifiScanEntry) == 152);
static_assert(sizeof(WifiScanList) == 12164);

// Driver controls of the diagnostics device.
constexpr uint32_t kCtlWifiDiagInfo = 1208;
constexpr uint32_t kCtlWifiDiagScan = 1153;
constexpr uint32_t kCtlWifiDiagStation = 1089;
constexpr uint32_t kCtlWifiDiagLink = 1154;

// List texts: the text of each set bit appended, at most 64 characters.
std::string WifiRateText(uint32_t mask);
std::string WifiCipherText(uint32_t mask);
std::string WifiKeyMgmtText(uint32_t mask);
std::string WifiCapabilityText(uint32_t mask);
std::string WifiRateDetailText(const WifiRateDetail& rate);
// "aa:bb:cc:dd:ee:ff".
std::string WifiAddressText(const uint8_t* address6);

class CWifiDiagnostics {
public:
    // Opens the diagnostics device (type 51 unit 1); without it every
    // register answers nothing.
    CWifiDiagnostics();
    ~CWifiDiagnostics();
    CWifiDiagnostics(const CWifiDiagnostics&) = delete;
    CWifiDiagnostics& operator=(const CWifiDiagnostics&) = delete;

    // A register of array 0, 7 or 9 at index 50000 and above, with the
    // WiFi state (control 1201 of the WiFi device: 1 access point, 2
    // client, 3 both). The byte count; 0 when it is not a register or the
    // list is not there in this state ("Wrong Role" is then appended to a
    // text area that has room).
    int Get(uint8_t array, uint16_t index, uint8_t wifiState, void* out, const RegAccess& access);

    // Records are asked again at most once a second; 0 asks at every read.
    void SetRefreshMs(uint32_t ms) { m_refreshMs = ms; }

private:
    enum Record { kInfo, kLink, kStations, kScan, kRecords };
    bool Refresh(Record which);
    int Text(uint16_t index, uint8_t state, char* out65);
    int Number(uint16_t index, uint8_t state, uint32_t* out);
    int Flag(uint16_t index, uint8_t state, uint8_t* out);
    uint32_t StationCount() const;
    uint32_t ScanCount() const;

    std::mutex m_mutex;
    OSAL_DRIVER m_dev = nullptr;
    uint32_t m_refreshMs = 1000;
    uint32_t m_takenAt[kRecords] = {};
    bool m_have[kRecords] = {};
    WifiInfoRecord m_info{};
    WifiLinkRecord m_link{};
    WifiStationList m_stations{};
    WifiScanList m_scan{};
};
