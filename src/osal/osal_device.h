// Simulated devices, opened by device type number and unit.
//
// Each device class answers from, and records to, files under ROOT/dev/
// (knobs a test or an operator writes, records the device writes). Nothing
// ever acts on the host: a reboot request is written to a file, not done.
//
// Control codes reach a device through OSAL_ioctl; an unknown code answers
// OSAL_ERROR (1). Later device types are added with OSAL_registerDeviceClass
// from an explicit registration function (no static initialisers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "osal/osal_types.h"

// Device types used by the program.
enum : uint32_t {
  OSAL_DEV_BOARD = 1,
  OSAL_DEV_SYSTEM = 2,          // reboot, device name, OS version, board options
  OSAL_DEV_SERIAL = 3,          // "COMn:"
  OSAL_DEV_NETWORK = 4,
  OSAL_DEV_BTSERIAL = 5,
  OSAL_DEV_EEPROM = 6,
  OSAL_DEV_SECURITY_SWITCH = 16,
  OSAL_DEV_AUX_STATUS = 17,
  OSAL_DEV_TOPOFSECOND = 22,
  OSAL_DEV_DISPLAY = 24,        // "LCDn:"
  OSAL_DEV_STARTUP_WATCHDOG = 26,
  OSAL_DEV_USBSERIAL = 28,      // "USBn:"
  OSAL_DEV_POWER_OUT1 = 49,     // switched power output 1 (unit 1)
  OSAL_DEV_POWER_OUT2 = 50,     // switched power output 2 (unit 2)
  OSAL_DEV_NETSERVICE = 54,     // DNS-SD responder (records what it is asked)
};

// Control codes of the required devices.
enum : uint32_t {
  OSAL_IOCTL_SYS_REBOOT = 1,          // system: reboot request (recorded)
  OSAL_IOCTL_BOARD_RESET_CAUSE = 7,   // board: reset cause of this start (u32 out)
  OSAL_IOCTL_SYS_DEVICE_NAME = 902,   // system: device name text (16 bytes out)
  OSAL_IOCTL_SYS_OS_VERSION = 980,    // system: OS version text
  OSAL_IOCTL_SYS_OS_VERSION2 = 983,   // system: OS version text (at most 65 bytes)
  OSAL_IOCTL_TOS_STATISTICS = 80,     // top of second: 8 x u32 statistics out
  OSAL_IOCTL_TOS_START = 82,          // top of second: start (u32 in)
  OSAL_IOCTL_TOS_STOP = 83,           // top of second: stop
  OSAL_IOCTL_TOS_RESET_STATISTIC = 88,// top of second: clear statistics
  OSAL_IOCTL_TOS_RTC_STATUS = 90,     // top of second: answers the RTC status
  OSAL_IOCTL_LCD_CLEAR = 122,         // display: clear both lines
  OSAL_IOCTL_LCD_LOAD_CHARS = 124,    // display: 64 bytes of the 8 custom characters
  OSAL_IOCTL_SECURITY_SWITCH = 320,   // security switch: state (1 byte out)
  OSAL_IOCTL_AUX_STATUS = 340,        // auxiliary status: flag (1 byte out)
  OSAL_IOCTL_WDT_SET_TIMEOUT = 480,   // start-up watchdog: u32 ms in
  OSAL_IOCTL_WDT_DISARM = 481,        // start-up watchdog: disarm
  OSAL_IOCTL_WDT_START = 482,         // start-up watchdog: start / serve
};

// Opens unit of device type. Null when the type is unknown or the unit
// cannot be opened (OSAL_errno tells why).
OSAL_DRIVER OSAL_driverOpen(uint32_t type, uint32_t unit);
int OSAL_driverClose(OSAL_DRIVER device);

// Sends a control code. The answer is the device's: 0 for success, a non-zero
// failure code (OSAL_ERROR for an unknown code), or a value for codes that
// answer one (RTC status). bytesReturned (optional) gets the bytes written to
// out. A null device answers OSAL_ERROR.
int OSAL_ioctl(OSAL_DRIVER device, uint32_t code, const void* in, uint32_t inLen,
               void* out, uint32_t outLen, uint32_t* bytesReturned);

// Byte access for devices that have it (EEPROM, display, serial lines).
int OSAL_driverRead(OSAL_DRIVER device, void* buffer, uint32_t len, uint32_t* bytesRead);
int OSAL_driverWrite(OSAL_DRIVER device, const void* data, uint32_t len, uint32_t* bytesWritten);
// origin 0 start, 1 current, 2 end; newPosition optional.
int OSAL_driverSeek(OSAL_DRIVER device, int64_t offset, int origin, int64_t* newPosition);
// Ends reads and writes (how: 0 read side, 1 write side, 2 both); the handle
// stays valid until OSAL_driverClose.
int OSAL_driverShutdown(OSAL_DRIVER device, int how);
// The device's wait object for OSAL_wait (signalled when input is there),
// owned by the device (null when the device has none).
OSAL_HANDLE OSAL_driverGetWaitObject(OSAL_DRIVER device);

// ---- Device classes -----------------------------------------------------

// Base of a simulated device. Default operations answer OSAL_ERR_NOTSUP
// (ioctl answers OSAL_ERROR: unknown code).
class OSAL_Device {
 public:
  virtual ~OSAL_Device() = default;
  virtual int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out,
                    uint32_t outLen, uint32_t* bytesReturned);
  virtual int read(void* buffer, uint32_t len, uint32_t* bytesRead);
  virtual int write(const void* data, uint32_t len, uint32_t* bytesWritten);
  virtual int seek(int64_t offset, int origin, int64_t* newPosition);
  virtual int shutdown(int how);
  virtual OSAL_HANDLE waitObject();
};

// Makes the device object of a unit; null refuses the open (set OSAL_errno).
using OSAL_DeviceFactory = std::unique_ptr<OSAL_Device> (*)(uint32_t type, uint32_t unit);

// Registers (or replaces) the class of a device type. name is informative.
void OSAL_registerDeviceClass(uint32_t type, const char* name, OSAL_DeviceFactory factory);

// The device object behind a handle (for device-specific helpers); null when
// the handle is not a device.
OSAL_Device* OSAL_driverObject(OSAL_DRIVER device);

// Appends one time-stamped line "YYYY-MM-DD hh:mm:ss <text>" (device local
// time) to ROOT/dev/<relative>, creating folders. For device records.
bool OSAL_devRecord(const char* relative, const char* text);
// Reads a knob file ROOT/dev/<relative> as text (trailing white space cut);
// false when it does not exist.
bool OSAL_devKnob(const char* relative, std::string* out);
// Knob as an integer (decimal or 0x hex); def when missing or not a number.
long OSAL_devKnobInt(const char* relative, long def);
// Replaces ROOT/dev/<relative> with text (write to temp + rename).
bool OSAL_devWriteFile(const char* relative, const std::string& text);
