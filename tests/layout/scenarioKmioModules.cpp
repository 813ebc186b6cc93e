// Files of the output, digital, valve-control and temperature modules on a
// root of their own ("kmio-modules"), the modules built directly (no bus,
// no table): an analog output calibrated by measured currents with a
// fail-safe value and enables, a digital module of each group with
// inversion, fail-safe bits and time-out, a calibrated valve output and a
// thermocouple channel with an offset.
#include <string>

#include "LayoutScenario.h"
#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAO.h"
#include "iosApp/kmioApp/kmioDIO.h"
#include "iosApp/kmioApp/kmioTC.h"
#include "iosApp/kmioApp/kmioVC.h"
#include "osal/osal_root.h"

namespace qx::layout {

namespace {

template <typename T>
bool Module(CKmioPort& m, bool odd, uint16_t index, T v)
{
  return m.ModuleRegisterSet(odd, index, &v, RegAccess(sizeof v)) > 0;
}

bool ModuleFiles()
{
  char row[65] = "";
  char options[65] = "delay=2";
  CiosApp app(6, row, options);
  app.ReadConfig();  // no file: the defaults (fail-safe mode 255)

  Ckmio6417312 ao(app);
  ao.SetAddress(0x52);
  bool ok = Module(ao, true, 16 + 1, 3.9f) && Module(ao, true, 16 + 4, 21.0f) && Module(ao, true, 16 + 7, 20.0f) &&
            Module(ao, true, 16 + 15, 0.0f) && Module(ao, true, 32 + 2, 0.0f) && Module(ao, true, 32 + 5, 100.0f) &&
            Module(ao, true, 32 + 15, 0.0f);
  ao.EnableFailSafe(1);
  ao.SaveConfig();

  Ckmio6417336 d1(app), d2(app);
  d1.SetAddress(0x42);
  d2.SetAddress(0x24);
  ok = ok && Module(d1, false, 16 + 2, uint8_t{1}) && Module(d1, false, 24 + 1, uint8_t{1}) &&
       Module(d1, false, 32 + 1, uint8_t{1}) && Module(d2, false, 16, uint8_t{1});
  d1.UpdateFailSafeTimeout(2500);
  d1.SaveConfig();
  d2.SaveConfig();

  Ckmio6417343 vc(app);
  vc.SetAddress(0xC2);
  ok = ok && Module(vc, true, 16 + 1, 3.95f) && Module(vc, true, 16 + 4, 20.9f) && Module(vc, true, 31, 0.0f);
  vc.SaveConfig();

  cKMIO_TC tc(app);
  tc.SetAddress(0x80);
  ok = ok && Module(tc, true, 12 + 1, 0.5f) && Module(tc, true, 16 + 0, 1.5f);
  tc.SaveConfig();
  return ok ? true : Fail("a module register refused a write");
}

}  // namespace

bool WriteKmioModuleFiles()
{
  const std::string previous = OSAL_getRoot();
  if (!OSAL_setRoot((previous + "/kmio-modules").c_str()))
    return Fail("cannot use the module root");
  const bool ok = ModuleFiles();
  OSAL_setRoot(previous.c_str());
  return ok ? true : Fail("module files not written");
}

}  // namespace qx::layout
