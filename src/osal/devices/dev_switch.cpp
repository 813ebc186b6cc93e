// One-byte state devices read by the System app once per second:
//   type 16, the security switch: code 320 answers 1 byte, knob
//            ROOT/dev/security/switch (0 off, 1 on; default 0)
//   type 17, the auxiliary status: code 340 answers 1 byte, knob
//            ROOT/dev/aux/status (default 0)
//   types 49 (unit 1) and 50 (unit 2), the switched power outputs: code 141
//            answers the state byte of ROOT/dev/power/out1 or out2 (default
//            0, off), code 142 writes the byte it is given there
// A test turns the switch on by writing "1" to the knob.
#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include "osal/devices/dev_common.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

// The knob file as stat(2) saw it: any write or replacement changes it.
struct KnobStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static KnobStamp Of(const std::string& path) {
    KnobStamp k;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return k;
    k.exists = true;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.size = st.st_size;
    k.mtime = st.st_mtim;
    k.ctime = st.st_ctim;
    return k;
  }
  bool operator==(const KnobStamp& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           same(mtime, o.mtime) && same(ctime, o.ctime);
  }
  // Changed within the last second: a further write may still carry the
  // same time stamps (they are coarse), so the value is not kept.
  bool Recent() const {
    if (!exists) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time_t newest = mtime.tv_sec > ctime.tv_sec ? mtime.tv_sec : ctime.tv_sec;
    return now.tv_sec <= newest + 1;
  }
};

// Read by every host request (the security switch): on the board an
// ioctl, here a file. The value is read again whenever the file is not the
// one last read, so a change is seen at once.
class StateByteDevice : public OSAL_Device {
 public:
  StateByteDevice(uint32_t code, const char* knob) : code_(code), knob_(knob) {}
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
            uint32_t* ret) override {
    if (code != code_) return OSAL_ERROR;
    if (!out || outLen < 1) return OSAL_ERR_INVAL;
    *static_cast<uint8_t*>(out) = Read();
    if (ret) *ret = 1;
    return OSAL_OK;
  }

 private:
  uint8_t Read() {
    std::lock_guard<std::mutex> g(lock_);
    // The knob's host path, made again only when the root changed.
    std::string root = OSAL_getRoot();
    if (!pathMade_ || root != root_) {
      root_ = std::move(root);
      path_ = OSAL_devPath(knob_);
      pathMade_ = true;
      kept_ = false;
    }
    const KnobStamp now = KnobStamp::Of(path_);
    if (kept_ && now == stamp_) return value_;
    value_ = static_cast<uint8_t>(OSAL_devKnobInt(knob_, 0));
    // Taken before the read: a write after it shows as another stamp.
    stamp_ = now;
    kept_ = !now.Recent();
    return value_;
  }

  uint32_t code_;
  const char* knob_;
  std::mutex lock_;
  bool kept_ = false;
  bool pathMade_ = false;
  std::string root_;
  std::string path_;
  KnobStamp stamp_;
  uint8_t value_ = 0;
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
