// qxreg: reads and writes values of the device registry under a root.
//
//   qxreg [--root DIR] [--hive NAME] get  KEY VALUE
//   qxreg [--root DIR] [--hive NAME] set  KEY VALUE NUMBER        (type 4)
//   qxreg [--root DIR] [--hive NAME] sets KEY VALUE TEXT          (type 1)
//   qxreg [--root DIR] [--hive NAME] list KEY
//   qxreg [--root DIR] [--hive NAME] del  KEY VALUE
//
// The root defaults to QX_ROOT, else "/"; the hive to HKEY_LOCAL_MACHINE.
// Exit status 0 on success, 1 when the key or value is missing, 2 on bad
// usage, 3 when the registry cannot be opened or written.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osal/osal.h"

// Returns the bad-usage status itself, so a caller can end with return usage(). A request for help
// takes the same way out and also exits with 2.
static int usage() {
  std::fprintf(stderr,
               "usage: qxreg [--root DIR] [--hive NAME] get KEY VALUE\n"
               "       qxreg [--root DIR] [--hive NAME] set KEY VALUE NUMBER\n"
               "       qxreg [--root DIR] [--hive NAME] sets KEY VALUE TEXT\n"
               "       qxreg [--root DIR] [--hive NAME] list KEY\n"
               "       qxreg [--root DIR] [--hive NAME] del KEY VALUE\n");
  return 2;
}

// Chooses the output form from the type and the size together: a number type whose data is not
// exactly four bytes falls through to the hex dump instead of being read past its end.
static void printValue(uint32_t type, const std::vector<uint8_t>& d) {
  if (type == OSAL_REG_DWORD && d.size() == 4) {
    // The stored bytes are little-endian, so 2C 01 00 00 prints as 300. The top byte is widened to
    // unsigned before the shift, because a value of 0x80 or more shifted by 24 would not fit a
    // signed int.
    uint32_t v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    std::printf("%" PRIu32 "\n", v);
  } else if (type == OSAL_REG_SZ) {
    std::string s(d.begin(), d.end());
    // One terminating NUL is dropped because sets stores it as part of the data; text stored
    // without one prints just as well.
    if (!s.empty() && s.back() == 0) s.pop_back();
    std::printf("%s\n", s.c_str());
  } else {
    std::printf("type %" PRIu32 ":", type);
    for (uint8_t b : d) std::printf(" %02x", b);
    std::printf("\n");
  }
}

int main(int argc, char** argv) {
  std::string hive = "HKEY_LOCAL_MACHINE";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that is the last argument has no value to take, so it falls through and is counted
    // as a positional argument.
    if (a == "--root" && i + 1 < argc) {
      // The root is set while the arguments are still being read, which puts it ahead of the
      // OSAL_regRoot call below.
      if (!OSAL_setRoot(argv[++i])) {
        std::fprintf(stderr, "qxreg: cannot use root %s\n", argv[i]);
        return 3;
      }
    } else if (a == "--hive" && i + 1 < argc) {
      hive = argv[++i];
    } else if (a == "-h" || a == "--help") {
      return usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage();
  const std::string& cmd = args[0];
  OSAL_RegKey* root = OSAL_regRoot(hive.c_str());
  OSAL_RegKey* key = nullptr;
  int rc = 0;

  if (cmd == "get" && args.size() == 3) {
    if (OSAL_regOpenKeyEx(root, args[1].c_str(), &key) != OSAL_OK) {
      std::fprintf(stderr, "qxreg: no key %s\n", args[1].c_str());
      return 1;
    }
    uint32_t type = 0, len = 0;
    // The value is read in two steps: a call without a buffer yields the length, then a second
    // call fills a buffer of that size.
    if (OSAL_getRegistry(key, args[2].c_str(), &type, nullptr, &len) != OSAL_OK) {
      std::fprintf(stderr, "qxreg: no value %s\n", args[2].c_str());
      rc = 1;
    } else {
      std::vector<uint8_t> d(len);
      if (OSAL_getRegistry(key, args[2].c_str(), &type, d.data(), &len) != OSAL_OK) rc = 3;
      else printValue(type, d);
    }
  } else if ((cmd == "set" || cmd == "sets") && args.size() == 4) {
    if (OSAL_regCreateKeyEx(root, args[1].c_str(), &key) != OSAL_OK) {
      std::fprintf(stderr, "qxreg: cannot create key %s\n", args[1].c_str());
      return 3;
    }
    int w;
    if (cmd == "set") {
      char* end = nullptr;
      // strtoull leaves errno alone on success, so an old error has to be cleared before the test
      // below.
      errno = 0;
      unsigned long long v = std::strtoull(args[3].c_str(), &end, 0);
      // Rejects overflow, trailing characters and values above 32 bits. The minus sign needs its
      // own test, since strtoull accepts it and negates the result as unsigned. Base 0 means that
      // 0x10 is 16 and 010 is 8.
      if (errno || !end || *end || v > 0xFFFFFFFFull || args[3][0] == '-') {
        std::fprintf(stderr, "qxreg: not a 32-bit number: %s\n", args[3].c_str());
        OSAL_regCloseKey(key);
        return 2;
      }
      // Low byte first, the order printValue puts together again: 300 becomes 2C 01 00 00.
      uint8_t d[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
      w = OSAL_setRegistry(key, args[2].c_str(), OSAL_REG_DWORD, d, 4);
    } else {
      // The size includes the terminating NUL, which printValue strips again.
      w = OSAL_setRegistry(key, args[2].c_str(), OSAL_REG_SZ, args[3].c_str(),
                           static_cast<uint32_t>(args[3].size() + 1));
    }
    if (w != OSAL_OK || OSAL_regFlushKey(key) != OSAL_OK) {
      std::fprintf(stderr, "qxreg: write failed\n");
      rc = 3;
    }
  } else if (cmd == "list" && args.size() == 2) {
    if (OSAL_regOpenKeyEx(root, args[1].c_str(), &key) != OSAL_OK) {
      std::fprintf(stderr, "qxreg: no key %s\n", args[1].c_str());
      return 1;
    }
    std::vector<std::string> names;
    OSAL_regListValues(key, &names);
    for (auto& n : names) {
      uint32_t type = 0, len = 0;
      OSAL_getRegistry(key, n.c_str(), &type, nullptr, &len);
      std::vector<uint8_t> d(len);
      OSAL_getRegistry(key, n.c_str(), &type, d.data(), &len);
      std::printf("%s = ", n.c_str());
      printValue(type, d);
    }
  } else if (cmd == "del" && args.size() == 3) {
    if (OSAL_regOpenKeyEx(root, args[1].c_str(), &key) != OSAL_OK) return 1;
    rc = OSAL_regDeleteValue(key, args[2].c_str()) == OSAL_OK ? 0 : 1;
    OSAL_regFlushKey(key);
  } else {
    return usage();
  }
  if (key) OSAL_regCloseKey(key);
  OSAL_regShutdown();
  return rc;
}
