// The board's own I/O devices, simulated by files under ROOT/dev/board/
// (osal/osal_boardio.h): the one-byte points (types 7, 11, 12, 15, 25, 43),
// the board service driver (type 18 unit 0), the hardware counters (31),
// the voltage readings (36) and the analog converter (38).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "osal/devices/dev_common.h"
#include "osal/osal_boardio.h"
#include "osal/osal_iobus.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

// The converter's sample sequence, stepped by every "next sample".
std::atomic<uint32_t> g_sequence{1};

// Gives the full path of a file in the board directory. The read helpers here take this full path,
// while OSAL_devWriteFile takes the path relative to the device directory, so writers pass
// "board/..." and not this result.
std::string boardPath(const std::string& name) { return OSAL_devPath(("board/" + name).c_str()); }

// Tests for marker files, whose presence alone switches a behaviour; their contents are not read.
// A stat that fails for another reason also counts as absent.
bool exists(const std::string& name) {
  struct stat st{};
  return ::stat(boardPath(name).c_str(), &st) == 0;
}

// Whole numbers of a knob; false when it is missing.
bool knobNumbers(const std::string& name, long long* v, int max, int* count) {
  // A missing file returns false and leaves v and count untouched. A file that is there but holds
  // no number returns true with a count of 0, so a caller that needs a value must check the count
  // as well.
  std::string text;
  if (!readTextFile(boardPath(name), &text)) return false;
  // Reading stops at the first word that is not a number: "12 7 x 9" gives 12 and 7 and a count of
  // 2. Entries past the count keep what the caller put there, which is why callers zero their
  // arrays first.
  std::istringstream in(text);
  int n = 0;
  long long x;
  while (n < max && in >> x) v[n++] = x;
  *count = n;
  return true;
}

// Stores the value low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One byte of state in a file: missing reads 0, "<name>.fail" fails all.
class PointDevice : public OSAL_Device {
 public:
  // A writeCode of 0 makes the point read-only. The name is both the file under the board
  // directory and the stem of its ".fail" marker.
  PointDevice(std::string name, uint32_t readCode, uint32_t writeCode)
      : name_(std::move(name)), read_(readCode), write_(writeCode) {}
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    if (ret) *ret = 0;
    // The test for write_ == 0 keeps control code 0 from passing as a write on a read-only point.
    // Unknown codes are refused before the marker is looked at, so they give OSAL_ERROR even when
    // the point is set to fail.
    if (code != read_ && (write_ == 0 || code != write_)) return OSAL_ERROR;
    if (exists(name_ + ".fail")) return OSAL_ERR_IO;
    if (code == read_) {
      if (!out || outLen < 1) return OSAL_ERR_INVAL;
      std::string text;
      // The result is ignored because a missing file counts as 0. The byte is taken raw, not
      // parsed: a file holding the character "1" reads as 49, and a value of 1 needs the byte
      // 0x01.
      readTextFile(boardPath(name_), &text);
      *static_cast<uint8_t*>(out) = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
      if (ret) *ret = 1;
      return OSAL_OK;
    }
    if (!in || inLen < 1) return OSAL_ERR_INVAL;
    // The explicit length of 1 keeps a zero byte as data, so writing 0 leaves a one-byte file and
    // not an empty one.
    const std::string byte(1, static_cast<char>(*static_cast<const uint8_t*>(in)));
    return OSAL_devWriteFile(("board/" + name_).c_str(), byte) ? OSAL_OK : OSAL_ERR_IO;
  }

 private:
  std::string name_;
  uint32_t read_, write_;
};

// Answers values and text from files named after the decimal control code, and logs the command.
// It keeps no state of its own; each call goes back to the files, so a test can change them while
// the device is open.
class BoardServiceDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen, uint32_t* ret) override {
    if (ret) *ret = 0;
    switch (code) {
      case OSAL_IOCTL_SERVICE_VALUE:
      case OSAL_IOCTL_SERVICE_VALUE2: {
        if (!out || outLen < 4) return OSAL_ERR_INVAL;
        long long v = 0;
        int n = 0;
        // Unlike the counters and voltages, a file without a number is a failure here and not a 0.
        if (!knobNumbers("service" + std::to_string(code), &v, 1, &n) || n != 1) return OSAL_ERROR;
        // Keeps the low 32 bits, so -1 in the file goes out as 0xFFFFFFFF.
        putU32(static_cast<uint8_t*>(out), static_cast<uint32_t>(v));
        if (ret) *ret = 4;
        return OSAL_OK;
      }
      case OSAL_IOCTL_SERVICE_COMMAND: {
        // The log is read and written back whole with one more line, so the number of lines is the
        // number of commands recorded.
        std::string log;
        readTextFile(boardPath("service553.log"), &log);
        return OSAL_devWriteFile("board/service553.log", log + "553\n") ? OSAL_OK : OSAL_ERR_IO;
      }
      case OSAL_IOCTL_SERVICE_TEXT: {
        std::string text;
        if (!readTextFile(boardPath("service554"), &text)) return OSAL_ERROR;
        if (!out || outLen == 0) return OSAL_ERR_INVAL;
        // A longer text is cut to the caller's buffer without an error, and no terminating zero is
        // added. With 10 bytes of text and room for 4, 4 bytes are copied and ret is 4, so the
        // caller must go by ret.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), outLen));
        std::memcpy(out, text.data(), n);
        if (ret) *ret = n;
        return OSAL_OK;
      }
      default:
        return OSAL_ERROR;
    }
  }
};

// The FeRAM: a file of kFeramSize bytes (a shorter one is extended) read and
// written at a position.
class FeramDevice : public OSAL_Device {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit FeramDevice(int fd) : fd_(fd) {}
  ~FeramDevice() override { ::close(fd_); }
  int ioctl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override { return OSAL_ERROR; }
  int read(void* buffer, uint32_t len, uint32_t* n) override { return transfer(buffer, nullptr, len, n); }
  int write(const void* data, uint32_t len, uint32_t* n) override { return transfer(nullptr, data, len, n); }
  int seek(int64_t offset, int origin, int64_t* newPos) override {
    // Origins 0, 1 and 2 are the start, the current position and the end. A bad origin also picks
    // the end here, but the next check refuses it before the position changes.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? pos_ : kFeramSize;
    // A position equal to kFeramSize is allowed; a transfer from there moves 0 bytes and still
    // succeeds. A refused seek leaves the old position in force.
    if (origin < 0 || origin > 2 || base + offset < 0 || base + offset > kFeramSize) return OSAL_ERR_INVAL;
    pos_ = base + offset;
    if (newPos) *newPos = pos_;
    return OSAL_OK;
  }

 private:
  // Shared by read and write: a non-null "in" is the buffer to fill from the file, otherwise "out"
  // is the data to store.
  int transfer(void* in, const void* out, uint32_t len, uint32_t* n) {
    // Cuts the length at the end of the memory, so a write cannot make the file grow past
    // kFeramSize. With 10 bytes left and a len of 64, 10 are moved and n reports 10.
    const size_t want = static_cast<size_t>(std::min<int64_t>(len, kFeramSize - pos_));
    // The position is passed explicitly, so the descriptor's own file offset plays no part and
    // pos_ is the only position to maintain.
    const ssize_t r = in ? ::pread(fd_, in, want, pos_) : ::pwrite(fd_, out, want, pos_);
    if (r < 0) return OSAL_ERR_IO;
    // Advances by what was really moved, which may be less than asked. On an error the position
    // and n stay as they were.
    pos_ += r;
    if (n) *n = static_cast<uint32_t>(r);
    return OSAL_OK;
  }
  int fd_;
  int64_t pos_ = 0;
};

// The board EEPROM (unit 1) as the board I/O uses it: the platform EEPROM
// plus control 424 before a record write, logged to ROOT/dev/eeprom/unit1.log
// (425 after it is the platform EEPROM's own).
class BoardEepromDevice : public OSAL_Device {
 public:
  // Takes over the platform device; calls not handled here are passed on to it.
  explicit BoardEepromDevice(std::unique_ptr<OSAL_Device> inner) : inner_(std::move(inner)) {}
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    // Control 424 ends here and is not passed to the inner device. It fails only when the log
    // cannot be written.
    if (code == OSAL_IOCTL_EEPROM_WRITE_BEGIN) {
      std::string log;
      readTextFile(OSAL_devPath("eeprom/unit1.log"), &log);
      if (!OSAL_devWriteFile("eeprom/unit1.log", log + "424\n")) return OSAL_ERR_IO;
      if (ret) *ret = 0;
      return OSAL_OK;
    }
    return inner_->ioctl(code, in, inLen, out, outLen, ret);
  }
  int read(void* buffer, uint32_t len, uint32_t* n) override { return inner_->read(buffer, len, n); }
  int write(const void* data, uint32_t len, uint32_t* n) override {
    // The marker blocks record writes only: reads, seeks and controls, 424 included, go on as
    // usual.
    if (exists("eeprom.readonly")) return OSAL_ERR_IO;
    return inner_->write(data, len, n);
  }
  int seek(int64_t offset, int origin, int64_t* newPos) override { return inner_->seek(offset, origin, newPos); }

 private:
  std::unique_ptr<OSAL_Device> inner_;
};

// Returns two 16-bit counts in 4 bytes, both from the file "counter<unit>", read afresh at each
// call.
class CounterDevice : public OSAL_Device {
 public:
  explicit CounterDevice(uint32_t unit) : unit_(unit) {}
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen, uint32_t* ret) override {
    if (code != OSAL_IOCTL_COUNTER_READ) return OSAL_ERROR;
    if (!out || outLen < 4) return OSAL_ERR_INVAL;
    // The zeros stand in for numbers the file lacks: one number gives a second count of 0, an
    // empty file gives two zeros. Only a missing file fails.
    long long v[2] = {0, 0};
    int n = 0;
    if (!knobNumbers("counter" + std::to_string(unit_), v, 2, &n)) return OSAL_ERROR;
    auto* b = static_cast<uint8_t*>(out);
    for (int i = 0; i < 2; ++i) {
      // Wraps like a 16-bit counter: 65537 becomes 1. The low byte goes first, so 300 is stored as
      // 2C 01.
      const uint16_t c = static_cast<uint16_t>(v[i]);
      b[2 * i] = static_cast<uint8_t>(c);
      b[2 * i + 1] = static_cast<uint8_t>(c >> 8);
    }
    if (ret) *ret = 4;
    return OSAL_OK;
  }

 private:
  uint32_t unit_;
};

// Returns one signed 16-bit reading from "voltage<unit>". The bytes go out high first, the reverse
// of the counters, so the two encodings must not be merged into one helper.
class VoltageDevice : public OSAL_Device {
 public:
  explicit VoltageDevice(uint32_t unit) : unit_(unit) {}
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    // Each unit answers its own control code only; the code of another unit is an unknown one
    // here.
    const uint32_t want = unit_ == 0 ? OSAL_IOCTL_VOLTAGE_UNIT0 : unit_ == 1 ? OSAL_IOCTL_VOLTAGE_UNIT1
                                                                             : OSAL_IOCTL_VOLTAGE_UNIT2;
    uint32_t arg = 0;
    if (code != want) return OSAL_ERROR;
    // The argument must be present and readable, but its value does not affect the reading.
    if (!readU32(in, inLen, &arg) || !out || outLen < 2) return OSAL_ERR_INVAL;
    long long v = 0;
    int n = 0;
    if (!knobNumbers("voltage" + std::to_string(unit_), &v, 1, &n)) return OSAL_ERROR;
    // Going through int16_t keeps the two's complement form of negative readings: -300 becomes
    // 0xFED4 and is sent as FE D4.
    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
    auto* b = static_cast<uint8_t*>(out);
    b[0] = static_cast<uint8_t>(u >> 8);
    b[1] = static_cast<uint8_t>(u);
    if (ret) *ret = 2;
    return OSAL_OK;
  }

 private:
  uint32_t unit_;
};

// Holds no state of its own: the sequence number is shared by the whole process, and the channel
// values and parameters live in files, so two open converters see the same data.
class ConverterDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    switch (code) {
      case OSAL_IOCTL_CONV_NEXT:
        // With the marker present the call still succeeds but the sequence stands still, which
        // lets a test play a converter that delivers no new samples.
        if (!exists("converter.frozen")) g_sequence.fetch_add(1);
        if (ret) *ret = 0;
        return OSAL_OK;
      case OSAL_IOCTL_CONV_IMAGE: {
        // The marker makes the image one byte short, and ret reports the shorter length, so a
        // caller's length check can be exercised.
        const uint32_t n = exists("converter.short") ? kConverterImageSize - 1 : kConverterImageSize;
        if (!out || outLen < n) return OSAL_ERR_INVAL;
        uint8_t image[kConverterImageSize] = {};
        // The image starts with the sequence number in bytes 0 to 3. Reading it does not step the
        // number; only the "next sample" control does.
        putU32(image, g_sequence.load());
        long long v[18] = {};
        int count = 0;
        // The result is ignored on purpose of the layout: without the file, all nine channels read
        // as zeros and the image is still delivered.
        knobNumbers("converter", v, 18, &count);
        for (int k = 0; k < 9; ++k) {
          // Each channel takes 5 bytes, a 32-bit value and one extra byte, from two successive
          // numbers of the file. For k = 2, numbers v[4] and v[5] go to bytes 14 to 17 and byte
          // 18.
          putU32(image + 4 + 5 * k, static_cast<uint32_t>(v[2 * k]));
          image[8 + 5 * k] = static_cast<uint8_t>(v[2 * k + 1]);
        }
        std::memcpy(out, image, n);
        if (ret) *ret = n;
        return OSAL_OK;
      }
      case OSAL_IOCTL_CONV_PARAMS_READ: {
        if (!out || outLen < kConverterParamsSize) return OSAL_ERR_INVAL;
        uint8_t block[kConverterParamsSize] = {};
        std::ifstream f(boardPath("converter.params"), std::ios::binary);
        // A missing or short file leaves the rest of the block zero, and the full size is reported
        // in either case.
        if (f) f.read(reinterpret_cast<char*>(block), sizeof block);
        std::memcpy(out, block, sizeof block);
        if (ret) *ret = kConverterParamsSize;
        return OSAL_OK;
      }
      case OSAL_IOCTL_CONV_PARAMS_WRITE: {
        if (!in || inLen < kConverterParamsSize) return OSAL_ERR_INVAL;
        if (exists("converter.params.readonly")) return OSAL_ERROR;
        ::mkdir(OSAL_devPath("").c_str(), 0755);
        ::mkdir(OSAL_devPath("board").c_str(), 0755);
        // The new block goes to a temporary file in the same directory and is then renamed over
        // the old one, so a reader finds either the old block or the new one, not a half-written
        // mix.
        const std::string tmp = boardPath("converter.params.tmp");
        {
          // The inner scope closes the stream, and so flushes it, before the rename below. Without
          // it the file could take its final name while bytes are still in the stream's buffer.
          std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
          if (!f) return OSAL_ERROR;
          f.write(static_cast<const char*>(in), kConverterParamsSize);
          if (!f) return OSAL_ERROR;
        }
        if (std::rename(tmp.c_str(), boardPath("converter.params").c_str()) != 0) return OSAL_ERROR;
        if (ret) *ret = 0;
        return OSAL_OK;
      }
      default:
        return OSAL_ERROR;
    }
  }
};

}  // namespace

// Maps a type and unit to a point file and its control codes. A unit out of range leaves its case
// by break and ends at the common refusal at the bottom.
std::unique_ptr<OSAL_Device> makeBoardPointDevice(uint32_t type, uint32_t unit) {
  const std::string u = std::to_string(unit);
  switch (type) {
    case OSAL_DEV_DIGITAL_IN:
      if (unit >= 1 && unit <= 4) return std::make_unique<PointDevice>("din" + u, OSAL_IOCTL_DIGITAL_IN_READ, 0);
      break;
    case OSAL_DEV_DIGITAL_OUT:
      if (unit >= 1 && unit <= 4)
        return std::make_unique<PointDevice>("dout" + u, OSAL_IOCTL_DIGITAL_OUT_READ, OSAL_IOCTL_DIGITAL_OUT_WRITE);
      break;
    case OSAL_DEV_SWITCHED_OUT:
      if (unit == 1 || unit == 2)
        return std::make_unique<PointDevice>("out" + std::to_string(unit + 7), OSAL_IOCTL_SWITCHED_READ,
                                             OSAL_IOCTL_SWITCHED_WRITE);
      break;
    case OSAL_DEV_GPIO:
      // Continues the numbering of the switched outputs: their units 1 and 2 are out8 and out9,
      // and this point is out10 with the same control codes.
      if (unit == 1) return std::make_unique<PointDevice>("out10", OSAL_IOCTL_SWITCHED_READ, OSAL_IOCTL_SWITCHED_WRITE);
      if (unit == OSAL_KMIOINT_UNIT) return makeKmioInterruptDevice();
      break;
    case OSAL_DEV_BOARD_POINT:
      if (unit == 1)
        return std::make_unique<PointDevice>("point11", OSAL_IOCTL_BOARD_POINT_READ, OSAL_IOCTL_BOARD_POINT_WRITE);
      break;
    case OSAL_DEV_BOARD_INPUT:
      if (unit == 1) return std::make_unique<PointDevice>("input14", OSAL_IOCTL_BOARD_INPUT_READ, 0);
      break;
    default:
      break;
  }
  OSAL_setErrno(OSAL_ERR_INVAL);
  return nullptr;
}

// One device type covers two kinds of device: unit 0 is the service driver, and other units are
// left to the bus factory, which decides whether they exist.
std::unique_ptr<OSAL_Device> makeBoardServiceOrBusDevice(uint32_t type, uint32_t unit) {
  if (unit == 0) return std::make_unique<BoardServiceDevice>();
  return makeIoBusDevice(type, unit);
}

std::unique_ptr<OSAL_Device> makeFeramDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  // No file, no FeRAM fitted: the System app's start relies on that.
  const std::string path = OSAL_devPath("feram/unit0.bin");
  // Opened without O_CREAT, so that asking for the device does not bring the file into being. Each
  // open failure is reported as OSAL_ERR_NOENT.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  // Only a shorter file is extended, and the added bytes read as zero. A longer one is not cut,
  // but its surplus is out of reach. Moving the file offset here does no harm, since transfers
  // give their own position.
  if (::lseek(fd, 0, SEEK_END) < kFeramSize && ::ftruncate(fd, kFeramSize) != 0) {
    ::close(fd);
    OSAL_setErrno(OSAL_ERR_IO);
    return nullptr;
  }
  // From here on the device owns the descriptor; the error path above has to close it itself.
  return std::make_unique<FeramDevice>(fd);
}

std::unique_ptr<OSAL_Device> makeBoardEepromDevice(uint32_t type, uint32_t unit) {
  std::unique_ptr<OSAL_Device> inner = makeEepromDevice(type, unit);
  // A null result is passed on as it is, and units other than 1 get the plain platform device
  // without the 424 log or the read-only marker.
  if (!inner || unit != 1) return inner;
  return std::make_unique<BoardEepromDevice>(std::move(inner));
}

std::unique_ptr<OSAL_Device> makeCounterDevice(uint32_t, uint32_t unit) {
  // Counter units start at 1, whereas the voltage units below start at 0.
  if (unit != 1 && unit != 2) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<CounterDevice>(unit);
}

std::unique_ptr<OSAL_Device> makeVoltageDevice(uint32_t, uint32_t unit) {
  if (unit > 2) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<VoltageDevice>(unit);
}

std::unique_ptr<OSAL_Device> makeConverterDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<ConverterDevice>();
}

}  // namespace osal
