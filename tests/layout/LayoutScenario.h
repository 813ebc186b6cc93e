// The layout scenario: one program, built for every target, that writes the
// device's stored files through the project's own writers with fixed values
// and a fixed clock. compareTrees.sh runs it on the workstation and on the
// device build (under emulation) and compares the bytes of every file.
//
// Adding a file to the check: write a step (a function that writes under
// the current root and returns false on failure) and add it to kSteps in
// layoutScenario.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxBaseApp/qxBaseApp.h"

namespace qx::layout {

struct Step {
  const char* name;
  bool (*run)();
};

// Fixed device time of the scenario: 2024-02-29 13:45:30 (a leap day, so
// date code that is right only most of the time shows).
constexpr int64_t kScenarioEpochSeconds = 1709214330;

// Writes bytes to ROOT/<relative> (folders made). For stores whose own files
// cannot be compared (a database file that holds page numbers and free
// space): the step dumps their content in a fixed order instead.
bool WriteDump(const std::string& relative, const std::vector<uint8_t>& bytes);

// Reports a failed step detail on stderr; returns false for `return Fail(..)`.
bool Fail(const std::string& what);

// Ends a step that built its own app table: the orderly shutdown, the app
// manager deleted and the process state cleared; afterDelete (test classes
// unregistered, seams reset) runs before the System app class is registered
// again; the queued system-log entries are dropped.
void ShutDownSteppedDevice(void (*afterDelete)() = nullptr);

// A register write of an app as the scenario sets its values: true when taken.
template <typename T>
bool Set(CqxBaseApp& app, uint8_t array, uint16_t index, T v)
{
  return app.RegisterSet(array, index, &v, RegAccess(sizeof v)) > 0;
}

// A text register written as its 65-byte area.
inline bool SetText(CqxBaseApp& app, uint8_t array, uint16_t index, const char* text)
{
  char area[65] = {};
  std::strncpy(area, text, 64);
  return app.RegisterSet(array, index, area, RegAccess(sizeof area)) > 0;
}

// The port name of a communication app built without a System app (no
// board to tell its serial ports): stored as the register write stores it.
template <typename App>
bool StorePort(App& app, const char* name)
{
  app.StorePortName(name);
  app.MarkSettingsChanged();
  return true;
}

// Steps, one per area (defined in scenario*.cpp).
bool WriteOsalFiles();
bool WriteAppTableFiles();
bool WriteFrameworkFiles();
bool WriteGasResults();
bool WriteRegisterValues();
bool WriteSecurityFiles();
bool WriteSystemAppFiles();
bool WriteCommFiles();
bool WriteModbusFiles();
bool WriteMeterRunFiles();
bool WriteEnronFiles();
bool WriteAnalysisFiles();
bool WriteUnitsFiles();
bool WriteDisplayFiles();
bool WriteKmioFiles();
bool WriteCalibrationFiles();
bool WriteKmioModuleFiles();
// Coriolis data interface: configuration, device records, host settings.
bool WriteCorDataFiles();
// Liquid Coriolis interface: app and device files, slot and user maps.
bool WriteLiquidCorFiles();
// Gas-analyser master and slave: settings, data, recipient and stream files.
bool WriteThermsFiles();
bool WriteZpnFiles();
bool WriteWlioFiles();
bool WriteIecFiles();

}  // namespace qx::layout
