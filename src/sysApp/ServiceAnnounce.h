// DNS-SD announcement of the TCP services of the communication apps,
// through the System app's network-service device (type 54).
//
// The announcement is one fixed record (ServiceRecord) that the device
// takes with control code 1223; 1224 withdraws an app's announcement.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kServiceTxtEntries = 8;
constexpr uint32_t kServiceTxtWidth = 65;
constexpr uint32_t kCtlServiceAnnounce = 1223;
constexpr uint32_t kCtlServiceWithdraw = 1224;
constexpr uint32_t kCtlServiceBrowse = 1225;

#pragma pack(push, 1)
// Texts are 8-bit and NUL-padded; a text that fills its field has no
// terminator.
struct ServiceRecord {
    uint8_t appNumber;
    uint8_t serviceName[12];   // zero (a browse request's service name)
    char instanceName[65];     // at most 32 characters announced
    char hostName[65];
    uint8_t reserved143[16];
    uint8_t reserved159[32];
    char serviceType[32];      // "_quorralix._tcp"
    char port[6];              // decimal text
    char txt[kServiceTxtEntries * kServiceTxtWidth];  // entries of 65 characters, blank-padded
};
#pragma pack(pop)
static_assert(sizeof(ServiceRecord) == 749);
static_assert(offsetof(ServiceRecord, instanceName) == 13);
static_assert(offsetof(ServiceRecord, hostName) == 78);
static_assert(offsetof(ServiceRecord, serviceType) == 191);
static_assert(offsetof(ServiceRecord, port) == 223);
static_assert(offsetof(ServiceRecord, txt) == 229);

// Builds the record (TXT texts up to a null pointer, at most 8 taken, each
// cut at 65 characters) and
// hands it to the network-service device. The device's result; 1 when the
// System app has no such device open.
int PublishService(const char* instanceName, uint8_t appNumber, const char* port, const char* serviceType,
                   const char* const* txt);
// The record PublishService sends (for the device and for tests).
void BuildServiceRecord(ServiceRecord* out, const char* instanceName, uint8_t appNumber, const char* hostName,
                        const char* port, const char* serviceType, const char* const* txt);
// Withdraws the announcement of an app (1 without a device).
int WithdrawServiceAnnouncement(uint8_t appNumber);
