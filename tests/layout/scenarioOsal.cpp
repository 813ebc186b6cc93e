// Platform layer files: registry values (dumped: the LMDB file itself holds
// page numbers of the target's word size), the board EEPROM image, the
// saved time, the device clock offset and date conversions past 2038.
#include <cstring>

#include "LayoutScenario.h"
#include "osal/osal_device.h"
#include "osal/osal_registry.h"
#include "osal/osal_time.h"

namespace qx::layout {

namespace {

// Writes platform data through the osal calls and turns what cannot be compared as a file into
// byte dumps. The registry and clock steps read their values back and append them to a vector,
// using two helpers that put the lowest byte first whatever the CPU's byte order. The EEPROM step
// leaves its result in the device image instead. WriteOsalFiles runs registry, EEPROM and clock in
// that order and stops at the first failure.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Going through an unsigned value keeps the shifts well defined for negative numbers; -1 becomes
// eight 0xFF bytes.
void PutI64(std::vector<uint8_t>* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

bool Registry() {
  OSAL_RegKey* key = nullptr;
  if (OSAL_regCreateKeyEx(OSAL_regRoot("HKEY_LOCAL_MACHINE"), "\\Software\\Quorralix\\Layout",
                          &key) != OSAL_OK)
    return Fail("cannot create registry key");
  const uint32_t dword = 0x12345678u;
  const char text[] = "Quorralix";
  const uint8_t blob[] = {0x00, 0xFF, 0x80, 0x7F, 0x01};
  // sizeof text counts the closing zero, so the stored string is 10 bytes long for 9 letters.
  bool ok = OSAL_setRegistry(key, "Dword", OSAL_REG_DWORD, &dword, 4) == OSAL_OK &&
            OSAL_setRegistry(key, "Text", OSAL_REG_SZ, text, sizeof text) == OSAL_OK &&
            OSAL_setRegistry(key, "Blob", OSAL_REG_BINARY, blob, sizeof blob) == OSAL_OK;
  if (!ok) return Fail("cannot set registry values");
  std::vector<std::string> names;
  OSAL_regListValues(key, &names);
  std::vector<uint8_t> dump;
  for (const std::string& n : names) {
    // len goes in as the buffer's capacity and comes back as the value's size, so it must be reset
    // to 256 for each value.
    uint32_t type = 0, len = 256;
    uint8_t data[256];
    if (OSAL_getRegistry(key, n.c_str(), &type, data, &len) != OSAL_OK)
      return Fail("cannot read back registry value " + n);
    // One entry is the name, a zero byte, the type, the length and then the data, so entries of
    // different sizes can still be told apart.
    dump.insert(dump.end(), n.begin(), n.end());
    dump.push_back(0);
    PutU32(&dump, type);
    PutU32(&dump, len);
    dump.insert(dump.end(), data, data + len);
  }
  OSAL_regCloseKey(key);
  OSAL_regShutdown();
  return WriteDump("layout/registry.dump", dump);
}

bool Eeprom() {
  OSAL_DRIVER dev = OSAL_driverOpen(OSAL_DEV_EEPROM, 0);
  if (!dev) return Fail("cannot open the EEPROM");
  uint8_t record[64];
  // The cast wraps the pattern at 256: byte 36 is 255 and byte 37 is 6.
  for (unsigned i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t n = 0;
  // n is compared as well, so a short write that still returns OK counts as a failure.
  bool ok = OSAL_driverSeek(dev, 4096, 0, nullptr) == OSAL_OK &&
            OSAL_driverWrite(dev, record, sizeof record, &n) == OSAL_OK && n == sizeof record;
  const uint8_t saved[6] = {2, 29, 24, 13, 45, 30};
  ok = ok && OSAL_ioctl(dev, 428, saved, sizeof saved, nullptr, 0, nullptr) == OSAL_OK;
  OSAL_driverClose(dev);
  return ok ? true : Fail("cannot write the EEPROM");
}

bool Clock() {
  // A device time set one day ahead of the host's: the stored offset.
  if (OSAL_setLocalEpochSeconds(kScenarioEpochSeconds + 86400) != OSAL_OK)
    return Fail("cannot set the device time");
  std::vector<uint8_t> dump;
  PutI64(&dump, OSAL_getLocalEpochMs());
  // Dates the 32-bit board must get right as well: past 2038 and 2100.
  for (int64_t s : {int64_t{0}, int64_t{951782400}, int64_t{2147483647}, int64_t{2147483648},
                    int64_t{4102444800}, int64_t{4107542399}}) {
    OSAL_DateTime dt;
    std::memset(&dt, 0, sizeof dt);
    // The inputs include 2000-02-29, the last second that fits in signed 32 bits and the one after
    // it, and 2100-02-28 23:59:59, in a century year without a leap day.
    OSAL_epochToDateTime(s, &dt);
    for (int32_t v : {dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.weekday})
      PutU32(&dump, static_cast<uint32_t>(v));
    // Converting back shows whether the round trip holds. One date takes 7 * 4 + 8 = 36 bytes in
    // the dump.
    PutI64(&dump, OSAL_dateTimeToEpoch(&dt));
  }
  // Removes the one-day lead again, so later steps start from the scenario's time.
  OSAL_setLocalEpochSeconds(kScenarioEpochSeconds);
  return WriteDump("layout/clock.dump", dump);
}

}  // namespace

bool WriteOsalFiles() { return Registry() && Eeprom() && Clock(); }

}  // namespace qx::layout
