// Device type 24, the character display "LCDn:": a text file
// ROOT/dev/lcd/LCD<n>.txt with two lines. A write at file position p goes
// to line 1 (p < 0x10000) or line 2 (p >= 0x10000) at column p & 0xFFFF;
// control code 122 clears both lines.
#include <mutex>

#include "osal/devices/dev_common.h"

namespace osal {
namespace {

constexpr int64_t kLine2 = 0x10000;
constexpr size_t kMaxColumns = 80;  // the panel has 24; keep a little more

class DisplayDevice : public OSAL_Device {
 public:
  explicit DisplayDevice(uint32_t unit) : file_("lcd/LCD" + std::to_string(unit) + ".txt") {
    std::string text;
    if (OSAL_devKnob(file_.c_str(), &text)) {
      size_t nl = text.find('\n');
      lines_[0] = text.substr(0, nl);
      if (nl != std::string::npos) lines_[1] = text.substr(nl + 1);
      size_t nl2 = lines_[1].find('\n');
      if (nl2 != std::string::npos) lines_[1].erase(nl2);
    }
    save();
  }
  int write(const void* data, uint32_t len, uint32_t* n) override {
    std::lock_guard<std::mutex> g(m_);
    int line = pos_ >= kLine2 ? 1 : 0;
    size_t col = static_cast<size_t>(pos_ & 0xFFFF);
    std::string& s = lines_[line];
    const char* p = static_cast<const char*>(data);
    uint32_t written = 0;
    for (uint32_t i = 0; i < len && col < kMaxColumns; ++i, ++col, ++written) {
      char c = p[i];
      if (c == 0) break;
      if (c == '\n' || c == '\r') c = ' ';
      if (s.size() <= col) s.resize(col + 1, ' ');
      s[col] = c;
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
  int ioctl(uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
    if (code != OSAL_IOCTL_LCD_CLEAR) return OSAL_ERROR;
    std::lock_guard<std::mutex> g(m_);
    lines_[0].clear();
    lines_[1].clear();
    pos_ = 0;
    save();
    return OSAL_OK;
  }

 private:
  void save() { OSAL_devWriteFile(file_.c_str(), lines_[0] + "\n" + lines_[1] + "\n"); }
  std::mutex m_;
  std::string file_;
  std::string lines_[2];
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<OSAL_Device> makeDisplayDevice(uint32_t, uint32_t unit) {
  return std::make_unique<DisplayDevice>(unit);
}

}  // namespace osal
