// The emulated registry on LMDB.
//
// One database; a key record is "<key path>" -> empty, a value record is
// "<key path>\0<value name>" -> RegValueHeader + data. Key paths are the
// root name and the key parts joined by '\', in lower case.
#include <lmdb.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "osal/osal_internal.h"
#include "osal/osal_registry.h"
#include "osal/osal_root.h"

namespace {

// Stored in front of every value (little-endian on every build).
struct RegValueHeader {
  // Kept as single bytes, lowest first, so the stored form does not depend on the machine's byte
  // order. The value's data follows directly at offset 4.
  uint8_t type[4];
};
static_assert(sizeof(RegValueHeader) == 4, "registry value header is 4 bytes");

// Guards the environment, its database handle and the table of root keys. The public functions
// take it and hold it until their transaction has ended, so the environment cannot be closed under
// a running transaction. openEnv() relies on the caller holding it, and it is not recursive.
std::mutex& regLock() {
  static std::mutex m;
  return m;
}

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string root;
  ~Env() { close(); }
  // Safe to repeat, since the pointer is cleared after closing. LMDB requires every transaction to
  // be finished before its environment is closed.
  void close() {
    if (env) {
      mdb_env_sync(env, 1);
      mdb_env_close(env);
      env = nullptr;
    }
  }
};
Env& env() {
  static Env e;  // closed (mdb_env_close) at process exit
  return e;
}

// Opens the environment of the current root (under regLock).
MDB_env* openEnv() {
  Env& e = env();
  std::string root = OSAL_getRoot();
  // The environment is reused while the root path is unchanged. A different root closes the old
  // store first, so later calls work on the registry directory of the new root.
  if (e.env && e.root == root) return e.env;
  e.close();
  std::string dir = OSAL_rootPath("/registry");
  if (!OSAL_makeDirs(dir)) return nullptr;
  MDB_env* m = nullptr;
  if (mdb_env_create(&m) != 0) return nullptr;
  // This is the upper limit of the database, 16 MiB. A write that no longer fits fails and reaches
  // the caller as OSAL_ERR_IO.
  mdb_env_set_mapsize(m, 16u * 1024u * 1024u);
  if (mdb_env_open(m, dir.c_str(), MDB_NOTLS, 0644) != 0) {
    mdb_env_close(m);
    return nullptr;
  }
  MDB_txn* txn = nullptr;
  // Opening the database handle needs a transaction, and the handle becomes usable by later
  // transactions only once this one is committed.
  if (mdb_txn_begin(m, nullptr, 0, &txn) != 0) {
    mdb_env_close(m);
    return nullptr;
  }
  if (mdb_dbi_open(txn, nullptr, 0, &e.dbi) != 0 || mdb_txn_commit(txn) != 0) {
    mdb_env_close(m);
    return nullptr;
  }
  // Stored only after every step has succeeded, so a failed attempt leaves the pointer null and
  // the next call tries again from the start.
  e.env = m;
  e.root = root;
  return m;
}

// Both slash kinds separate parts, and parts that are empty after trimming are dropped. With the
// root path "hklm", the sub key "Software//Net\" becomes "hklm\software\net"; a null or empty sub
// key gives the root path itself.
std::string normKey(const std::string& rootPath, const char* sub) {
  std::string out = rootPath;
  std::string s = sub ? sub : "";
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find_first_of("\\/", i);
    if (j == std::string::npos) j = s.size();
    std::string part = osal::trim(s.substr(i, j - i));
    if (!part.empty()) out += "\\" + osal::lower(part);
    i = j + 1;
  }
  return out;
}

// The null byte cannot occur in a name passed as a C string, so it cleanly parts path and name.
// Value "Port" of key "hklm\net" is stored under "hklm\net", a null byte, then "port"; a null name
// means the value with the empty name.
std::string valueKey(const OSAL_RegKey* k, const char* name) {
  std::string v = k->path();
  v.push_back('\0');
  v += osal::lower(name ? name : "");
  return v;
}

// The result points into the string and copies nothing, so the string must outlive the LMDB call
// that uses it. Callers therefore keep the key in a named variable instead of passing a temporary.
MDB_val val(const std::string& s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

bool keyExists(MDB_env* m, MDB_dbi dbi, const std::string& path) {
  MDB_txn* txn;
  if (mdb_txn_begin(m, nullptr, MDB_RDONLY, &txn) != 0) return false;
  MDB_val k = val(path), d;
  bool ok = mdb_get(txn, dbi, &k, &d) == 0;
  // Read transactions are ended with abort throughout, as they have nothing to commit.
  mdb_txn_abort(txn);
  return ok;
}

std::map<std::string, std::unique_ptr<OSAL_RegKey>>& roots() {
  static std::map<std::string, std::unique_ptr<OSAL_RegKey>> m;
  return m;
}

// Compares addresses, not paths, so a separately opened key with the same path as a root does not
// count as one.
bool isRoot(const OSAL_RegKey* k) {
  for (auto& r : roots())
    if (r.second.get() == k) return true;
  return false;
}

// Every commit is synced by the store itself; the flag only lets a flush
// with nothing new skip its own sync.
std::atomic<bool>& writtenSinceFlush() {
  // Starts as true so that the first flush of the process does a real sync.
  static std::atomic<bool> written{true};
  return written;
}
void noteWritten() { writtenSinceFlush().store(true); }
int commitWrite(MDB_txn* txn) {
  // A commit frees the transaction even when it fails, so no abort may follow it.
  if (mdb_txn_commit(txn) != 0) return OSAL_ERR_IO;
  noteWritten();
  return OSAL_OK;
}

}  // namespace

void osal::regRootChanged() {
  // Only the store is closed. Key objects are used here just for their path, so existing ones go
  // on working and refer to the same path under the new root once openEnv() has run again.
  std::lock_guard<std::mutex> g(regLock());
  env().close();
}

void OSAL_regShutdown() { osal::regRootChanged(); }

OSAL_RegKey* OSAL_regRoot(const char* rootName) {
  std::lock_guard<std::mutex> g(regLock());
  std::string n = osal::lower(osal::trim(rootName ? rootName : ""));
  if (n.empty()) return nullptr;
  // Each root key is created once and kept in the table, so repeated calls with the same name,
  // whatever its case, return the same pointer.
  auto& r = roots()[n];
  if (!r) r = std::make_unique<OSAL_RegKey>(n);
  return r.get();
}

static int openOrCreate(OSAL_RegKey* root, const char* subKey, OSAL_RegKey** out, bool create) {
  if (!root || !out) return OSAL_ERR_INVAL;
  *out = nullptr;
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  std::string path = normKey(root->path(), subKey);
  if (!keyExists(m, env().dbi, path)) {
    if (!create) return OSAL_ERR_NOENT;
    MDB_txn* txn;
    if (mdb_txn_begin(m, nullptr, 0, &txn) != 0) return OSAL_ERR_IO;
    // the key and every parent
    size_t pos = root->path().size();
    // Writes one empty record for each level below the given key, all in one transaction. For root
    // "hklm" and path "hklm\a\b" the search starts behind the first separator, giving "hklm\a" and
    // then "hklm\a\b". With an empty sub key the only prefix is "hklm" itself. Putting a level
    // that already exists just stores the same empty record again.
    for (;;) {
      size_t next = path.find('\\', pos + 1);
      std::string prefix = path.substr(0, next);
      MDB_val k = val(prefix), d{0, nullptr};
      if (mdb_put(txn, env().dbi, &k, &d, 0) != 0) {
        mdb_txn_abort(txn);
        return OSAL_ERR_IO;
      }
      if (next == std::string::npos) break;
      pos = next;
    }
    if (mdb_txn_commit(txn) != 0) return OSAL_ERR_IO;
    noteWritten();
  }
  *out = new OSAL_RegKey(path);
  return OSAL_OK;
}

int OSAL_regOpenKeyEx(OSAL_RegKey* root, const char* subKey, OSAL_RegKey** out) {
  return openOrCreate(root, subKey, out, false);
}

int OSAL_regCreateKeyEx(OSAL_RegKey* root, const char* subKey, OSAL_RegKey** out) {
  return openOrCreate(root, subKey, out, true);
}

int OSAL_regCloseKey(OSAL_RegKey* key) {
  if (!key) return OSAL_ERR_INVAL;
  std::lock_guard<std::mutex> g(regLock());
  // Opened keys belong to the caller and are freed here, so the pointer must not be used
  // afterwards. Root keys belong to the table, and closing one succeeds without effect.
  if (!isRoot(key)) delete key;
  return OSAL_OK;
}

int OSAL_getRegistry(OSAL_RegKey* key, const char* valueName, uint32_t* type, void* data,
                     uint32_t* len) {
  if (!key) return OSAL_ERR_INVAL;
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  MDB_txn* txn;
  if (mdb_txn_begin(m, nullptr, MDB_RDONLY, &txn) != 0) return OSAL_ERR_IO;
  std::string vk = valueKey(key, valueName);
  MDB_val k = val(vk), d;
  int rc = mdb_get(txn, env().dbi, &k, &d);
  // A missing value and a record too short for its header are answered alike, and type and len are
  // left untouched.
  if (rc != 0 || d.mv_size < sizeof(RegValueHeader)) {
    mdb_txn_abort(txn);
    return OSAL_ERR_NOENT;
  }
  RegValueHeader h;
  std::memcpy(&h, d.mv_data, sizeof h);
  // The top byte is widened to unsigned before the shift, because shifting a promoted int by 24
  // could reach the sign bit.
  uint32_t t = h.type[0] | (h.type[1] << 8) | (h.type[2] << 16) | (static_cast<uint32_t>(h.type[3]) << 24);
  uint32_t size = static_cast<uint32_t>(d.mv_size - sizeof h);
  int result = OSAL_OK;
  if (type) *type = t;
  if (data) {
    // The caller's buffer size is tested before len is overwritten below. A call without data is a
    // size query: a stored DWORD has an 8-byte record and reports 4. A buffer that is too small
    // gets OSAL_ERR_RANGE, with the type and the needed size still filled in. The copy has to come
    // before the abort, since LMDB's data pointer is valid only during the transaction.
    if (!len || *len < size) result = OSAL_ERR_RANGE;
    else std::memcpy(data, static_cast<const uint8_t*>(d.mv_data) + sizeof h, size);
  }
  if (len) *len = size;
  mdb_txn_abort(txn);
  return result;
}

int OSAL_setRegistry(OSAL_RegKey* key, const char* valueName, uint32_t type, const void* data,
                     uint32_t len) {
  if (!key || (len && !data)) return OSAL_ERR_INVAL;
  if (type == OSAL_REG_DWORD && len != 4) return OSAL_ERR_INVAL;
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  std::string rec(sizeof(RegValueHeader) + len, '\0');
  // Lowest byte first, matching the way OSAL_getRegistry puts the type together: type 4 is stored
  // as 4, 0, 0, 0.
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>(type >> (8 * i));
  if (len) std::memcpy(&rec[sizeof(RegValueHeader)], data, len);
  MDB_txn* txn;
  if (mdb_txn_begin(m, nullptr, 0, &txn) != 0) return OSAL_ERR_IO;
  std::string vk = valueKey(key, valueName);
  MDB_val k = val(vk), d = val(rec);
  // Without flags the put replaces an existing value of that name, including its type.
  if (mdb_put(txn, env().dbi, &k, &d, 0) != 0) {
    mdb_txn_abort(txn);
    return OSAL_ERR_IO;
  }
  return commitWrite(txn);
}

int OSAL_regDeleteValue(OSAL_RegKey* key, const char* valueName) {
  if (!key) return OSAL_ERR_INVAL;
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  MDB_txn* txn;
  if (mdb_txn_begin(m, nullptr, 0, &txn) != 0) return OSAL_ERR_IO;
  std::string vk = valueKey(key, valueName);
  MDB_val k = val(vk);
  int rc = mdb_del(txn, env().dbi, &k, nullptr);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? OSAL_ERR_NOENT : OSAL_ERR_IO;
  }
  return commitWrite(txn);
}

int OSAL_regFlushKey(OSAL_RegKey* key) {
  if (!key) return OSAL_ERR_INVAL;
  // Nothing written since the last flush: nothing to sync (the main loop
  // flushes every second).
  if (!writtenSinceFlush().exchange(false)) return OSAL_OK;
  // The flag was cleared before the sync, so a write committed in the meantime sets it again and
  // the next flush does not skip it.
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  return mdb_env_sync(m, 1) == 0 ? OSAL_OK : OSAL_ERR_IO;
}

int OSAL_regListValues(OSAL_RegKey* key, std::vector<std::string>* names) {
  if (!key || !names) return OSAL_ERR_INVAL;
  names->clear();
  std::lock_guard<std::mutex> g(regLock());
  MDB_env* m = openEnv();
  if (!m) return OSAL_ERR_IO;
  MDB_txn* txn;
  if (mdb_txn_begin(m, nullptr, MDB_RDONLY, &txn) != 0) return OSAL_ERR_IO;
  MDB_cursor* c;
  if (mdb_cursor_open(txn, env().dbi, &c) != 0) {
    mdb_txn_abort(txn);
    return OSAL_ERR_IO;
  }
  std::string prefix = key->path();
  prefix.push_back('\0');
  MDB_val k = val(prefix), d;
  // Positions on the first record not below the prefix. LMDB orders keys bytewise, so the values
  // of one key lie together: the key's own record sorts before them, and sub keys follow because
  // '\' is greater than the null byte. The loop can thus stop at the first record without the
  // prefix.
  int rc = mdb_cursor_get(c, &k, &d, MDB_SET_RANGE);
  while (rc == 0) {
    std::string s(static_cast<const char*>(k.mv_data), k.mv_size);
    if (s.compare(0, prefix.size(), prefix) != 0) break;
    // Names come back in lower case, as stored, and the value with the empty name appears as an
    // empty string.
    names->push_back(s.substr(prefix.size()));
    rc = mdb_cursor_get(c, &k, &d, MDB_NEXT);
  }
  // In a read-only transaction LMDB does not free the cursor by itself, so it is closed
  // explicitly.
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
  return OSAL_OK;
}
