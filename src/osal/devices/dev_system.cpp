// Device type 2, the system device: reboot requests are recorded in
// ROOT/dev/system/reboot.log; texts come from knob files.
//   ROOT/dev/system/devicename   device name (code 902), default "k7x86"
//   ROOT/dev/system/osversion    OS version (codes 980, 983), default "2.1.0"
//   ROOT/dev/system/text<code>   other text codes (900, 901, 981-989), default ""
#include "osal/devices/dev_common.h"

namespace osal {
namespace {

class SystemDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    std::string text;
    switch (code) {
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
