// The built-in device classes. A new device type: write its class in this
// folder and add one line here.
#include "osal/devices/dev_common.h"
#include "osal/osal_boardio.h"
#include "osal/osal_iobus.h"
#include "osal/osal_netdev.h"

// Ties each device type to a display name and a maker function. The makers are passed here, not
// called, so registering opens no device. A maker takes the type and the unit, which lets one
// function serve several types and refuse units it does not have. The function itself is global
// while the makers live in osal, hence the using directive.
void osalRegisterBuiltinDevices() {
  using namespace osal;
  OSAL_registerDeviceClass(OSAL_DEV_SYSTEM, "system", makeSystemDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SERIAL, "serial COM", makeSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BTSERIAL, "bluetooth serial BT", makeBtSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_EEPROM, "eeprom", makeBoardEepromDevice);
  OSAL_registerDeviceClass(OSAL_DEV_TOPOFSECOND, "top of second", makeTosDevice);
  OSAL_registerDeviceClass(OSAL_DEV_DISPLAY, "display LCD", makeDisplayDevice);
  OSAL_registerDeviceClass(OSAL_DEV_STARTUP_WATCHDOG, "start-up watchdog", makeWatchdogDevice);
  // Shares its maker with the COM type; makeSerialDevice looks at the type to choose the prefix,
  // so unit 1 becomes "USB1:" here and "COM1:" there.
  OSAL_registerDeviceClass(OSAL_DEV_USBSERIAL, "serial USB", makeSerialDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BOARD, "board", makeBoardDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SECURITY_SWITCH, "security switch", makeSecuritySwitchDevice);
  OSAL_registerDeviceClass(OSAL_DEV_AUX_STATUS, "auxiliary status", makeAuxStatusDevice);
  OSAL_registerDeviceClass(OSAL_DEV_POWER_OUT1, "power output 1", makePowerOutputDevice);
  OSAL_registerDeviceClass(OSAL_DEV_POWER_OUT2, "power output 2", makePowerOutputDevice);
  // Accepts unit 0 alone; another unit sets OSAL_ERR_NOENT and yields no device.
  OSAL_registerDeviceClass(OSAL_DEV_NETSERVICE, "network service", makeNetServiceDevice);
  OSAL_registerDeviceClass(OSAL_DEV_IOBUS, "I/O module bus", makeBoardServiceOrBusDevice);
  OSAL_registerDeviceClass(OSAL_DEV_IOMODULE, "I/O module", makeIoModuleDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SYSLED, "system LED", makeSystemLedDevice);
  OSAL_registerDeviceClass(OSAL_DEV_GPIO, "switched output 10", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_DIGITAL_IN, "digital inputs", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_DIGITAL_OUT, "digital outputs", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SWITCHED_OUT, "switched outputs", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BOARD_POINT, "board point", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_BOARD_INPUT, "board input", makeBoardPointDevice);
  OSAL_registerDeviceClass(OSAL_DEV_FERAM, "FeRAM", makeFeramDevice);
  OSAL_registerDeviceClass(OSAL_DEV_COUNTER, "board counters", makeCounterDevice);
  OSAL_registerDeviceClass(OSAL_DEV_VOLTAGE, "board voltages", makeVoltageDevice);
  OSAL_registerDeviceClass(OSAL_DEV_CONVERTER, "analog converter", makeConverterDevice);
  // makeNetworkDevice switches on the type for this and the next four entries. A further type
  // registered with it also needs a case there, or every unit of it is refused.
  OSAL_registerDeviceClass(OSAL_DEV_NETWORK, "network", makeNetworkDevice);
  OSAL_registerDeviceClass(OSAL_DEV_SWITCHPORT, "switch port", makeNetworkDevice);
  OSAL_registerDeviceClass(OSAL_DEV_NET56, "network interface 56", makeNetworkDevice);
  OSAL_registerDeviceClass(OSAL_DEV_NET57, "network interface 57", makeNetworkDevice);
  OSAL_registerDeviceClass(OSAL_DEV_NET61, "network interface 61", makeNetworkDevice);
  // Here the unit picks the class: 0 is the radio, 1 the diagnostics records, and others are
  // refused.
  OSAL_registerDeviceClass(OSAL_DEV_WIFI, "wifi", makeWifiDevice);
  OSAL_registerDeviceClass(OSAL_DEV_DATACOLLECTOR, "data collector", makeDataCollectorDevice);
}
