// The platform's service control: FTP, telnet, the device's server process
// and the Bluetooth service. On the simulated platform nothing is started
// or stopped: each request is one line of ROOT/dev/services/services.log
// (with the sequence number the network devices' records share), and the
// state it leaves is a file of ROOT/dev/services/ (ftp, telnet, qxserver:
// 1 running, 0 stopped). The Bluetooth mode is ROOT/dev/bluetooth/mode,
// the knob the Bluetooth ports read (0 off, 1 USB adapter, 2 on-board);
// the Bluetooth status answered is the knob ROOT/dev/bluetooth/status
// (default 0). A request answers 1 when it was recorded, 0 otherwise; while
// the knob ROOT/dev/services/hold exists it does not answer (at most 10 s).
#pragma once

#include <cstdint>

class CStopRunningService {
 public:
  static int StartFTP();
  static int StopFTP();
  static int StartTelnet();
  static int StopTelnet();
  static int StartQXserver();
  static int StopQXserver();
  static int DisableBluetooth();
  static int EnableUSBBluetooth();
  static int EnableOnboardBluetooth();
  static int RestartBTS(uint32_t arg);
  static int StopBTS();
  static int GetBluetoothStatus();
  // Bluetooth mode: 0 when Bluetooth is off.
  static int BtMode();
};
