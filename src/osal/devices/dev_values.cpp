/*
 * Serves devices whose settings are rows of a code table. ValueDevice::ioctl searches codes_ for
 * the request: a get reads the row's knob file or falls back to its default, and a set checks the
 * input, writes the file and then records the change. Codes that match no row go to other(), which
 * here refuses them. The validators, the word-list parser and the answer helpers keep no state
 * between calls; only the record counter is shared.
 */
#include "osal/devices/dev_values.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "osal/osal_internal.h"
#include "osal/osal_netdev.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

namespace {

// A longer text is refused by OSAL_validValueText but cut to this length by readText.
constexpr size_t kTextMax = 64;

bool printable(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The text of an input area: up to its first NUL.
std::string inputText(const void* in, uint32_t inLen) {
  if (!in) return std::string();
  const auto* s = static_cast<const char*>(in);
  // The bound comes first, so input without a NUL is not read past inLen.
  size_t n = 0;
  while (n < inLen && s[n] != 0) ++n;
  return std::string(s, n);
}

}  // namespace

bool OSAL_validValueText(const char* text, size_t length) {
  return text != nullptr && length <= kTextMax && printable(text, length);
}

// Accepts dot-separated labels of letters, digits and inner hyphens, 63 characters in all. label
// counts the characters since the last dot.
bool OSAL_validHostName(const char* text, size_t length) {
  if (text == nullptr || length == 0 || length > 63) return false;
  size_t label = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '.') {
      // A zero count means a leading dot or two in a row ("a..b"). It is tested first, so text[i -
      // 1] is read only when i is at least 1.
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && label == 0) return false;
    ++label;
  }
  return label != 0 && text[length - 1] != '-';
}

// Gives an argument list, not a shell line. It is empty when the name is refused, so a caller must
// check for that before running it.
std::vector<std::string> OSAL_hostNameCommand(const char* name, size_t length) {
  if (!OSAL_validHostName(name, length)) return {};
  return {"/bin/hostname", "--", std::string(name, length)};
}

// Parses blank-separated decimal or 0x words: "12 0x1F" gives 12 and 31. One bad word fails the
// whole text, though earlier values may already be in out.
bool OSAL_parseWordList(const std::string& text, uint64_t* out, size_t max, size_t* count) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '\n')
      ++end;
    const std::string word = text.substr(i, end - i);
    i = end;
    // Digits only (strtoull would take a sign and blanks).
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    // A bare "0x" is too short to count as hex and fails below at its x.
    const size_t from = hex ? 2 : 0;
    // Sixteen hex digits just fill 64 bits. Twenty decimal digits can still exceed them, as
    // 18446744073709551616 does, and ERANGE catches that.
    if (word.size() - from > (hex ? 16u : 20u)) return false;
    for (size_t k = from; k < word.size(); ++k) {
      const char c = word[k];
      const bool digit = c >= '0' && c <= '9';
      const bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!(hex ? xdigit : digit)) return false;
    }
    // strtoull leaves errno alone on success, so an old ERANGE would look like a failure here.
    errno = 0;
    char* stop = nullptr;
    const unsigned long long v = std::strtoull(word.c_str() + from, &stop, hex ? 16 : 10);
    if (errno == ERANGE || stop == nullptr || *stop != 0) return false;
    if (n < max && out != nullptr) out[n] = v;
    ++n;
  }
  // Words beyond max are checked but neither stored nor counted.
  if (count) *count = n < max ? n : max;
  return true;
}

bool OSAL_validWifiKey(const char* text, size_t length) {
  return text != nullptr && length >= 8 && length <= 63 && printable(text, length);
}

namespace osal {

// One counter serves all logs, so the numbers within a single log may have gaps.
void netRecord(const std::string& log, const std::string& text) {
  static std::atomic<uint32_t> seq{0};
  OSAL_devRecord(log.c_str(), ("#" + std::to_string(++seq) + " " + text).c_str());
}

std::string hexBytes(const void* in, uint32_t inLen) {
  if (!in || inLen == 0) return "-";
  std::string s;
  const auto* b = static_cast<const uint8_t*>(in);
  // A record line, not a dump: the first bytes are enough to tell.
  const uint32_t n = inLen < 16 ? inLen : 16;
  for (uint32_t i = 0; i < n; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x", b[i]);
    s += h;
  }
  if (n < inLen) s += "...";
  return s;
}

// Answers the low bytes first, cut to the buffer: 300 is 2C 01 00 00, and a one-byte buffer gets
// just 2C with *ret 1.
int answerNumber(uint32_t v, void* out, uint32_t outLen, uint32_t* ret) {
  if (!out || outLen == 0) return OSAL_ERR_INVAL;
  const uint32_t n = outLen < 4 ? outLen : 4;
  auto* b = static_cast<uint8_t*>(out);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  if (ret) *ret = n;
  return OSAL_OK;
}

int answerRecordFile(const std::string& devicePath, void* out, uint32_t outLen, uint32_t* ret) {
  if (!out) return OSAL_ERR_INVAL;
  std::string bytes;
  if (!readTextFile(OSAL_devPath(devicePath.c_str()), &bytes)) return OSAL_ERROR;
  const size_t n = bytes.size() < outLen ? bytes.size() : outLen;
  std::memcpy(out, bytes.data(), n);
  // The rest of the buffer is zeroed and *ret reports its full size, whatever the file's length.
  std::memset(static_cast<uint8_t*>(out) + n, 0, outLen - n);
  if (ret) *ret = outLen;
  return OSAL_OK;
}

bool ValueDevice::readNumber(const char* name, const char* def, uint32_t* v) const {
  std::string text;
  if (!OSAL_devKnob(file(name).c_str(), &text)) {
    if (!def) return false;
    text = def;
  }
  uint64_t w = 0;
  size_t n = 0;
  // The default stands in only when OSAL_devKnob finds no value; a text that is empty or not a
  // number fails instead.
  if (!OSAL_parseWordList(text, &w, 1, &n) || n != 1) return false;
  *v = static_cast<uint32_t>(w);
  return true;
}

bool ValueDevice::readText(const char* name, const char* def, std::string* v, bool raw) const {
  // A key may end in blanks: only the line end of its file is cut.
  const bool have = raw ? readTextFile(OSAL_devPath(file(name).c_str()), v) : OSAL_devKnob(file(name).c_str(), v);
  if (have && raw && !v->empty() && v->back() == '\n') v->pop_back();
  if (!have) {
    if (!def) return false;
    *v = def;
  }
  if (v->size() > kTextMax) v->resize(kTextMax);
  return true;
}

void holdWhile(const std::string& devicePath) {
  // A driver that takes its time (restarting an interface does): while the
  // knob is there the request does not answer, at most 10 s.
  std::string text;
  // Counts the 5 ms sleeps asked for, up to 2000 of them, not clock time.
  for (int waited = 0; waited < 10000 && OSAL_devKnob(devicePath.c_str(), &text); waited += 5) OSAL_sleep(5);
}

int ValueDevice::action(uint32_t code, const void* in, uint32_t inLen) const {
  // Recorded before the hold, so the request can be seen in the log while it is still waiting.
  record("do " + std::to_string(code) + " " + hexBytes(in, inLen));
  holdWhile(file("hold"));
  return OSAL_OK;
}

int ValueDevice::ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* ret) {
  if (ret) *ret = 0;
  for (size_t i = 0; i < count_; ++i) {
    const ValueCode& s = codes_[i];
    // A 0 in the table marks a direction the row does not offer, so request code 0 matches
    // nothing.
    if (s.get != 0 && code == s.get) {
      if (s.kind == ValueKind::Number) {
        uint32_t v = 0;
        if (!readNumber(s.name, s.def, &v)) return OSAL_ERROR;
        return answerNumber(v, out, outLen, ret);
      }
      std::string text;
      // Every kind but Text is read raw, which keeps blanks at the ends of a key.
      if (!readText(s.name, s.def, &text, s.kind != ValueKind::Text)) return OSAL_ERROR;
      // The mask is eight stars whatever the key's length; an empty text stays empty, which shows
      // that no key is set.
      if (s.kind == ValueKind::MaskedText && !text.empty()) text = "********";
      return answerText(text, out, outLen, ret);
    }
    if (s.set != 0 && code == s.set) {
      if (!in || inLen == 0) return OSAL_ERR_INVAL;
      const bool secret = s.kind == ValueKind::SecretText || s.kind == ValueKind::MaskedText;
      std::string value;
      if (s.kind == ValueKind::Number) {
        uint32_t v = 0;
        const auto* b = static_cast<const uint8_t*>(in);
        // Input shorter than four bytes supplies the low bytes: 2C 01 gives 300. Bytes after the
        // fourth are ignored.
        for (uint32_t k = 0; k < inLen && k < 4; ++k) v |= static_cast<uint32_t>(b[k]) << (8 * k);
        value = std::to_string(v);
      } else {
        value = inputText(in, inLen);
        // Control characters are refused, so a value stays on one line in its file and in the
        // record. An empty text passes here, but as a key it fails the eight-character minimum
        // below.
        if (!OSAL_validValueText(value.data(), value.size())) return OSAL_ERR_INVAL;
        if (secret && !OSAL_validWifiKey(value.data(), value.size())) return OSAL_ERR_INVAL;
      }
      if (!OSAL_devWriteFile(file(s.name).c_str(), value + "\n")) return OSAL_ERR_IO;
      if (secret) {
        // The store of a key is the device's own: only its owner reads it.
        ::chmod(OSAL_devPath(file(s.name).c_str()).c_str(), 0600);
        record("set " + std::to_string(code) + " " + s.name + " (secret, not shown)");
      } else {
        record("set " + std::to_string(code) + " " + s.name + " " + value);
      }
      return OSAL_OK;
    }
  }
  return other(code, in, inLen, out, outLen, ret);
}

int ValueDevice::other(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* ret) {
  if (ret) *ret = 0;
  return OSAL_ERROR;
}

}  // namespace osal
