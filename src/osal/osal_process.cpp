// Child processes and the single-instance lock.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "osal/osal_device.h"
#include "osal/osal_internal.h"
#include "osal/osal_process.h"
#include "osal/osal_root.h"

namespace {

// Starts, reaps and signals child processes, and uses a lock file to tell whether another copy of
// the program runs under the same root. A started child enters a pid table that name lookups and
// signals consult, and it leaves the table once its status is collected. Requests that match no
// child are written to a record and nothing is signalled. One non-recursive mutex guards both the
// child table and the held lock descriptors, so code holding it must not call a function here that
// takes it again.
std::mutex& procLock() {
  static std::mutex m;
  return m;
}
// Children started here: pid -> program name (base name of the executable).
std::map<int32_t, std::string>& children() {
  static std::map<int32_t, std::string> m;
  return m;
}
// Single-instance locks held by this process: name -> descriptor.
std::map<std::string, int>& locks() {
  static std::map<std::string, int> m;
  return m;
}

// Reduces a path to a bare program name but keeps its letter case, so callers lower both sides
// before comparing. "/opt/tools/Backup.EXE" gives "Backup"; a name that is just ".exe" stays as it
// is, and null gives an empty string.
std::string programName(const char* name) {
  std::string n = name ? name : "";
  size_t s = n.rfind('/');
  if (s != std::string::npos) n = n.substr(s + 1);
  std::string l = osal::lower(n);
  if (l.size() > 4 && l.compare(l.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  return n;
}

// A forked copy is another process: it must not count the parent's
// single-instance locks as its own (closing its descriptors leaves the
// parent's lock in place).
void dropLocksInChild() {
  // Runs as a fork handler and does not take procLock(), because OSAL_createProcess forks with
  // that mutex held and the child's copy of it stays locked. An explicit LOCK_UN here would
  // release the lock for the parent too, since both share one open file description.
  for (auto& l : locks()) ::close(l.second);
  locks().clear();
}

bool isOwnProgram(const std::string& n) { return osal::lower(n) == "quorralix"; }

bool childRunning(int32_t pid) {
  // an ended child that was not reaped yet (zombie) counts as ended
  siginfo_t si{};
  // WNOWAIT leaves the child's status uncollected, so OSAL_checkChildProcessStatus can still fetch
  // the exit code later. With WNOHANG the call also succeeds when nothing has ended, and si_pid
  // then stays 0, which means the child is still running.
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return si.si_pid == 0;
}

}  // namespace

void osal::processRootChanged() {
  // Closing the descriptors gives up the locks taken under the old root. The next
  // OSAL_processRunning call for the program's own name then finds no entry and takes a lock under
  // the new one.
  std::lock_guard<std::mutex> g(procLock());
  for (auto& l : locks()) ::close(l.second);
  locks().clear();
}

int OSAL_createProcess(const char* executable, char* const argv[], void*, void*,
                       const OSAL_STARTUPINFO* startup, OSAL_PROCESS_INFORMATION* info,
                       const char* workingDir) {
  if (info) std::memset(info, 0, sizeof *info);
  if (!executable || !argv || !argv[0]) return OSAL_ERR_INVAL;
  int errPipe[2];
  // This pipe carries an exec failure back to the parent. Close-on-exec makes a successful exec
  // close the child's write end, so the parent reads end of file; after a failure it reads the
  // errno value instead.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return OSAL_mapErrno(errno);
  // Held from before the fork until the pid is in the table. If another thread reaps the child at
  // once, its erase waits for this lock and so runs after the insert, leaving no stale entry.
  std::lock_guard<std::mutex> g(procLock());
  pid_t pid = ::fork();
  if (pid < 0) {
    int s = OSAL_mapErrno(errno);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return s;
  }
  if (pid == 0) {
    // child: only async-signal-safe calls until exec
    int e = 0;
    if (workingDir && ::chdir(workingDir) != 0) e = errno;
    if (!e && startup && startup->outputPath) {
      int fd = ::open(startup->outputPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0) e = errno;
      else {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    if (!e) {
      // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
      // in the new program without this reset.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(executable, argv);
      e = errno;
    }
    ssize_t w = ::write(errPipe[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  // The parent's own write end has to be closed by now, or this read would never see end of file
  // after a successful exec.
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  // A full int means the child never became the program. It is reaped here and not entered in the
  // table, so the caller gets the error and has nothing to clean up.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    ::waitpid(pid, &st, 0);
    return OSAL_mapErrno(childErr);
  }
  children()[pid] = programName(executable);
  if (info) {
    info->hProcess = info->hThread = info->dwProcessId = info->dwThreadId = pid;
  }
  return OSAL_OK;
}

int OSAL_checkChildProcessStatus(int32_t pid, int* exitCode, int* signalNumber) {
  int st = 0;
  pid_t r;
  do {
    // Zero and every negative pid mean any child, which includes children that were not started by
    // OSAL_createProcess.
    r = ::waitpid(pid <= 0 ? -1 : pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -OSAL_mapErrno(errno);
  if (r == 0) return 0;
  // Exactly one of the two results is meaningful: a normal exit with code 3 stores 3 and signal 0,
  // while an end by SIGKILL stores -1 and signal 9.
  if (exitCode) *exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (signalNumber) *signalNumber = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  std::lock_guard<std::mutex> g(procLock());
  children().erase(r);
  return r;
}

int OSAL_processRunning(const char* name) {
  std::string n = programName(name);
  if (n.empty()) return 0;
  if (isOwnProgram(n)) {
    static std::once_flag once;
    // Fork handlers cannot be removed again, so this one is registered a single time, before the
    // first lock is taken.
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, dropLocksInChild); });
    std::lock_guard<std::mutex> g(procLock());
    std::string key = osal::lower(n);
    if (locks().count(key)) return 0;  // we hold it: no other copy
    std::string path = OSAL_devPath(("run/" + key + ".lock").c_str());
    OSAL_makeDirs(path.substr(0, path.rfind('/')));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;  // cannot tell: let this copy run
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return 1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // The file is rewritten only after the lock is won, so a losing copy does not wipe the
    // holder's pid. The pid is informative; the flock alone decides, which is why a failed write
    // is ignored.
    if (::ftruncate(fd, 0) == 0) {
      ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
      (void)w;
    }
    // The descriptor has to stay open, because closing it would release the lock.
    locks()[key] = fd;
    return 0;
  }
  return OSAL_getProcIdByName(n.c_str()) > 0 ? 1 : 0;
}

int OSAL_processRunning(const wchar_t* name) {
  if (!name) return 0;
  std::string n;
  for (const wchar_t* p = name; *p; ++p) n.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  return OSAL_processRunning(n.c_str());
}

int32_t OSAL_getProcIdByName(const char* name) {
  std::string n = osal::lower(programName(name));
  std::lock_guard<std::mutex> g(procLock());
  // The table is ordered by pid, so when several running children share a name the lowest pid is
  // answered.
  for (auto& c : children())
    if (osal::lower(c.second) == n && childRunning(c.first)) return c.first;
  return -1;
}

int32_t OSAL_getProcessHandle() { return static_cast<int32_t>(::getpid()); }

int OSAL_terminateProcess(int32_t pid, int exitCode, int kind) {
  bool child;
  {
    std::lock_guard<std::mutex> g(procLock());
    child = children().count(pid) > 0;
  }
  if (!child || pid <= 0) {
    OSAL_devRecord("process/terminate.log", ("terminate pid " + std::to_string(pid) + " code " +
                                             std::to_string(exitCode) + " kind " +
                                             std::to_string(kind)).c_str());
    return OSAL_ERR_NOTSUP;
  }
  // The exit code cannot be handed to the child through a signal; it appears only in the record of
  // a refused request.
  return ::kill(pid, kind == 5 ? SIGKILL : SIGTERM) == 0 ? OSAL_OK : OSAL_mapErrno(errno);
}

int OSAL_killProcess(const char* name, int exitCode, int kind) {
  int32_t pid = OSAL_getProcIdByName(name);
  if (pid <= 0) {
    OSAL_devRecord("process/kill.log", ("kill " + std::string(name ? name : "") + " code " +
                                        std::to_string(exitCode) + " kind " + std::to_string(kind))
                                           .c_str());
    return OSAL_ERR_NOTSUP;
  }
  return OSAL_terminateProcess(pid, exitCode, kind);
}

std::string OSAL_programDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  // "/usr/bin/app" yields "/usr/bin", and a program directly under the root directory yields "/".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}
