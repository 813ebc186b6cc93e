// One-byte state devices read by the System app once per second:
//   type 16, the security switch: code 320 answers 1 byte, knob
//            ROOT/dev/security/switch (0 off, 1 on; default 0)
//   type 17, the auxiliary status: code 340 answers 1 byte, knob
//            ROOT/dev/aux/status (default 0)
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

}  // namespace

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
