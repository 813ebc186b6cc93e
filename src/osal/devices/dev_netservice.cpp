// Device type 54, the network-service (DNS-SD) responder. Nothing is
// published on the host: the device records what it was asked.
//   code 1223 announce: the record as handed over (749 bytes) goes to
//             ROOT/dev/netservice/app<N>.record (N: its first byte, the
//             app number) and a line to ROOT/dev/netservice/netservice.log
//   code 1224 withdraw (1 byte in: the app number): the app's record file
//             is removed, a line logged
//   code 1225 browse (the 749-byte request in): the request goes to
//             ROOT/dev/netservice/browse.request and a line to the log; the
//             answer is a u32 count and then the records of the knob
//             ROOT/dev/netservice/browse.bin (749-byte records one after
//             another, as many as fit the answer). The count is the number of
//             whole records in that file, or the knob
//             ROOT/dev/netservice/browse_count when it is there (a responder
//             may say more than it sends; the System app bounds it)
//   codes 1221/1220 a byte value (v1221), 1222 a byte (v1222)
// Knob ROOT/dev/netservice/refuse (non-zero): every announcement answers
// OSAL_ERROR, as a responder that is not running.
#include <cstdio>
#include <algorithm>
#include <iterator>
#include <string>

#include "osal/devices/dev_values.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

constexpr uint32_t kAnnounce = 1223;
constexpr uint32_t kWithdraw = 1224;
constexpr uint32_t kBrowse = 1225;
constexpr uint32_t kRecordSize = 749;

const ValueCode kValues[] = {
    {1221, 1220, ValueKind::Number, "v1221", "0"},
    {1222, 0, ValueKind::Number, "v1222", "0"},
};

// A text field of a request, shown in the log only as far as it is printable.
std::string fieldText(const char* field, size_t width) {
  std::string s;
  for (size_t i = 0; i < width && field[i] != 0; ++i)
    s += (field[i] >= 0x20 && field[i] <= 0x7E) ? field[i] : '?';
  return s;
}

class NetServiceDevice : public ValueDevice {
 public:
  NetServiceDevice() : ValueDevice("netservice", kValues, std::size(kValues)) {}

 protected:
  int other(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    if (ret) *ret = 0;
    switch (code) {
      case kAnnounce: {
        if (!in || inLen < kRecordSize) return OSAL_ERR_INVAL;
        if (OSAL_devKnobInt("netservice/refuse", 0) != 0) return OSAL_ERROR;
        const auto* bytes = static_cast<const char*>(in);
        const unsigned app = static_cast<uint8_t>(bytes[0]);
        char name[48];
        std::snprintf(name, sizeof name, "netservice/app%u.record", app);
        if (!OSAL_devWriteFile(name, std::string(bytes, kRecordSize))) return OSAL_ERROR;
        char line[48];
        std::snprintf(line, sizeof line, "announce app %u", app);
        record(line);
        return OSAL_OK;
      }
      case kWithdraw: {
        if (!in || inLen < 1) return OSAL_ERR_INVAL;
        const unsigned app = *static_cast<const uint8_t*>(in);
        char name[48];
        std::snprintf(name, sizeof name, "netservice/app%u.record", app);
        std::remove(OSAL_devPath(name).c_str());
        char line[48];
        std::snprintf(line, sizeof line, "withdraw app %u", app);
        record(line);
        return OSAL_OK;
      }
      case kBrowse: {
        if (!in || inLen < kRecordSize || !out || outLen < 4) return OSAL_ERR_INVAL;
        const auto* req = static_cast<const char*>(in);
        OSAL_devWriteFile("netservice/browse.request", std::string(req, kRecordSize));
        record("browse " + fieldText(req + 1, 12) + " " + fieldText(req + 191, 32));
        std::string records;
        readTextFile(OSAL_devPath("netservice/browse.bin"), &records);
        uint32_t count = static_cast<uint32_t>(records.size() / kRecordSize);
        const long given = OSAL_devKnobInt("netservice/browse_count", -1);
        if (given >= 0) count = static_cast<uint32_t>(given);
        const size_t room = (outLen - 4) / kRecordSize * kRecordSize;
        const size_t n = std::min(room, records.size() / kRecordSize * kRecordSize);
        std::memcpy(out, &count, 4);
        std::memcpy(static_cast<char*>(out) + 4, records.data(), n);
        if (ret) *ret = static_cast<uint32_t>(4 + n);
        return OSAL_OK;
      }
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

std::unique_ptr<OSAL_Device> makeNetServiceDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<NetServiceDevice>();
}

}  // namespace osal
