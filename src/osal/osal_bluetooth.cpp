/*
 * Reads the Bluetooth mode knob afresh at each call, defaulting to 0.
 */
#include "osal/osal_bluetooth.h"

#include "osal/osal_device.h"

int CStopRunningService::BtMode() {
  return static_cast<int>(OSAL_devKnobInt("bluetooth/mode", 0));
}
