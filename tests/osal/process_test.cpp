// Child processes (no shell), records of requests the platform does not do,
// CPU and memory figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include "osal/osal.h"
#include "support/TempRoot.h"

namespace {

using OsalProcess = qx::test::TempRootTest;

// Polls up to 500 times with 10 ms between, about five seconds in all. Returns the first nonzero
// answer, the pid or a negative error, and 0 if the child never finished.
int waitChild(int32_t pid, int* code, int* sig) {
  for (int i = 0; i < 500; ++i) {
    int r = OSAL_checkChildProcessStatus(pid, code, sig);
    if (r != 0) return r;
    OSAL_sleep(10);
  }
  return 0;
}

TEST_F(OsalProcess, ChildRunsWithArgumentsInItsFolderAndIsReaped) {
  std::string out = root.host("/out.txt");
  OSAL_STARTUPINFO si;
  si.outputPath = out.c_str();
  OSAL_PROCESS_INFORMATION pi;
  // After "sh -c" and the command, the next word becomes $0. Its space and semicolon would break
  // it apart if the arguments were joined into one shell line.
  char a0[] = "sh", a1[] = "-c", a2[] = "pwd; echo \"$0\"; exit 3", a3[] = "a b;c";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  ASSERT_EQ(OSAL_createProcess("sh", argv, nullptr, nullptr, &si, &pi, root.path().c_str()), OSAL_OK);
  EXPECT_GT(pi.dwProcessId, 0);
  int code = -1, sig = -1;
  EXPECT_EQ(waitChild(pi.dwProcessId, &code, &sig), pi.dwProcessId);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(sig, 0);
  EXPECT_EQ(root.read("/out.txt"), root.path() + "\na b;c\n");  // argument passed as one word
  EXPECT_LT(OSAL_checkChildProcessStatus(pi.dwProcessId, &code, &sig), 0);  // already reaped
}

TEST_F(OsalProcess, MissingProgramFailsToStart) {
  char a0[] = "qx-no-such-program";
  char* argv[] = {a0, nullptr};
  OSAL_PROCESS_INFORMATION pi;
  // The failure comes from the create call itself, not from the exit code of a child, and the pid
  // stays 0.
  EXPECT_EQ(OSAL_createProcess(a0, argv, nullptr, nullptr, nullptr, &pi, nullptr), OSAL_ERR_NOENT);
  EXPECT_EQ(pi.dwProcessId, 0);
}

TEST_F(OsalProcess, OwnChildIsFoundAndTerminatedOthersOnlyRecorded) {
  // Thirty seconds keep the child alive through the lookups that follow.
  char a0[] = "sleep", a1[] = "30";
  char* argv[] = {a0, a1, nullptr};
  OSAL_PROCESS_INFORMATION pi;
  ASSERT_EQ(OSAL_createProcess("sleep", argv, nullptr, nullptr, nullptr, &pi, nullptr), OSAL_OK);
  EXPECT_EQ(OSAL_getProcIdByName("sleep"), pi.dwProcessId);
  EXPECT_EQ(OSAL_processRunning("sleep"), 1);
  EXPECT_EQ(OSAL_terminateProcess(pi.dwProcessId, 0, 2), OSAL_OK);
  int code, sig = 0;
  EXPECT_EQ(waitChild(pi.dwProcessId, &code, &sig), pi.dwProcessId);
  // Signal 15 is SIGTERM, so the child was asked to end and did not exit by itself.
  EXPECT_EQ(sig, 15);
  // The lookup comes after waitChild has reaped the child, so the name no longer leads to it.
  EXPECT_EQ(OSAL_getProcIdByName("sleep"), -1);
  // never a process this one did not start, itself included
  EXPECT_EQ(OSAL_terminateProcess(1, 0, 5), OSAL_ERR_NOTSUP);
  EXPECT_EQ(OSAL_terminateProcess(OSAL_getProcessHandle(), 0, 2), OSAL_ERR_NOTSUP);
  EXPECT_EQ(OSAL_killProcess("sshd", 0, 1), OSAL_ERR_NOTSUP);
  // The space after the 1 keeps a pid such as 12 from matching.
  EXPECT_NE(root.read("/dev/process/terminate.log").find("terminate pid 1 "), std::string::npos);
  EXPECT_NE(root.read("/dev/process/kill.log").find("kill sshd"), std::string::npos);
}

TEST(OsalFigures, CpuAndMemory) {
  uint64_t total0 = 0, total1 = 0;
  uint64_t idle0 = OSAL_getIdleTime64(&total0);
  OSAL_sleep(50);
  // Both figures are running counters, so a later sample may be equal but never smaller, and idle
  // time is part of the total.
  uint64_t idle1 = OSAL_getIdleTime64(&total1);
  EXPECT_GT(total0, 0u);
  EXPECT_GE(total1, total0);
  EXPECT_GE(idle1, idle0);
  EXPECT_LE(idle0, total0);
  EXPECT_GT(OSAL_getTotalPhysicalMem(), 0u);
  EXPECT_LE(OSAL_getAvailablePhysicalMem(), OSAL_getTotalPhysicalMem());
  // A UUID in text form has 36 characters; the 37th byte is for the terminator.
  char u1[37], u2[37];
  OSAL_getUuid(u1);
  OSAL_getUuid(u2);
  EXPECT_EQ(std::string(u1).size(), 36u);
  EXPECT_STRNE(u1, u2);
}

}  // namespace
