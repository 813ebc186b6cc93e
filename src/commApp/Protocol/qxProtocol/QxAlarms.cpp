/*
 * Finds the alarm apps that report through a given port and answers questions about them as a
 * group, by reading and writing their registers. TakingPartAlarmApps makes the slot list that the
 * other functions take, and its order matters: the first app supplies the head of the alarm list
 * and the record length for all of them. An alarm list is built in two steps, AlarmListData for
 * the content and AlarmListTail for the length and checksums around it. Register values are read
 * afresh on each call, so two calls in one exchange can see different values.
 */
#include "commApp/Protocol/qxProtocol/QxAlarms.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/TextCompare.h"

using namespace qxalarm;

namespace {

// A block read from an alarm app: at most this much.
constexpr uint32_t kBlockReadMax = 32768;

uint8_t ReportU8(uint8_t slot, uint16_t index) { return GetRegU8(slot, kReportArray, index); }

}  // namespace

std::vector<uint8_t> TakingPartAlarmApps(const char* portName)
{
    std::vector<uint8_t> apps;
    if (portName == nullptr || portName[0] == 0)
        return apps;
    // The counter is wider than the uint8_t it is cast to, so the loop ends after 256 steps
    // instead of wrapping round. Normally it ends earlier, at the first slot number that is not
    // below the app count.
    for (uint32_t nth = 0; nth < 256; ++nth) {
        const uint8_t slot = FindAlarmAppSlot(static_cast<uint8_t>(nth));
        if (slot >= GetAppCount())
            break;
        if (ReportU8(slot, kEnabled) == 0)
            continue;
        char name[65] = {};
        // An app whose port name is empty or unreadable does not take part.
        if (GetRegString(slot, kPortNameArray, kPortNameIndex, name) <= 0)
            continue;
        if (EqualsNoCase(name, portName))
            apps.push_back(slot);
    }
    return apps;
}

bool AnyReportsItself(const std::vector<uint8_t>& apps)
{
    return std::any_of(apps.begin(), apps.end(), [](uint8_t s) { return ReportU8(s, kReportMode) == 0; });
}

int PendingReportApp(const std::vector<uint8_t>& apps)
{
    // Worked out once over the whole list before the loop, because a single app in mode 0 changes
    // what counts as pending for the others.
    const bool itself = AnyReportsItself(apps);
    for (uint8_t s : apps) {
        if (ReportU8(s, kPending) == 0)
            continue;
        if (ReportU8(s, kPendingMode) == 0 && itself)
            continue;
        return s;
    }
    return -1;
}

uint8_t AlarmCountSum(const std::vector<uint8_t>& apps)
{
    uint32_t sum = 0;
    for (uint8_t s : apps)
        sum += ReportU8(s, kAlarmCount);
    // The cast keeps the low byte: counts of 200 and 100 sum to 300 and return 44.
    return static_cast<uint8_t>(sum);
}

void WriteAlarmApps(const std::vector<uint8_t>& apps, uint16_t index, uint8_t value)
{
    for (uint8_t s : apps) {
        const Register r{s, kReportArray, index};
        SetRegAs(RegTypeUCHAR, &value, &r);
    }
}

std::string AlarmListData(const std::vector<uint8_t>& apps)
{
    std::string data;
    if (apps.empty())
        return data;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlockReadMax]);
    std::memset(buf.get(), 0, kBlockReadMax);
    // The first app's block leads the answer with everything before the records. If it can't be
    // read, the list is empty even when further apps have records.
    const int first = AppRegisterGet(apps[0], kFirstBlockArray, 0, buf.get(), kBlockReadMax);
    if (first <= 0)
        return data;
    data.assign(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(first));
    // The first app's format setting decides the record length used to cut and count the blocks of
    // all further apps.
    const uint32_t record = GetRegU32(apps[0], kFormatArray, kFormatIndex) != 0 ? kAlarmRecordLong : kAlarmRecordShort;
    uint32_t appended = 0;
    for (size_t k = 1; k < apps.size(); ++k) {
        std::memset(buf.get(), 0, kBlockReadMax);
        const int n = AppRegisterGet(apps[k], kFurtherArray, 0, buf.get(), kBlockReadMax);
        if (n <= 0)
            continue;
        // Whole records only, and never past the length field.
        const uint32_t whole = static_cast<uint32_t>(n) / record * record;
        // Stops at the first block that doesn't fit; later apps are left out too, even if theirs
        // are smaller.
        if (data.size() + whole > kAlarmListMax)
            break;
        data.append(reinterpret_cast<const char*>(buf.get()), whole);
        appended += whole;
    }
    // The size check makes sure that the count byte exists. 104 appended bytes of 26-byte records
    // raise it by 4.
    if (data.size() > kAlarmCountOffset)
        data[kAlarmCountOffset] = static_cast<char>(static_cast<uint8_t>(data[kAlarmCountOffset]) + appended / record);
    return data;
}

// The data CRC is taken while t holds just length and data, so it must be computed before any CRC
// byte is appended. A length of 300 goes out as 1, 44.
std::string AlarmListTail(const std::string& data, uint16_t replyCrc)
{
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), kAlarmListMax));
    std::string t;
    t.reserve(n + 6);
    t += static_cast<char>(n >> 8);
    t += static_cast<char>(n & 0xFF);
    t.append(data, 0, n);
    const uint16_t crc = Crc16(0, reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size()));
    t += static_cast<char>(crc >> 8);
    t += static_cast<char>(crc & 0xFF);
    t += static_cast<char>(replyCrc >> 8);
    t += static_cast<char>(replyCrc & 0xFF);
    return t;
}

