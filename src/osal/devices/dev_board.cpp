// Device type 1, the board. Only what the System app's start-up asks of it:
//   code 7  reset cause of this start (u32 out): knob ROOT/dev/board/reset_cause
//           (decimal or 0x hex), default 2 (power failure: a board that was
//           switched on); the text "none" makes the control fail, as a board
//           whose driver cannot tell, so the cause comes from the EEPROM.
// Other codes answer OSAL_ERROR (unknown code).
#include "osal/devices/dev_common.h"
#include "osal/osal_internal.h"

namespace osal {
namespace {

constexpr uint32_t kResetCauseCode = 7;
constexpr long kDefaultResetCause = 2;

class BoardDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    switch (code) {
      case kResetCauseCode: {
        std::string knob;
        if (OSAL_devKnob("board/reset_cause", &knob) && trim(knob) == "none") return OSAL_ERROR;
        long v = OSAL_devKnobInt("board/reset_cause", kDefaultResetCause);
        return answerU32(static_cast<uint32_t>(v), out, outLen, ret);
      }
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

std::unique_ptr<OSAL_Device> makeBoardDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<BoardDevice>();
}

}  // namespace osal
