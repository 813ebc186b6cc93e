// The alarm systems (apps of types 8 and 41) that report through a port,
// as the own protocol sees them: which of them take part, whether one has
// a report pending, the sum an 'A' acknowledgement must carry, and the
// alarm-list answer of 'E' polls and of reports by exception.
//
// Everything is read and written through the register dispatch (each
// app's own lock); nothing here keeps state between requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Alarm-list answer: 12 reply bytes, then {u16 length high byte first,
// data, CRC-16/ARC from 0 over length and data high byte first}, then the
// reply's CRC. Records in the data are this long (52 with the long-record
// setting of the alarm systems).
constexpr uint32_t kAlarmRecordShort = 26;
constexpr uint32_t kAlarmRecordLong = 52;
// Data offset of the record count inside the first app's block.
constexpr uint32_t kAlarmCountOffset = 26;
// The data never outgrows its 16-bit length.
constexpr uint32_t kAlarmListMax = 65535;

// Registers of an alarm system that take part in the exchanges.
namespace qxalarm {
constexpr uint8_t kReportArray = 103;
constexpr uint16_t kRetryCount = 0;
constexpr uint16_t kPending = 1;
constexpr uint16_t kAlarmCount = 2;
constexpr uint16_t kAcknowledge = 3;   // written 0: acknowledged, 1: reported
constexpr uint16_t kEnabled = 5;
constexpr uint16_t kPendingMode = 7;
constexpr uint16_t kReportNow = 8;
constexpr uint16_t kListSent = 9;      // written 0 after a list went out
constexpr uint16_t kReportMode = 19;   // 0: the device reports by itself
constexpr uint8_t kFirstBlockArray = 104;
constexpr uint8_t kFurtherArray = 130;
constexpr uint8_t kPortNameArray = 129;
constexpr uint16_t kPortNameIndex = 4;
constexpr uint8_t kFormatArray = 120;  // 120.7 non-zero: long records
constexpr uint16_t kFormatIndex = 7;
}  // namespace qxalarm

// The alarm apps, in slot order, whose reporting is on and whose report
// port is portName (compared without regard to case).
std::vector<uint8_t> TakingPartAlarmApps(const char* portName);
// Some taking-part app has reporting mode 0 (the device reports itself).
bool AnyReportsItself(const std::vector<uint8_t>& apps);
// The first taking-part app with a report pending, or -1. An app whose
// pending mode (103.7) is 0 counts only when no app reports by itself.
int PendingReportApp(const std::vector<uint8_t>& apps);
// The sum of the alarm counts (103.2), modulo 256.
uint8_t AlarmCountSum(const std::vector<uint8_t>& apps);
// Writes value to register 103.index of each app.
void WriteAlarmApps(const std::vector<uint8_t>& apps, uint16_t index, uint8_t value);
// The data of an alarm-list answer: the first app's block (104.0), then the
// further apps' records (130.0), the first block's record count raised by
// what was appended. Empty without apps.
std::string AlarmListData(const std::vector<uint8_t>& apps);
// The bytes that follow the 12 reply bytes: length, data, data CRC and
// the reply CRC (replyCrc), high bytes first.
std::string AlarmListTail(const std::string& data, uint16_t replyCrc);
