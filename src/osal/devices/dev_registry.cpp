// The built-in device classes. A new device type: write its class in this
// folder and add one line here.
#include "osal/devices/dev_common.h"

void osalRegisterBuiltinDevices() {
  using namespace osal;
  OSAL_registerDeviceClass(OSAL_DEV_SYSTEM, "system", makeSystemDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SERIAL, "serial COM", makeSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BTSERIAL, "bluetooth serial BT", makeBtSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_EEPROM, "eeprom", makeEepromDevice);
  OSAL_registerDeviceClass(OSAL_DEV_TOPOFSECOND, "top of second", makeTosDevice);
  OSAL_registerDeviceClass(OSAL_DEV_DISPLAY, "display LCD", makeDisplayDevice);
  OSAL_registerDeviceClass(OSAL_DEV_STARTUP_WATCHDOG, "start-up watchdog", makeWatchdogDevice);
  OSAL_registerDeviceClass(OSAL_DEV_USBSERIAL, "serial USB", makeSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BOARD, "board", makeBoardDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SECURITY_SWITCH, "security switch", makeSecuritySwitchDevice);
  OSAL_registerDeviceClass(OSAL_DEV_AUX_STATUS, "auxiliary status", makeAuxStatusDevice);
  OSAL_registerDeviceClass(OSAL_DEV_NETSERVICE, "network service", makeNetServiceDevice);
}
