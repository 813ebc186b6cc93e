// Device type 54, the network-service (DNS-SD) responder. Nothing is
// published on the host: the device records what it was asked.
//   code 1223 announce: the record as handed over (749 bytes) goes to
//             ROOT/dev/netservice/app<N>.record (N: its first byte, the
//             app number) and a line to ROOT/dev/netservice/netservice.log
//   code 1224 withdraw (1 byte in: the app number): the app's record file
//             is removed, a line logged
//   code 1225 browse: answers no services (0 bytes)
// Knob ROOT/dev/netservice/refuse (non-zero): every announcement answers
// OSAL_ERROR, as a responder that is not running.
#include <cstdio>
#include <string>

#include "osal/devices/dev_common.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

constexpr uint32_t kAnnounce = 1223;
constexpr uint32_t kWithdraw = 1224;
constexpr uint32_t kBrowse = 1225;
constexpr uint32_t kRecordSize = 749;

class NetServiceDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void*, uint32_t,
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
        OSAL_devRecord("netservice/netservice.log", line);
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
        OSAL_devRecord("netservice/netservice.log", line);
        return OSAL_OK;
      }
      case kBrowse:
        return OSAL_OK;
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
