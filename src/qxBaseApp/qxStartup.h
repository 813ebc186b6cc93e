// Process start-up, main loop and shutdown.
//
// main() (src/Quorralix.cpp) registers the app classes of the higher
// libraries and then runs QuorralixMain, which brings the platform up, builds
// the apps of the app table, supervises once per second and shuts down on a
// registry request or a termination signal.
#pragma once

#include <cstdint>

#include "osal/osal_device.h"

// The whole life of the process; 0 after a completed shutdown, -1 when
// another copy runs on the same root.
int QuorralixMain(int argc, char** argv);

// Registry flags under "HKEY_LOCAL_MACHINE\Software\Quorralix\" (4-byte
// values of type 4). 0 when the key or value cannot be read. ShutdownFlag
// above 98 counts down (written back less one, read as 0); 1..98 is
// written back as 1 and read as 1.
uint32_t GetRegistryFlag(const char* name);
void SetRegistryFlag(const char* name, uint32_t value);

// Signal handling: SIGINT/SIGTERM only set StopRequested (the main loop
// reports and shuts down); crash signals write a backtrace to the open debug
// log and end the process with the same signal.
void InstallSignalHandler(int signalNumber, bool blockSelf, uint32_t flags);
// Number of the last SIGINT/SIGTERM received (0 when none).
int LastStopSignal();

// Copies a directory tree (device backslash paths under the root) when the
// destination does not exist yet; true when it copied.
bool CopyDirTree(const char* source, const char* destination);

// The character display "LCD0:" (two lines: line 1 at file position 0,
// line 2 at 0x10000).
class DisplayPort {
public:
    DisplayPort() = default;
    ~DisplayPort() { Close(); }
    DisplayPort(const DisplayPort&) = delete;
    DisplayPort& operator=(const DisplayPort&) = delete;

    bool Open();
    bool IsOpen() const { return m_device != nullptr; }
    void Clear();
    void WriteLine(int line, const char* text);
    void Close();

private:
    OSAL_DRIVER m_device = nullptr;
};

// Clears the display and shows the product banner; the port stays open.
void ShowLcdBanner(DisplayPort& port);

// Program part number shown on the display.
extern const char* const kExePartNumber;
