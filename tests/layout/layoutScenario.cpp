// qxLayoutScenario ROOT: runs every step on a fresh root folder.
#include <cstdio>
#include <fstream>

#include "LayoutScenario.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"

namespace qx::layout {

namespace {

const Step kSteps[] = {
    {"osal", WriteOsalFiles},
    {"app table", WriteAppTableFiles},  // before the framework lines of the start-up log
    {"framework", WriteFrameworkFiles},
    {"gas properties", WriteGasResults},
    {"register values", WriteRegisterValues},
    {"security file", WriteSecurityFiles},
    {"system app", WriteSystemAppFiles},  // from here on type 0 is the System app
    {"communication apps", WriteCommFiles},  // last: registers the communication classes
    {"modbus", WriteModbusFiles},  // a root of its own
    {"meter runs", WriteMeterRunFiles},  // a root of its own
    {"enron interface", WriteEnronFiles},  // a root of its own
    {"gas analysis", WriteAnalysisFiles},  // a root of its own
    {"units", WriteUnitsFiles},  // a root of its own
    {"display", WriteDisplayFiles},  // a root of its own
    {"I/O modules", WriteKmioFiles},  // a root of its own
    {"calibration", WriteCalibrationFiles},  // a root of its own
    {"I/O module files", WriteKmioModuleFiles},  // a root of its own
    {"coriolis interface", WriteCorDataFiles},  // a root of its own
    {"liquid coriolis interface", WriteLiquidCorFiles},  // a root of its own
    {"gas analysers", WriteThermsFiles},  // a root of its own
    {"transmitter interface", WriteZpnFiles},  // a root of its own
    {"wireless I/O interface", WriteWlioFiles},  // a root of its own
    {"IEC app", WriteIecFiles},  // a root of its own
};

int64_t ScenarioClockNs() { return kScenarioEpochSeconds * 1000000000LL; }

}  // namespace

bool Fail(const std::string& what) {
  std::fprintf(stderr, "  %s\n", what.c_str());
  return false;
}

void ShutDownSteppedDevice(void (*afterDelete)())
{
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    if (afterDelete != nullptr)
        afterDelete();
    RegisterSysAppClass();
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

bool WriteDump(const std::string& relative, const std::vector<uint8_t>& bytes) {
  std::string path = OSAL_getRoot() + "/" + relative;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!OSAL_makeDirs(dir)) return Fail("cannot create " + dir);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out ? true : Fail("cannot write " + path);
}

}  // namespace qx::layout

int main(int argc, char** argv) {
  using namespace qx::layout;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  if (!OSAL_setRoot(argv[1])) {
    std::fprintf(stderr, "cannot use %s as root folder\n", argv[1]);
    return 2;
  }
  OSAL_setWallClock(ScenarioClockNs);
  int failed = 0;
  for (const Step& s : kSteps) {
    bool ok = s.run();
    std::printf("%-24s %s\n", s.name, ok ? "ok" : "FAILED");
    if (!ok) ++failed;
  }
  return failed ? 1 : 0;
}
