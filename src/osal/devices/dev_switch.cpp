// One-byte state devices read by the System app once per second:
//   type 16, the security switch: code 320 answers 1 byte, knob
//            ROOT/dev/security/switch (0 off, 1 on; default 0)
//   type 17, the auxiliary status: code 340 answers 1 byte, knob
//            ROOT/dev/aux/status (default 0)
//   types 49 (unit 1) and 50 (unit 2), the switched power outputs: code 141
//            answers the state byte of ROOT/dev/power/out1 or out2 (default
//            0, off), code 142 writes the byte it is given there
// A test turns the switch on by writing "1" to the knob.
#include "osal/devices/dev_common.h"

namespace osal {
namespace {

class StateByteDevice : public OSAL_Device {
 public:
  StateByteDevice(uint32_t code, const char* knob) : code_(code), knob_(knob) {}
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    if (code != code_) return OSAL_ERROR;
    if (!out || outLen < 1) return OSAL_ERR_INVAL;
    *static_cast<uint8_t*>(out) = static_cast<uint8_t>(OSAL_devKnobInt(knob_, 0));
    if (ret) *ret = 1;
    return OSAL_OK;
  }

 private:
  uint32_t code_;
  const char* knob_;
};

class PowerOutputDevice : public OSAL_Device {
 public:
  explicit PowerOutputDevice(std::string file) : file_(std::move(file)) {}
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    if (ret) *ret = 0;
    switch (code) {
      case 141:
        if (!out || outLen < 1) return OSAL_ERR_INVAL;
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(OSAL_devKnobInt(file_.c_str(), 0));
        if (ret) *ret = 1;
        return OSAL_OK;
      case 142:
        if (!in || inLen < 1) return OSAL_ERR_INVAL;
        return OSAL_devWriteFile(file_.c_str(), std::to_string(*static_cast<const uint8_t*>(in)) + "\n")
                   ? OSAL_OK
                   : OSAL_ERR_IO;
      default:
        return OSAL_ERROR;
    }
  }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<OSAL_Device> makePowerOutputDevice(uint32_t type, uint32_t unit) {
  const uint32_t expected = type == OSAL_DEV_POWER_OUT1 ? 1 : 2;
  if (unit != expected) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<PowerOutputDevice>("power/out" + std::to_string(unit));
}

std::unique_ptr<OSAL_Device> makeSecuritySwitchDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<StateByteDevice>(OSAL_IOCTL_SECURITY_SWITCH, "security/switch");
}

std::unique_ptr<OSAL_Device> makeAuxStatusDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<StateByteDevice>(OSAL_IOCTL_AUX_STATUS, "aux/status");
}

}  // namespace osal
