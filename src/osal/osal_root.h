// The root folder: every absolute path of the device lives under it.
//
// On the device the root is "/". A workstation run or a test picks a folder
// of its own, so nothing outside it is ever touched:
//   1. "--root DIR" (or "--root=DIR") right after argv[0]  (OSAL_rootFromArgs)
//   2. else the environment variable QX_ROOT
//   3. else "/"
// Tests change it at run time with OSAL_setRoot; per-root state (registry
// environment, clock offset, single-instance locks, device state) follows.
#pragma once

#include <string>

// Applies the root setting from the command line or the environment.
// "--root DIR" found right after argv[0] is removed from argv (argc is
// lowered), so argv[0] stays the launcher's argument. Returns false (and
// leaves the root unchanged) when "--root" has no value.
bool OSAL_rootFromArgs(int* argc, char** argv);

// Sets the root folder (made absolute, created when missing). An empty
// text or nullptr means "/". Returns false when the folder cannot be
// created. Closes per-root state of the previous root.
bool OSAL_setRoot(const char* dir);

// The current root folder, absolute, without a trailing '/' ("" for "/").
std::string OSAL_getRoot();

// Maps an absolute device path ("/qxData/x", "/mmcData/Logs/a.log") to the
// host path under the root. ".." components never climb above the root;
// a relative path is taken as relative to the device's "/".
std::string OSAL_rootPath(const char* devicePath);
inline std::string OSAL_rootPath(const std::string& devicePath) {
  return OSAL_rootPath(devicePath.c_str());
}

// Host path of a file of the simulated devices: ROOT/dev/<relative>.
std::string OSAL_devPath(const char* relative);

// Creates every missing directory of a host path (mkdir -p); true when the
// directory exists afterwards.
bool OSAL_makeDirs(const std::string& hostDir);
