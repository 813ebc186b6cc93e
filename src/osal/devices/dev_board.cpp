// Device type 1, the board. Only what the System app's start-up asks of it:
//   code 7  reset cause of this start (u32 out): knob ROOT/dev/board/reset_cause
//           (decimal or 0x hex), default 2 (power failure: a board that was
//           switched on); the text "none" makes the control fail, as a board
//           whose driver cannot tell, so the cause comes from the EEPROM.
//   code 8  board register (u16 index in, u32 out): word <index> of the knob
//           ROOT/dev/board/registers (blank-separated words); an index past
//           the list, or no list, fails
//   codes 11, 12, 13  sensor records 0..2 (16 bytes): four words of the knob
//           ROOT/dev/board/sensor0 .. sensor2; missing: the control fails
//   code 15 the 152-byte status block: the bytes of ROOT/dev/board/status.bin
//           (zero-padded); missing: the control fails
//   codes 16/17, 18/19  byte values in ROOT/dev/board/v16, v18 (default 0),
//           sets recorded in ROOT/dev/board/board.log
//   codes 1500, 1501  raw u16 values of the knobs ROOT/dev/board/v1500,
//           v1501; missing: the control fails
//   code 2  charger offset (float, volts): knob ROOT/dev/board/charger_offset;
//           missing: the control fails
//   codes 4, 5  battery charge value and capacity (u32): knobs
//           ROOT/dev/board/battery_value, battery_capacity; code 6 the
//           consumption per hour (float): ROOT/dev/board/battery_per_hour;
//           missing: the control fails
//   code 14 cold-boot status (u32 in): recorded in ROOT/dev/board/board.log
//           as "cold boot status <v>"
// Other codes answer OSAL_ERROR (unknown code).
#include <cstdlib>
#include <iterator>

#include "osal/devices/dev_values.h"
#include "osal/osal_internal.h"
#include "osal/osal_netdev.h"

namespace osal {
namespace {

constexpr uint32_t kResetCauseCode = 7;
constexpr long kDefaultResetCause = 2;

const ValueCode kValues[] = {
    {16, 17, ValueKind::Number, "v16", "0"},
    {18, 19, ValueKind::Number, "v18", "0"},
    {1500, 0, ValueKind::Number, "v1500", nullptr},
    {1501, 0, ValueKind::Number, "v1501", nullptr},
};

// Words of a knob as u32 values; false when it is missing or not a list.
bool knobWords(const char* relative, uint32_t* out, size_t max, size_t* count) {
  std::string text;
  uint64_t w[64] = {};
  if (max > 64 || !OSAL_devKnob(relative, &text) || !OSAL_parseWordList(text, w, max, count)) return false;
  for (size_t i = 0; i < *count; ++i) out[i] = static_cast<uint32_t>(w[i]);
  return true;
}

class BoardDevice : public ValueDevice {
 public:
  BoardDevice() : ValueDevice("board", kValues, std::size(kValues)) {}

 protected:
  int other(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    if (ret) *ret = 0;
    switch (code) {
      case 8: {
        if (!in || inLen < 2) return OSAL_ERR_INVAL;
        const auto* b = static_cast<const uint8_t*>(in);
        const uint32_t index = b[0] | (b[1] << 8);
        std::string text;
        if (!OSAL_devKnob("board/registers", &text)) return OSAL_ERROR;
        // A long list is read word by word up to the index asked for.
        std::vector<uint64_t> w(index + 1u);
        size_t n = 0;
        if (!OSAL_parseWordList(text, w.data(), w.size(), &n) || n <= index) return OSAL_ERROR;
        return answerU32(static_cast<uint32_t>(w[index]), out, outLen, ret);
      }
      case 11:
      case 12:
      case 13: {
        if (!out || outLen < 16) return OSAL_ERR_INVAL;
        uint32_t w[4] = {};
        size_t n = 0;
        const std::string knob = "board/sensor" + std::to_string(code - 11);
        if (!knobWords(knob.c_str(), w, 4, &n)) return OSAL_ERROR;
        std::memset(out, 0, outLen);
        for (size_t i = 0; i < 4; ++i) answerU32(w[i], static_cast<uint8_t*>(out) + 4 * i, 4, nullptr);
        if (ret) *ret = 16;
        return OSAL_OK;
      }
      case 15:
        return answerRecordFile("board/status.bin", out, outLen, ret);
      case 2:
      case 6: {
        std::string text;
        if (!OSAL_devKnob(code == 2 ? "board/charger_offset" : "board/battery_per_hour", &text))
          return OSAL_ERROR;
        char* end = nullptr;
        const std::string t = trim(text);
        const float f = std::strtof(t.c_str(), &end);
        if (t.empty() || end == nullptr || *end != 0) return OSAL_ERROR;
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        return answerU32(bits, out, outLen, ret);
      }
      case 4:
      case 5: {
        uint32_t w = 0;
        size_t n = 0;
        if (!knobWords(code == 4 ? "board/battery_value" : "board/battery_capacity", &w, 1, &n) || n != 1)
          return OSAL_ERROR;
        return answerU32(w, out, outLen, ret);
      }
      case 14: {
        uint32_t v = 0;
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        record("cold boot status " + std::to_string(v));
        return OSAL_OK;
      }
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
