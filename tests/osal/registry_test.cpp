// The registry: typed values, keys, and values shared with another process
// (the qxreg tool) through the same root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "osal/osal.h"
#include "support/DeviceCommand.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRootTest;

// Exercises the registry calls from inside this process and, for shared values, from the qxreg
// tool run as a child process on the same root. The setter helper creates the key, stores a DWORD
// and flushes it. The getter opens the key afresh, so no key handle is carried from a write to the
// read that checks it. The fixture supplies the temporary root, and the tool must be given that
// same root's path to see the same values.
const char* kKey = "\\Software\\Quorralix\\";

// Runs the qxreg tool on this root; answers its exit status and stdout.
int qxreg(const std::string& root, const std::vector<std::string>& args, std::string* out) {
  // Every word is put in single quotes so the shell passes the backslashes of a key and the spaces
  // of a path through unchanged. The words themselves must therefore hold no single quote.
  std::string cmd;
  for (auto& w : qx::test::EmulatorPrefix()) cmd += "'" + w + "' ";
  cmd += "'" + qx::test::BuildDir() + "/src/qxreg' --root '" + root + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 256> buf{};
  std::string text;
  while (std::fgets(buf.data(), buf.size(), p)) text += buf.data();
  // Called only after the output has been read to its end; it waits for the child and gives its
  // wait status.
  int st = ::pclose(p);
  if (out) *out = text;
  // -1 stands for a tool that did not start or was ended by a signal, and cannot be confused with
  // an exit status, which is 0 to 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint32_t getDword(const char* name, int* rc = nullptr) {
  OSAL_RegKey* k = nullptr;
  int r = OSAL_regOpenKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), kKey, &k);
  uint32_t v = 0, type = 0, len = 4;
  if (r == OSAL_OK) {
    r = OSAL_getRegistry(k, name, &type, &v, &len);
    // A value of another type or size counts as a failure, so OSAL_OK in rc means a real 4-byte
    // DWORD was read.
    if (r == OSAL_OK && (type != OSAL_REG_DWORD || len != 4)) r = OSAL_ERROR;
    OSAL_regCloseKey(k);
  }
  if (rc) *rc = r;
  return v;
}

void setDword(const char* name, uint32_t v) {
  OSAL_RegKey* k = nullptr;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(OSAL_regCreateKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), kKey, &k), OSAL_OK);
  ASSERT_EQ(OSAL_setRegistry(k, name, OSAL_REG_DWORD, &v, 4), OSAL_OK);
  ASSERT_EQ(OSAL_regFlushKey(k), OSAL_OK);
  OSAL_regCloseKey(k);
}

using OsalRegistry = TempRootTest;

TEST_F(OsalRegistry, MissingKeyAndValueAnswerNotFound) {
  OSAL_RegKey* k = nullptr;
  EXPECT_EQ(OSAL_regOpenKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), kKey, &k), OSAL_ERR_NOENT);
  EXPECT_EQ(k, nullptr);
  ASSERT_EQ(OSAL_regCreateKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), kKey, &k), OSAL_OK);
  uint32_t v, len = 4;
  EXPECT_EQ(OSAL_getRegistry(k, "BootFlag", nullptr, &v, &len), OSAL_ERR_NOENT);
  OSAL_regCloseKey(k);
  // parents exist too, and names ignore case and empty parts
  EXPECT_EQ(OSAL_regOpenKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), "\\software", &k), OSAL_OK);
  OSAL_regCloseKey(k);
  EXPECT_EQ(OSAL_regOpenKeyEx(OSAL_regRoot("hkey_local_machine"), "SOFTWARE\\\\QUORRALIX", &k), OSAL_OK);
  OSAL_regCloseKey(k);
  EXPECT_TRUE(root.exists("/registry/data.mdb"));
}

TEST_F(OsalRegistry, TypedValuesRoundTrip) {
  setDword("ShutdownFlag", 101);
  EXPECT_EQ(getDword("shutdownflag"), 101u);
  OSAL_RegKey* k = nullptr;
  ASSERT_EQ(OSAL_regOpenKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), kKey, &k), OSAL_OK);
  // The zero in the middle shows that data is stored by length and not as text; the later
  // comparison passes the length 5 for the same reason.
  const uint8_t blob[5] = {1, 2, 3, 0, 5};
  EXPECT_EQ(OSAL_setRegistry(k, "Blob", 3, blob, 5), OSAL_OK);
  // A DWORD has to be exactly 4 bytes, so 5 are refused.
  EXPECT_EQ(OSAL_setRegistry(k, "Bad", OSAL_REG_DWORD, blob, 5), OSAL_ERR_INVAL);
  uint32_t type = 0, len = 0;
  // With no buffer the call answers only type and length.
  EXPECT_EQ(OSAL_getRegistry(k, "Blob", &type, nullptr, &len), OSAL_OK);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(len, 5u);
  uint8_t small[2];
  // len goes in as the room available, 2, and comes back as the size needed, 5.
  len = sizeof small;
  EXPECT_EQ(OSAL_getRegistry(k, "Blob", &type, small, &len), OSAL_ERR_RANGE);
  EXPECT_EQ(len, 5u);
  uint8_t back[8] = {0};
  len = sizeof back;
  EXPECT_EQ(OSAL_getRegistry(k, "Blob", &type, back, &len), OSAL_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5), std::string(reinterpret_cast<const char*>(blob), 5));
  EXPECT_EQ(OSAL_regDeleteValue(k, "Blob"), OSAL_OK);
  EXPECT_EQ(OSAL_getRegistry(k, "Blob", &type, nullptr, &len), OSAL_ERR_NOENT);
  OSAL_regCloseKey(k);
}

TEST_F(OsalRegistry, ValuesSurviveClosingTheEnvironment) {
  setDword("BootFlag", 1);
  OSAL_regShutdown();  // as at process exit
  EXPECT_EQ(getDword("BootFlag"), 1u);
}

TEST_F(OsalRegistry, EachRootHasItsOwnRegistry) {
  setDword("ResetFlag", 7);
  {
    // The inner root is current only inside this block. Its end has to bring the outer root back,
    // or the last read would not find 7.
    qx::test::TempRoot other;
    int rc = 0;
    getDword("ResetFlag", &rc);
    EXPECT_NE(rc, OSAL_OK);
  }
  EXPECT_EQ(getDword("ResetFlag"), 7u);
}

TEST_F(OsalRegistry, ToolAndProgramSeeEachOthersWritesWhileOpen) {
  setDword("ShutdownFlag", 5);  // environment open in this process
  std::string out;
  ASSERT_EQ(qxreg(root.path(), {"get", kKey, "ShutdownFlag"}, &out), 0);
  EXPECT_EQ(out, "5\n");
  ASSERT_EQ(qxreg(root.path(), {"set", kKey, "ShutdownFlag", "101"}, &out), 0);
  EXPECT_EQ(getDword("ShutdownFlag"), 101u);  // same open environment sees it
  EXPECT_EQ(qxreg(root.path(), {"get", kKey, "NoSuchValue"}, &out), 1);
  EXPECT_EQ(qxreg(root.path(), {"set", kKey, "ShutdownFlag", "-3"}, &out), 2);
  // 4294967296 is 2^32, one more than a DWORD holds. Like -3 it ends with status 2, and the stored
  // 101 stays.
  EXPECT_EQ(qxreg(root.path(), {"set", kKey, "ShutdownFlag", "4294967296"}, &out), 2);
  EXPECT_EQ(getDword("ShutdownFlag"), 101u);
}

}  // namespace
