// The data collector's files in /mmcData/mqtt/ (flash, outside the data
// tree): each is the exact image of one structure, read and written whole.
// A file is written beside its place and renamed over it, so a shorter or
// interrupted write never leaves a file of the wrong size behind.
#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_root.h"
#include "osal/osal_system.h"
#include "qxCommon/qxDebug.h"
#include "sysApp/DataCollector.h"

using namespace dc;

namespace {

// Loads and saves the data collector's persisted arrays: device configuration, app table,
// definition UUIDs and register enables. LoadPersistence takes each image through ReadWholeFile,
// copies it into its member array only when the size is exact, and cuts texts to their width. The
// app table is loaded before the definition UUIDs, because recorded apps are then checked for an
// empty UUID and given one before RebuildFromTable runs. SavePersistence and CreateDeviceConfig
// send the same arrays back through WriteWholeFile. The register enables are loaded here but not
// saved here.
constexpr const char* kDir = "/mmcData/mqtt";
constexpr const char* kDeviceConfigFile = "/mmcData/mqtt/deviceConfig.dat";
constexpr const char* kObjIdsFile = "/mmcData/mqtt/tsqAppDataObjIds.dat";
constexpr const char* kDefUuidsFile = "/mmcData/mqtt/tsqAppDataDefUUIDs.dat";
constexpr const char* kRegConfigFile = "/mmcData/mqtt/detailedRegConfig.dat";

// Missing and Failed are kept apart because a missing file may be created anew, while one that
// exists but could not be read is left as it is. The output vector holds a usable image only with
// Read.
enum class ReadResult { Missing, Failed, Read };

// The whole file into out.
ReadResult ReadWholeFile(const char* path, std::vector<uint8_t>* out)
{
    const std::string host = OSAL_rootPath(path);
    if (OSAL_getFileAttributes(host.c_str()) == OSAL_INVALID_FILE_ATTRIBUTES) {
        PrintDebugString("FILE_ACCESS: File does not exist %s\n", path);
        return ReadResult::Missing;
    }
    const OSAL_FILE f = OSAL_createFile(host.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ, OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f)) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS: Could not open File at path: %s \n", path);
        return ReadResult::Failed;
    }
    const int64_t size = OSAL_getFileSize(f);
    // Nothing of ours is near 4 GB: a larger file is refused before any read.
    if (size <= 0 || size > 0x7FFFFFFF) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS: file length is not correct \n");
        OSAL_closeFile(f);
        return ReadResult::Failed;
    }
    // The allocation can throw; catching it here closes the file handle and turns the error into
    // Failed.
    try {
        out->assign(static_cast<size_t>(size), 0);
    } catch (...) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS:malloc operation Failed\n");
        OSAL_closeFile(f);
        return ReadResult::Failed;
    }
    uint32_t got = 0;
    const int rc = OSAL_readFile(f, out->data(), static_cast<uint32_t>(size), &got);
    OSAL_closeFile(f);
    // A short read counts as a failure even when rc is 0, so a caller never gets a buffer whose
    // tail is only the zeros from assign.
    if (rc != 0 || got != static_cast<uint32_t>(size)) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS: File read operation Failed, [bytes read = %d] [file length = %d]\n",
                         static_cast<int>(got), static_cast<int>(size));
        out->clear();
        return ReadResult::Failed;
    }
    return ReadResult::Read;
}

int WriteWholeFile(const char* path, const uint8_t* data, uint32_t size)
{
    OSAL_makeDirs(OSAL_rootPath(kDir));
    const std::string host = OSAL_rootPath(path);
    // The temporary file sits in the same directory as its target, so the final move is a rename
    // and not a copy between file systems.
    const std::string beside = host + ".new";
    const OSAL_FILE f =
        OSAL_createFile(beside.c_str(), OSAL_ACCESS_WRITE, OSAL_SHARE_READ, OSAL_CREATE_ALWAYS, 0);
    if (!OSAL_fileValid(f)) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS: Could not create file at path: %s \n", path);
        return -1;
    }
    uint32_t written = 0;
    const int rc = OSAL_writeFile(f, data, size, &written);
    // Flushed before the close and the rename, so the final name is not given to data still
    // waiting in a buffer.
    const int flushed = OSAL_flushFile(f);
    OSAL_closeFile(f);
    // The move stands last in the chain, so short-circuit evaluation reaches it only after a full
    // write and a good flush. After a failed write or flush the file at the final path is
    // untouched and only the .new file is deleted.
    if (rc != 0 || written != size || flushed != 0 || OSAL_moveFile(beside.c_str(), host.c_str()) != 0) {
        QX_LOCATION();
        PrintDebugString("FILE_ACCESS: Could not write to tsq app config File at path: %s \n", path);
        PrintDebugString("FILE_ACCESS: Bytes Written = %d, file length = %d \n", static_cast<int>(written),
                         static_cast<int>(size));
        OSAL_deleteFile(beside.c_str());
        return -1;
    }
    return 0;
}

// True when all n bytes are zero, also for n = 0. Zero bytes are how an unset UUID is recognised.
bool Empty(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

void NewUuid(uint8_t* field)
{
    char text[37] = {};
    // A UUID text has 36 characters, so the 37 bytes leave room for its NUL; the last byte is
    // forced to 0 after the copy as well.
    OSAL_getUuid(text);
    std::memcpy(field, text, kUuidSize);
    field[kUuidSize - 1] = 0;
}

}  // namespace

int CDataCollector::SavePersistence(bool objIds, bool defUuids)
{
    int result = 0;
    // The app table goes first and its failure returns at once, so the UUID file is not written
    // after a failed table. With both arguments false nothing is written and 0 is returned.
    if (objIds) {
        result = WriteWholeFile(kObjIdsFile, m_appTable.data(), kAppTableSize);
        if (result != 0) {
            PrintDebugString("Error writing TSQ App Objs ID file into TSQ filesystem\n");
            return result;
        }
    }
    if (defUuids) {
        result = WriteWholeFile(kDefUuidsFile, m_defUuids.data(), kDefUuidsSize);
        if (result != 0)
            PrintDebugString("Error writing TSQ App Def UUID file into TSQ filesystem\n");
    }
    return result;
}

int CDataCollector::CreateDeviceConfig()
{
    // A set flag means a UUID exists already, so repeated calls keep the device's identity.
    // LoadPersistence clears the flag when it wants a new one.
    if (m_deviceConfig[kDevWritten] != 0)
        return 0;
    NewUuid(m_deviceConfig + kDevUuid);
    std::memcpy(Reply() + kRepDeviceUuid, m_deviceConfig + kDevUuid, kUuidSize);
    // The flag is part of the image, so it has to be set before the write for the saved file to
    // carry it.
    m_deviceConfig[kDevWritten] = 1;
    const int r = WriteWholeFile(kDeviceConfigFile, m_deviceConfig, kDeviceConfigSize);
    if (r != 0)
        PrintDebugString("Error writing device config file into TSQ filesystem\n");
    return r;
}

void CDataCollector::LoadPersistence()
{
    std::vector<uint8_t> bytes;

    // 1. Device configuration. A file of the wrong size would leave the
    // device without a UUID for ever: it counts as missing and is rewritten.
    ReadResult rr = ReadWholeFile(kDeviceConfigFile, &bytes);
    if (rr == ReadResult::Read && bytes.size() != kDeviceConfigSize) {
        QX_LOCATION();
        PrintDebugString("Size of file %s[%d] is incompatible to that of required deviceConfig size[%d], a new "
                         "device UUID is made\n",
                         kDeviceConfigFile, static_cast<int>(bytes.size()), static_cast<int>(kDeviceConfigSize));
        rr = ReadResult::Missing;
    }
    if (rr == ReadResult::Read) {
        std::memcpy(m_deviceConfig, bytes.data(), kDeviceConfigSize);
        // Byte 37, the last of the 38, becomes NUL whatever the file held, so the UUID text ends
        // inside its field.
        m_deviceConfig[kDevUuid + kUuidSize - 1] = 0;
        std::memcpy(Reply() + kRepDeviceUuid, m_deviceConfig + kDevUuid, kUuidSize);
    } else if (rr == ReadResult::Failed) {
        QX_LOCATION();
        PrintDebugString("Error reading device config file at %s\n", kDeviceConfigFile);
    } else {
        m_deviceConfig[kDevWritten] = 0;
        if (CreateDeviceConfig() != 0) {
            QX_LOCATION();
            PrintDebugString("Error writing device config file at %s\n", kDeviceConfigFile);
        }
    }

    // 2. App records.
    bool recordsLoaded = false;
    rr = ReadWholeFile(kObjIdsFile, &bytes);
    if (rr == ReadResult::Read) {
        if (bytes.size() == kAppTableSize) {
            std::memcpy(m_appTable.data(), bytes.data(), kAppTableSize);
        } else {
            QX_LOCATION();
            PrintDebugString("Size of file %s[%d] is incompatible to that of required qxAppTable size[%d]\n",
                             kObjIdsFile, static_cast<int>(bytes.size()), static_cast<int>(kAppTableSize));
        }
        recordsLoaded = true;
    } else if (rr == ReadResult::Failed) {
        QX_LOCATION();
        PrintDebugString("Error reading TSQ App Obj ID file at %s\n", kObjIdsFile);
    } else {
        PrintDebugString("TSQ App Object ID Persistence file will be created newly when adding new apps\n");
    }

    // 3. Definition UUIDs.
    rr = ReadWholeFile(kDefUuidsFile, &bytes);
    // Kept for the end of step 4, where new UUIDs are written at once only if there was no file.
    const bool uuidsMissing = rr == ReadResult::Missing;
    if (rr == ReadResult::Read) {
        if (bytes.size() == kDefUuidsSize) {
            std::memcpy(m_defUuids.data(), bytes.data(), kDefUuidsSize);
        } else {
            QX_LOCATION();
            PrintDebugString("Size of file %s[%d] is incompatible to that of required qxDefUUIDs size[%d]\n",
                             kDefUuidsFile, static_cast<int>(bytes.size()), static_cast<int>(kDefUuidsSize));
        }
    } else if (rr == ReadResult::Failed) {
        QX_LOCATION();
        PrintDebugString("Error reading TSQ App Def UUIDs file at %s\n", kDefUuidsFile);
    } else {
        PrintDebugString("TSQ App Def UUIDs Persistence file will be created newly when adding new apps\n");
    }

    // 4. Buffers for every recorded app, whatever happened to the UUID
    // file; a recorded app without a definition UUID gets a new one.
    if (recordsLoaded) {
        bool made = false;
        for (uint32_t s = 0; s < kSlots; ++s) {
            uint8_t* rec = &m_appTable[s * kAppRecordSize];
            // Text fields of a file are cut to their width.
            rec[kAppObjUuid + kUuidSize - 1] = 0;
            rec[kAppName + kNameSize - 1] = 0;
            rec[kAppText + kNameSize - 1] = 0;
            if (rec[kAppPresent] == 0)
                continue;
            if (Get32(rec + kAppType) == kAlarmSystemType) {
                // An alarm app has a block of 1000 UUIDs instead of a single one, chosen by the
                // index in its record. An index of 50 or more, such as 0xFFFF for none, would
                // point past the last block and is skipped.
                const uint16_t index = Get16(rec + kAppAlarmIndex);
                if (index >= kAlarmBlocks)
                    continue;
                // For index 2 this is 9435 + 2 * 37001 = 83437, past the 255 single UUIDs and two
                // whole blocks.
                uint8_t* block = &m_defUuids[kDefUuidAlarms + index * kAlarmUuidBlock];
                // The test starts at byte 1 because byte 0 holds the slot, which may be nonzero
                // without any UUID. One nonzero byte anywhere after it keeps the whole block.
                if (Empty(block + 1, kAlarmUuidBlock - 1)) {
                    block[0] = static_cast<uint8_t>(s);
                    for (uint32_t u = 0; u < kAlarmUuids; ++u)
                        NewUuid(block + 1 + u * kUuidSize);
                    made = true;
                }
            } else if (Empty(&m_defUuids[s * kUuidSize], kUuidSize)) {
                NewUuid(&m_defUuids[s * kUuidSize]);
                made = true;
            }
        }
        if (!RebuildFromTable()) {
            QX_LOCATION();
            PrintDebugString("error allocating memory for non persistent buffers (dcBuffers/efmMonitor)\n");
        }
        if (made) {
            PrintDebugString("Data Collector: new definition UUIDs made for recorded apps\n");
            // An existing file that could not be taken is left for the next save.
            if (uuidsMissing)
                SavePersistence(false, true);
        }
    }

    // 5. Enable configuration (written by the peer's side only).
    rr = ReadWholeFile(kRegConfigFile, &bytes);
    if (rr == ReadResult::Read) {
        // Only an image of exactly 637812 bytes is taken; otherwise, and when the file is missing,
        // m_regConfig keeps what it held before the call.
        if (bytes.size() == kRegConfigSize) {
            std::memcpy(m_regConfig.data(), bytes.data(), kRegConfigSize);
        } else {
            QX_LOCATION();
            PrintDebugString("Size of file %s[%d] is incompatible to that of required detConfigSize size[%d]\n",
                             kRegConfigFile, static_cast<int>(bytes.size()), static_cast<int>(kRegConfigSize));
        }
    } else if (rr == ReadResult::Failed) {
        QX_LOCATION();
        PrintDebugString("Error reading detailed config file at %s\n", kRegConfigFile);
    }
}
