// Processes. Real child processes may be started (the backup runs rsync):
// fork + execvp, never through a shell. Other processes are never looked up
// or signalled by name: name queries and kills apply only to children this
// process started, or are recorded under ROOT/dev/process/.
#pragma once

#include <cstdint>
#include <string>

// Filled by OSAL_createProcess.
struct OSAL_PROCESS_INFORMATION {
  int32_t hProcess;   // the child's pid (handle and id are the same here)
  int32_t hThread;    // the child's pid
  int32_t dwProcessId;
  int32_t dwThreadId;
};
// Start-up settings of a child.
struct OSAL_STARTUPINFO {
  // Host path of a file for the child's stdout and stderr; null keeps ours.
  const char* outputPath = nullptr;
};

// Starts executable (searched in PATH when it holds no '/') with argv
// (null-terminated, argv[0] included) in workingDir (null = ours).
// reserved1 and reserved2 are ignored. 0 on success; info filled.
int OSAL_createProcess(const char* executable, char* const argv[], void* reserved1,
                       void* reserved2, const OSAL_STARTUPINFO* startup,
                       OSAL_PROCESS_INFORMATION* info, const char* workingDir);

// Reaps an ended child: pid -1 means any child. Answers the pid of an ended
// child (exit code / signal stored), 0 when none has ended, negative on
// error (no such child).
int OSAL_checkChildProcessStatus(int32_t pid, int* exitCode, int* signalNumber);

// Single-instance check scoped to the root. For the program's own names
// ("Quorralix.exe", "Quorralix"; ".exe" is ignored) it answers through the
// lock file ROOT/dev/run/<name>.lock (flock): non-zero when another process
// holds it; otherwise this process takes and keeps it and 0 is answered.
// For any other name: non-zero when a running child of this process was
// started with that program name.
int OSAL_processRunning(const char* name);
int OSAL_processRunning(const wchar_t* name);

// Pid of a running child of this process started with that program name; -1.
int32_t OSAL_getProcIdByName(const char* name);
// This process.
int32_t OSAL_getProcessHandle();

// Asks a process to end. kind 5 kills (SIGKILL), any other kind terminates
// (SIGTERM). Only own children are signalled; any other request (this
// process included) is recorded to ROOT/dev/process/terminate.log and
// answers OSAL_ERR_NOTSUP.
int OSAL_terminateProcess(int32_t pid, int exitCode, int kind);
// By program name: own children only; other names are recorded
// (ROOT/dev/process/kill.log) and answer OSAL_ERR_NOTSUP.
int OSAL_killProcess(const char* name, int exitCode, int kind);

// Host directory of the program file of this process (where files shipped
// beside the program lie); "" when it cannot be told.
std::string OSAL_programDirectory();
