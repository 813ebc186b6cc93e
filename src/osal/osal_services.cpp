/*
 * Stands in for the platform's service control by leaving files that a test or another simulated
 * device can read. The requests all go through Request, which writes the new state if there is
 * one, then logs the request, then waits while the hold knob is there. The two status queries
 * bypass it and read knobs directly.
 */
#include "osal/osal_services.h"

#include <string>

#include "osal/devices/dev_values.h"
#include "osal/osal_device.h"

namespace {

constexpr const char* kLog = "services/services.log";

int Request(const char* what, const char* stateFile = nullptr, const char* state = nullptr)
{
  // State goes first: if it cannot be written, the request is not logged either. A caller that
  // passes stateFile must pass state too, since a std::string cannot be built from null.
  if (stateFile != nullptr && !OSAL_devWriteFile(stateFile, std::string(state) + "\n")) return 0;
  osal::netRecord(kLog, what);
  osal::holdWhile("services/hold");
  return 1;
}

}  // namespace

int CStopRunningService::StartFTP() { return Request("StartFTP", "services/ftp", "1"); }
int CStopRunningService::StopFTP() { return Request("StopFTP", "services/ftp", "0"); }
int CStopRunningService::StartTelnet() { return Request("StartTelnet", "services/telnet", "1"); }
int CStopRunningService::StopTelnet() { return Request("StopTelnet", "services/telnet", "0"); }
int CStopRunningService::StartQXserver() { return Request("StartQXserver", "services/qxserver", "1"); }
int CStopRunningService::StopQXserver() { return Request("StopQXserver", "services/qxserver", "0"); }
int CStopRunningService::DisableBluetooth() { return Request("DisableBluetooth", "bluetooth/mode", "0"); }
int CStopRunningService::EnableUSBBluetooth() { return Request("EnableUSBBluetooth", "bluetooth/mode", "1"); }
int CStopRunningService::EnableOnboardBluetooth() { return Request("EnableOnboardBluetooth", "bluetooth/mode", "2"); }
// The temporary string lives until Request returns, so the pointer stays valid throughout the
// call.
int CStopRunningService::RestartBTS(uint32_t arg) { return Request(("RestartBTS " + std::to_string(arg)).c_str()); }
int CStopRunningService::StopBTS() { return Request("StopBTS"); }

int CStopRunningService::GetBluetoothStatus()
{
  return static_cast<int>(OSAL_devKnobInt("bluetooth/status", 0));
}

int CStopRunningService::BtMode()
{
  return static_cast<int>(OSAL_devKnobInt("bluetooth/mode", 0));
}
