/*
 * Defines the run flags, constant-initialized to zero before any dynamic constructor runs.
 */
#include "qxCommon/ProcessState.h"

std::atomic<uint8_t> StopRequested{0};
std::atomic<uint8_t> AppExiting{0};
std::atomic<uint8_t> AppThreadsEnabled{0};
std::atomic<uint8_t> StartupDone{0};
std::atomic<uint8_t> ColdStartFlag{0};
std::atomic<uint8_t> SleepModeActive{0};
