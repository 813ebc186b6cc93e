// Device type 24, the character display "LCDn:", a panel of 2 x 24 cells
// with 8 custom characters, kept in three files under ROOT/dev/lcd/:
//   LCD<n>.txt    the two lines as text (custom characters 0-7 show as '#',
//                 other codes without a printable form as blanks)
//   LCD<n>.cells  the 2 x 24 cell codes as written (48 bytes, row 0 first)
//   LCD<n>.cgram  the 64 bytes last loaded into the custom characters
//   LCD<n>.missing (knob) while it exists the panel is not there: opens fail
// A write at file position p goes to line 1 (p < 0x10000) or line 2
// (p >= 0x10000) at column p & 0xFFFF; every byte is a cell code (a NUL is
// custom character 0). Control code 122 clears both lines, 124 loads the
// custom characters (64 bytes: 8 characters x 8 rows, low 5 bits).
#include <cstring>
#include <mutex>

#include "osal/devices/dev_common.h"

namespace osal {
namespace {

constexpr int64_t kLine2 = 0x10000;
constexpr size_t kMaxColumns = 80;  // text lines keep a little more than the panel
constexpr size_t kPanelColumns = 24;
constexpr size_t kPanelRows = 2;
constexpr size_t kCgramSize = 64;

char Shown(uint8_t code) {
  if (code < 8) return '#';
  if (code < 0x20 || code >= 0x7F) return ' ';
  return static_cast<char>(code);
}

class DisplayDevice : public OSAL_Device {
 public:
  explicit DisplayDevice(uint32_t unit) : base_("lcd/LCD" + std::to_string(unit)) {
    std::memset(cells_, ' ', sizeof cells_);
    std::string text;
    if (OSAL_devKnob((base_ + ".txt").c_str(), &text)) {
      size_t nl = text.find('\n');
      lines_[0] = text.substr(0, nl);
      if (nl != std::string::npos) lines_[1] = text.substr(nl + 1);
      size_t nl2 = lines_[1].find('\n');
      if (nl2 != std::string::npos) lines_[1].erase(nl2);
      for (size_t r = 0; r < kPanelRows; ++r)
        for (size_t c = 0; c < kPanelColumns && c < lines_[r].size(); ++c)
          cells_[r][c] = static_cast<uint8_t>(lines_[r][c]);
    }
    // The knob reader cuts trailing blanks: what is missing was blank.
    std::string bytes;
    if (OSAL_devKnob((base_ + ".cells").c_str(), &bytes))
      std::memcpy(cells_, bytes.data(), bytes.size() < sizeof cells_ ? bytes.size() : sizeof cells_);
    save();
  }
  int write(const void* data, uint32_t len, uint32_t* n) override {
    std::lock_guard<std::mutex> g(m_);
    int line = pos_ >= kLine2 ? 1 : 0;
    size_t col = static_cast<size_t>(pos_ & 0xFFFF);
    std::string& s = lines_[line];
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    for (uint32_t i = 0; p != nullptr && i < len && col < kMaxColumns; ++i, ++col, ++written) {
      if (col < kPanelColumns) cells_[line][col] = p[i];
      if (s.size() <= col) s.resize(col + 1, ' ');
      s[col] = Shown(p[i]);
    }
    pos_ += written;
    if (n) *n = len;  // the rest falls off the panel
    save();
    return OSAL_OK;
  }
  int seek(int64_t offset, int origin, int64_t* newPos) override {
    std::lock_guard<std::mutex> g(m_);
    int64_t p = (origin == 1 ? pos_ : 0) + offset;
    if (p < 0) return OSAL_ERR_INVAL;
    pos_ = p;
    if (newPos) *newPos = p;
    return OSAL_OK;
  }
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void*, uint32_t, uint32_t*) override {
    std::lock_guard<std::mutex> g(m_);
    if (code == OSAL_IOCTL_LCD_CLEAR) {
      lines_[0].clear();
      lines_[1].clear();
      std::memset(cells_, ' ', sizeof cells_);
      pos_ = 0;
      save();
      return OSAL_OK;
    }
    if (code == OSAL_IOCTL_LCD_LOAD_CHARS) {
      if (in == nullptr || inLen < kCgramSize) return OSAL_ERR_INVAL;
      std::string image(static_cast<const char*>(in), kCgramSize);
      return OSAL_devWriteFile((base_ + ".cgram").c_str(), image) ? OSAL_OK : OSAL_ERROR;
    }
    return OSAL_ERROR;
  }

 private:
  void save() {
    OSAL_devWriteFile((base_ + ".txt").c_str(), lines_[0] + "\n" + lines_[1] + "\n");
    OSAL_devWriteFile((base_ + ".cells").c_str(),
                      std::string(reinterpret_cast<const char*>(cells_), sizeof cells_));
  }
  std::mutex m_;
  std::string base_;
  std::string lines_[2];
  uint8_t cells_[kPanelRows][kPanelColumns];
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<OSAL_Device> makeDisplayDevice(uint32_t, uint32_t unit) {
  // A board without the panel: the knob LCD<n>.missing makes every open fail.
  std::string missing;
  if (OSAL_devKnob(("lcd/LCD" + std::to_string(unit) + ".missing").c_str(), &missing)) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  return std::make_unique<DisplayDevice>(unit);
}

}  // namespace osal
