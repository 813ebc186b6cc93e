// Device handles, the registry of device classes and device-file helpers.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "osal/osal_device.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

// Built-in device classes (osal/devices/*.cpp).
void osalRegisterBuiltinDevices();

namespace {

struct DeviceObj : OSAL_object {
  DeviceObj() : OSAL_object(osal::Kind::Device) {}
  uint32_t type = 0, unit = 0;
  // Shared with the calls in progress: each holds its own reference, so closing the handle does
  // not destroy a device in use.
  std::shared_ptr<OSAL_Device> dev;
};

struct ClassEntry {
  std::string name;
  OSAL_DeviceFactory factory = nullptr;
};

std::mutex& classLock() {
  static std::mutex m;
  return m;
}
std::map<uint32_t, ClassEntry>& classes() {
  static std::map<uint32_t, ClassEntry> m;
  return m;
}

// Called before classLock is taken, because OSAL_registerDeviceClass locks it for itself.
void ensureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] { osalRegisterBuiltinDevices(); });
}

// Holds bigLock just for the lookup, so a device call that blocks does not stop work on other
// handles. Null means the handle is not an open device.
std::shared_ptr<OSAL_Device> deviceOf(OSAL_DRIVER h) {
  std::lock_guard<std::mutex> g(osal::bigLock());
  auto* d = osal::as<DeviceObj>(h, osal::Kind::Device);
  return d ? d->dev : nullptr;
}

}  // namespace

// The defaults let a device class override just what it supports; the rest answers an error,
// except shutdown, which succeeds.
int OSAL_Device::ioctl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* ret) {
  if (ret) *ret = 0;
  return OSAL_ERROR;
}
int OSAL_Device::read(void*, uint32_t, uint32_t* n) {
  if (n) *n = 0;
  return OSAL_ERR_NOTSUP;
}
int OSAL_Device::write(const void*, uint32_t, uint32_t* n) {
  if (n) *n = 0;
  return OSAL_ERR_NOTSUP;
}
int OSAL_Device::seek(int64_t, int, int64_t*) { return OSAL_ERR_NOTSUP; }
int OSAL_Device::shutdown(int) { return OSAL_OK; }
OSAL_HANDLE OSAL_Device::waitObject() { return nullptr; }

void OSAL_registerDeviceClass(uint32_t type, const char* name, OSAL_DeviceFactory factory) {
  std::lock_guard<std::mutex> g(classLock());
  // A second registration of a type replaces the first; devices already open are not touched.
  classes()[type] = ClassEntry{name ? name : "", factory};
}

OSAL_DRIVER OSAL_driverOpen(uint32_t type, uint32_t unit) {
  ensureBuiltins();
  OSAL_DeviceFactory f = nullptr;
  {
    std::lock_guard<std::mutex> g(classLock());
    auto it = classes().find(type);
    if (it != classes().end()) f = it->second.factory;
  }
  if (!f) {
    OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  // The factory runs without classLock, so a slow one does not hold up other opens.
  std::unique_ptr<OSAL_Device> dev = f(type, unit);
  if (!dev) {
    // An error code set by the factory stands; this one fills in only when none is set.
    if (OSAL_errno() == OSAL_OK) OSAL_setErrno(OSAL_ERR_NOENT);
    return nullptr;
  }
  auto* h = new DeviceObj;
  h->type = type;
  h->unit = unit;
  h->dev = std::shared_ptr<OSAL_Device>(std::move(dev));
  osal::registerObject(h);
  return h;
}

int OSAL_driverClose(OSAL_DRIVER device) {
  std::shared_ptr<OSAL_Device> keep;
  {
    std::lock_guard<std::mutex> g(osal::bigLock());
    auto* d = osal::as<DeviceObj>(device, osal::Kind::Device);
    if (!d) return OSAL_ERR_BADF;
    // Moved out of the handle so that deleting it under bigLock does not destroy the device there.
    // From here on the handle is invalid for new calls.
    keep = std::move(d->dev);
    osal::unregisterObject(d);
    delete d;
  }
  // Runs after bigLock is released and while calls on other threads may still be using the device.
  if (keep) keep->shutdown(2);
  keep.reset();  // destroyed here unless a call on another thread still runs
  return OSAL_OK;
}

int OSAL_ioctl(OSAL_DRIVER device, uint32_t code, const void* in, uint32_t inLen, void* out,
               uint32_t outLen, uint32_t* bytesReturned) {
  // Cleared first, since a device may leave the count alone, as the watchdog does.
  if (bytesReturned) *bytesReturned = 0;
  auto d = deviceOf(device);
  // An invalid handle gives OSAL_ERROR here, but OSAL_ERR_BADF in read, write, seek and shutdown.
  if (!d) return OSAL_ERROR;
  return d->ioctl(code, in, inLen, out, outLen, bytesReturned);
}

int OSAL_driverRead(OSAL_DRIVER device, void* buffer, uint32_t len, uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  auto d = deviceOf(device);
  if (!d) return OSAL_ERR_BADF;
  return d->read(buffer, len, bytesRead);
}

int OSAL_driverWrite(OSAL_DRIVER device, const void* data, uint32_t len, uint32_t* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  auto d = deviceOf(device);
  if (!d) return OSAL_ERR_BADF;
  return d->write(data, len, bytesWritten);
}

int OSAL_driverSeek(OSAL_DRIVER device, int64_t offset, int origin, int64_t* newPosition) {
  auto d = deviceOf(device);
  if (!d) return OSAL_ERR_BADF;
  return d->seek(offset, origin, newPosition);
}

int OSAL_driverShutdown(OSAL_DRIVER device, int how) {
  auto d = deviceOf(device);
  if (!d) return OSAL_ERR_BADF;
  return d->shutdown(how);
}

OSAL_HANDLE OSAL_driverGetWaitObject(OSAL_DRIVER device) {
  auto d = deviceOf(device);
  return d ? d->waitObject() : nullptr;
}

// The pointer carries no reference: it is good only while the handle stays open.
OSAL_Device* OSAL_driverObject(OSAL_DRIVER device) { return deviceOf(device).get(); }

bool OSAL_devRecord(const char* relative, const char* text) {
  OSAL_DateTime t;
  OSAL_getLocalTime(&t);
  char stamp[80];
  // Years count from 1900 and months from 0, so year 124, month 0 is stamped 2024-01.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year + 1900, t.month + 1,
                t.day, t.hour, t.minute, t.second);
  return osal::appendTextFile(OSAL_devPath(relative), std::string(stamp) + (text ? text : "") + "\n");
}

bool OSAL_devKnob(const char* relative, std::string* out) {
  std::string s;
  if (!osal::readTextFile(OSAL_devPath(relative), &s)) return false;
  size_t e = s.find_last_not_of(" \t\r\n");
  // Cuts white space at the end only; a knob of nothing else becomes empty but still counts as
  // present.
  s.erase(e == std::string::npos ? 0 : e + 1);
  if (out) *out = s;
  return true;
}

long OSAL_devKnobInt(const char* relative, long def) {
  std::string s;
  if (!OSAL_devKnob(relative, &s)) return def;
  s = osal::trim(s);
  if (s.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  // The whole text must be a number: "0x1F" gives 31, while "12 ms" gives def.
  return (end && *end == 0) ? v : def;
}

bool OSAL_devWriteFile(const char* relative, const std::string& text) {
  // Goes through a rename, so a reader never opens a half-written file.
  return osal::writeTextFileAtomic(OSAL_devPath(relative), text);
}
