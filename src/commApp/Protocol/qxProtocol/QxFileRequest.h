// File transfer of the own protocol: the file request of XPacket methods
// 10, 11, 12 and 14 (listings, reads, compressed reads, create, delete,
// rename, record reads through the app that owns a path), the file-write
// records of downloads (kinds 10 and 11, plain or compressed, in pieces),
// and the compression of answers ("\CompBuff" in the app directory).
//
// Host paths go through TranslateHostPath (qxFile/HostPaths.h): a path it
// refuses, and any change in a read-only tree, is answered 't'. Entries
// with the system attribute are never deleted, renamed or overwritten.
// A plain file read is answered straight from the file, window by window
// (the answer spool becomes a view of the range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxCommon/NVX_String.h"
#include "qxFile/IgamCompressor.h"

class CqxProtocol;

#pragma pack(push, 1)

// The first record of a file method, its 4-byte head included.
struct FileRequest {
    uint16_t length;
    uint16_t complement;
    uint8_t type;
    uint8_t method;
    uint8_t spare[2];
    uint16_t operation;   // 0-31
    char path[64];        // rename: old path, ',', new name
    uint32_t start;       // first byte to read
    uint32_t readLength;  // 0: to the end
};
static_assert(sizeof(FileRequest) == 82);
static_assert(offsetof(FileRequest, operation) == 8);
static_assert(offsetof(FileRequest, path) == 10);
static_assert(offsetof(FileRequest, start) == 74);
static_assert(offsetof(FileRequest, readLength) == 78);

struct FileListHeader {
    uint32_t count;  // entries of the whole listing
    uint32_t stamp;  // System app register 9.2
};
static_assert(sizeof(FileListHeader) == 8);

struct FileListEntry {
    char name[13];
    uint8_t attributes;
    uint32_t modified;  // local seconds since 1970
    uint32_t size;
};
static_assert(sizeof(FileListEntry) == 22);
static_assert(offsetof(FileListEntry, modified) == 14);

struct FileListEntryLong {
    char name[65];
    uint8_t attributes;
    uint8_t zero[3];
    uint32_t modified;
    uint32_t size;
};
static_assert(sizeof(FileListEntryLong) == 77);
static_assert(offsetof(FileListEntryLong, modified) == 69);

// A file-write record up to its data, its 4-byte head included.
struct FileWriteHead {
    uint16_t length;
    uint16_t complement;
    uint8_t type;
    uint8_t kind;          // 10 or 11
    uint8_t spare6;
    uint8_t subOperation;  // 12 write, 32 compressed write, 1 create through the owning app
    uint8_t spare8[2];
    uint8_t flags;         // bit 0 first piece, bit 2 last piece
    char path[63];
    uint8_t attributes;    // given to the file after its last piece
    uint8_t reserved[8];
};
static_assert(sizeof(FileWriteHead) == 83);
static_assert(offsetof(FileWriteHead, flags) == 10);
static_assert(offsetof(FileWriteHead, attributes) == 74);

#pragma pack(pop)

// File operations.
constexpr uint16_t kFileOpListShort = 10;
constexpr uint16_t kFileOpRead = 11;
constexpr uint16_t kFileOpCreate = 13;
constexpr uint16_t kFileOpDelete = 14;
constexpr uint16_t kFileOpRename = 15;
constexpr uint16_t kFileOpListLong = 20;
constexpr uint16_t kFileOpCreateLong = 21;
constexpr uint16_t kFileOpDeleteLong = 22;
constexpr uint16_t kFileOpRenameLong = 23;
constexpr uint16_t kFileOpReadCompressed = 31;
// File-write sub-operations and flags.
constexpr uint8_t kFileWriteCreate = 1;
constexpr uint8_t kFileWritePlain = 12;
constexpr uint8_t kFileWriteCompressed = 32;
constexpr uint8_t kFileWriteFirst = 0x01;
constexpr uint8_t kFileWriteLast = 0x04;
// Attribute bits a listing shows and a write may set.
constexpr uint8_t kFileListAttributes = 0x10 | 0x20 | 0x04 | 0x01;
constexpr uint8_t kFileWriteAttributes = 0x20 | 0x04 | 0x02 | 0x01;
// An answer smaller than this goes out uncompressed.
constexpr uint32_t kCompressMinimum = 50;

// The file services of the app that owns a path (trend definitions and
// their records: request array 253 of a meter run, 255 otherwise). The
// protocol reads (index 0 listing, 1 read) or writes (2 write, 3 delete)
// the array with an 82-byte command: bytes 0..7 the address of a
// FileServiceCall (an address of this process, so the arrays refuse
// hosts' accesses), bytes 8..11 the u32 result code the app leaves (0 or a
// code the protocol answers as it is).
struct FileServiceCall {
    // Answers are appended at its position; a write reads the received
    // blocks from its position (11-byte header {u16 L, u16 ~L, ..., byte 10
    // non-zero on the last block}, then L - 7 data bytes; the first block's
    // data begins with the 25-byte name field).
    SpoolBuffer* spool = nullptr;
    // The 82-byte request (a FileRequest's bytes; byte 5, the method, is the
    // record selection, byte 6 non-zero allows 8-byte items); the services
    // update its path, start and count.
    void* request = nullptr;
    uint32_t blocks = 0;  // blocks the spool holds for a write
};
constexpr size_t kFileServiceCommandSize = 82;
constexpr size_t kFileServiceResultOffset = 8;
static_assert(sizeof(void*) <= kFileServiceResultOffset);
inline void PutFileServiceCall(uint8_t* command82, FileServiceCall* call)
{
    std::memset(command82, 0, kFileServiceCommandSize);
    std::memcpy(command82, &call, sizeof call);
}
inline FileServiceCall* FileServiceCallOf(const uint8_t* command82)
{
    FileServiceCall* call = nullptr;
    std::memcpy(&call, command82, sizeof call);
    return call;
}
inline uint32_t FileServiceResult(const uint8_t* command82)
{
    uint32_t r = 0;
    std::memcpy(&r, command82 + kFileServiceResultOffset, 4);
    return r;
}
inline void SetFileServiceResult(uint8_t* command82, uint32_t result)
{
    std::memcpy(command82 + kFileServiceResultOffset, &result, 4);
}

// What a file request needs of the protocol that serves it.
struct QxFileContext {
    CqxProtocol* protocol = nullptr;  // handed to owning apps in QxAppRequest
    std::string appDir;               // the protocol's app directory
    uint8_t ordinal = 0;              // control block offset 13
    // The request has the write level: create, delete and rename inside a
    // read request need it.
    bool writeLevel = false;
    // The user's file right in the log-in modes (read 1, write 2).
    std::function<bool(const NVX_String& fullPath, uint16_t level)> allowFile;
    std::function<void(const char*)> securityLog;
    std::function<void(const char*)> commLog;
    // The largest file a compressed write may unpack to.
    uint64_t decompressLimit = kIgamDefaultLimit;
};

// An XPacket file record (length bytes at record, head included): the
// answer goes to out; 0 or a result code.
uint8_t ProcessFileRequest(const QxFileContext& ctx, const uint8_t* record, uint32_t length, SpoolBuffer& out);
// One file-write record of a download.
uint8_t ExecuteFileWrite(const QxFileContext& ctx, const uint8_t* record, uint32_t length);
// OutBuff replaced by its IGAM form when it holds at least 50 bytes; false
// leaves it as it was.
bool CompressOutBuff(const std::string& appDir, SpoolBuffer& out);
