// The emulated registry, kept in an LMDB environment in ROOT/registry.
//
// Keys are a root name ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER") and a key
// path ("\Software\Quorralix\"); names compare case-insensitively and empty
// path parts are ignored. Values are typed: type 4 (OSAL_REG_DWORD) is a
// 4-byte little-endian number, every other type is kept as a blob.
// Every write is committed at once, so another process (the qxreg tool, a
// second copy) sees it; OSAL_regFlushKey also forces it to disk.
// The environment is closed (mdb_env_close) at process exit, at
// OSAL_stop and when the root changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Value types.
enum : uint32_t {
  OSAL_REG_NONE = 0,
  OSAL_REG_SZ = 1,       // text with its NUL
  OSAL_REG_BINARY = 3,
  OSAL_REG_DWORD = 4,    // 4 bytes, little-endian
};

// An open key. Roots are process-wide objects (OSAL_regRoot); keys opened
// from them are the caller's and are released with OSAL_regCloseKey.
class OSAL_RegKey {
 public:
  explicit OSAL_RegKey(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }  // normalised, lower case
 private:
  std::string path_;
};

// The root key of that name ("HKEY_LOCAL_MACHINE" ...), built on first use.
OSAL_RegKey* OSAL_regRoot(const char* rootName);

// Opens an existing key below root: OSAL_OK (key in *out), OSAL_ERR_NOENT.
int OSAL_regOpenKeyEx(OSAL_RegKey* root, const char* subKey, OSAL_RegKey** out);
// Opens the key, creating it (and its parents) when missing.
int OSAL_regCreateKeyEx(OSAL_RegKey* root, const char* subKey, OSAL_RegKey** out);
// Releases a key from open/create (roots are ignored).
int OSAL_regCloseKey(OSAL_RegKey* key);

// Reads a value. *len holds the buffer size on entry and the value's size on
// return; a too small buffer answers OSAL_ERR_RANGE (size in *len). type and
// data may be null to ask only for the type / size. OSAL_ERR_NOENT when the
// value does not exist.
int OSAL_getRegistry(OSAL_RegKey* key, const char* valueName, uint32_t* type,
                     void* data, uint32_t* len);
// Writes (replaces) a value; type 4 needs len 4.
int OSAL_setRegistry(OSAL_RegKey* key, const char* valueName, uint32_t type,
                     const void* data, uint32_t len);
int OSAL_regDeleteValue(OSAL_RegKey* key, const char* valueName);
// Forces committed values to disk.
int OSAL_regFlushKey(OSAL_RegKey* key);

// Names of the values of a key (in stored order, lower case).
int OSAL_regListValues(OSAL_RegKey* key, std::vector<std::string>* names);

// Closes the LMDB environment now (reopened on next use).
void OSAL_regShutdown();
