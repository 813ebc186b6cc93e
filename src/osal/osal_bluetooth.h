// Bluetooth on the simulated platform: the service control's Bluetooth mode
// and the Bluetooth serial driver (device type 5).
//
// There is no Bluetooth radio here. The mode is a knob, ROOT/dev/bluetooth/mode
// (0 disabled, the default; 1 USB adapter; 2 on-board), and the Bluetooth
// serial driver "BTn:" is a tty found through the serial map (osal_serial.h),
// so a test points "BT0:" at one end of a pseudo-terminal pair. Whether a
// peer is connected is the knob ROOT/dev/bluetooth/BTn.connected (0 or 1,
// default 0). What the driver was told (name, time-outs) is written to
// ROOT/dev/bluetooth/BTn.state. The simulated driver carries no line state
// (OSAL_serialGetState answers OSAL_ERR_BADF on it): a radio link has none.
#pragma once

#include <cstdint>

#include "osal/osal_services.h"

// Driver controls of the Bluetooth links.
enum : uint32_t {
  OSAL_IOCTL_BT_LINK_STATE = 461,     // u32 out: 1 when a peer is connected
  OSAL_IOCTL_BT_MODULE_LINE = 463,    // u32 in: control line of a UART module
  OSAL_IOCTL_BT_SET_NAME = 464,       // text in: name the link announces
  OSAL_IOCTL_BT_READ_TIMEOUT = 468,   // u32 in: read time-out, ms
  OSAL_IOCTL_BT_WRITE_TIMEOUT = 469,  // u32 in: write time-out, ms
};
