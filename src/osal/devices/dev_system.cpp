// Device type 2, the system device: reboot requests are recorded in
// ROOT/dev/system/reboot.log; texts come from knob files.
//   ROOT/dev/system/devicename   device name (code 902), default "k7x86"
//   ROOT/dev/system/osversion    OS version (codes 980, 983), default "2.1.0"
//   ROOT/dev/system/text<code>   other text codes (900, 901, 981-989), default ""
// Board settings, u32 values kept in files (what was last set):
//   101/102 slow mode     ROOT/dev/system/slowmode     default 0
//   108/109 board option  ROOT/dev/system/boardoption  default 1
//   110/111 CPU MHz       ROOT/dev/system/cpumhz       default 300
//   112     maximum MHz   ROOT/dev/system/cpumaxmhz    default 1000 (knob)
// Sleep requests are recorded in ROOT/dev/system/power.log:
//   100 the wake-up alarm (6-byte packed date in) as "wake alarm
//       YYYY-MM-DD hh:mm:ss"; 107 the power state (u32 in) as "power state N"
#include <cstdio>

#include "osal/devices/dev_common.h"

namespace osal {
namespace {

int getValue(const char* knob, long def, void* out, uint32_t outLen, uint32_t* ret) {
  return answerU32(static_cast<uint32_t>(OSAL_devKnobInt(knob, def)), out, outLen, ret);
}

int setValue(const char* knob, const void* in, uint32_t inLen) {
  uint32_t v;
  if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
  return OSAL_devWriteFile(knob, std::to_string(v) + "\n") ? OSAL_OK : OSAL_ERR_IO;
}

class SystemDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    std::string text;
    switch (code) {
      case 101: return getValue("system/slowmode", 0, out, outLen, ret);
      case 102: return setValue("system/slowmode", in, inLen);
      case 108: return getValue("system/boardoption", 1, out, outLen, ret);
      case 109: return setValue("system/boardoption", in, inLen);
      case 110: return getValue("system/cpumhz", 300, out, outLen, ret);
      case 111: return setValue("system/cpumhz", in, inLen);
      case 112: return getValue("system/cpumaxmhz", 1000, out, outLen, ret);
      case 100: {
        const auto* d = static_cast<const uint8_t*>(in);
        if (!d || inLen < 6) return OSAL_ERR_INVAL;
        char line[48];
        std::snprintf(line, sizeof line, "wake alarm %04d-%02d-%02d %02d:%02d:%02d",
                      d[2] < 70 ? 2000 + d[2] : 1900 + d[2], d[0], d[1], d[3], d[4], d[5]);
        OSAL_devRecord("system/power.log", line);
        return OSAL_OK;
      }
      case 107: {
        uint32_t v;
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        OSAL_devRecord("system/power.log", ("power state " + std::to_string(v)).c_str());
        return OSAL_OK;
      }
      case OSAL_IOCTL_SYS_REBOOT:
        OSAL_devRecord("system/reboot.log", "reboot requested");
        return OSAL_OK;
      case OSAL_IOCTL_SYS_DEVICE_NAME:
        if (!OSAL_devKnob("system/devicename", &text)) text = "k7x86";
        return answerText(text, out, outLen, ret);
      case OSAL_IOCTL_SYS_OS_VERSION:
      case OSAL_IOCTL_SYS_OS_VERSION2:
        if (!OSAL_devKnob("system/osversion", &text)) text = "2.1.0";
        return answerText(text, out, outLen, ret);
      case 900: case 901: case 981: case 982: case 984: case 985:
      case 986: case 987: case 988: case 989:
        OSAL_devKnob(("system/text" + std::to_string(code)).c_str(), &text);
        return answerText(text, out, outLen, ret);
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

std::unique_ptr<OSAL_Device> makeSystemDevice(uint32_t, uint32_t) {
  return std::make_unique<SystemDevice>();
}

}  // namespace osal
