// The file services of a trend-based app (register array 255): 0 directory
// listing, 1 file read (uploads of definitions and records, snapshots),
// 2 file write (a definition downloaded in blocks), 3 file delete. The own
// protocol hands them a TrendFileCall; answers go to the connection's
// spool, the result code into byte 8 of the command.
//
// Every path is confined to the app's own trend directories: after '/'
// becomes '\', it must be the definitions directory (or, for a delete, the
// data or state directory) followed by at most one plain file name; "." and
// ".." components, names beginning with '.', the app's own configuration
// file, other directories and look-alike prefixes ("\TrendX") are
// answered 160.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commApp/Protocol/qxProtocol/QxFileRequest.h"

class CtrendApp;

// Result codes.
enum TrendFileResult : uint32_t {
    kTrendFileOk = 0,
    kTrendFileBadBlock = 103,     // block header: length out of range or its complement wrong
    kTrendFileBlocksEnded = 110,  // the announced blocks ended before the last block
    kTrendFileSpool = 115,        // spool or stream failure
    kTrendFileNotFound = 155,     // not found, or not deleted
    kTrendFileWriteFailed = 157,
    kTrendFileReadFailed = 158,
    kTrendFileHeaderFailed = 159,  // the definition header could not be rewritten
    kTrendFileRefused = 160,       // not a path of the app's trend directories, or busy
};

// Record selections of an upload (request byte 5).
enum TrendSelection : uint8_t {
    kTrendSelectNewest = 11,   // count: how many of the newest
    kTrendSelectTime = 12,     // start: first time (0: 1), count: last time (0: none)
    kTrendSelectNumbers = 14,  // start: first record number, count: last
};
// Operations of a read (request byte 8) besides a full upload.
constexpr uint8_t kTrendOpRecordsOnly = 3;  // block header, then the records
constexpr uint8_t kTrendOpSnapshot = 4;     // current values with block header

#pragma pack(push, 1)
struct TrendFileRequest {
    uint8_t head[5];
    uint8_t selection;  // 5
    uint8_t wideItems;  // 6: non-zero when 8-byte items may be sent
    uint8_t spare7;
    uint8_t operation;  // 8
    uint8_t spare9;
    char path[64];      // 10
    uint32_t start;     // 74
    uint32_t count;     // 78
};
#pragma pack(pop)
static_assert(sizeof(TrendFileRequest) == 82);
static_assert(offsetof(TrendFileRequest, path) == 10);
static_assert(offsetof(TrendFileRequest, start) == 74);

// The request is the own protocol's FileRequest, read by the services'
// names.
static_assert(sizeof(TrendFileRequest) == sizeof(FileRequest));
static_assert(offsetof(TrendFileRequest, selection) == offsetof(FileRequest, method));
static_assert(offsetof(TrendFileRequest, operation) == offsetof(FileRequest, operation));
static_assert(offsetof(TrendFileRequest, path) == offsetof(FileRequest, path));
static_assert(offsetof(TrendFileRequest, count) == offsetof(FileRequest, readLength));

// What the protocol hands over (QxFileRequest.h): the connection's spool,
// the request (a TrendFileRequest) and the number of blocks a write holds.
using TrendFileCall = FileServiceCall;
inline TrendFileRequest& RequestOf(const TrendFileCall& call) { return *static_cast<TrendFileRequest*>(call.request); }

// The 82-byte command of array 255: bytes 0..7 the address of the
// TrendFileCall, bytes 8..11 the result code.
constexpr size_t kTrendCommandResultOffset = kFileServiceResultOffset;
inline void PutTrendFileCall(uint8_t* command82, TrendFileCall* call) { PutFileServiceCall(command82, call); }
inline uint32_t TrendFileCommandResult(const uint8_t* command82) { return FileServiceResult(command82); }

// The services; the caller holds the app's lock.
uint32_t ListTrendFiles(CtrendApp* app, TrendFileCall& call);
uint32_t ReadTrendFileRequest(CtrendApp* app, TrendFileCall& call);
uint32_t WriteTrendFileRequest(CtrendApp* app, TrendFileCall& call);
uint32_t DeleteTrendFile(CtrendApp* app, TrendFileCall& call);

// Current values of the definition of that name: u32 time, then each
// item's value at its type's size; with the 10-byte block header when
// withHeader. 0 when nothing can be answered, when an 8-byte item is not
// allowed, or when the answer does not fit capacity.
uint32_t SnapshotTrendValues(CtrendApp* app, const char* fileName, uint8_t* out, uint32_t capacity,
                             bool withHeader, bool allowWideItems);

// Which of the app's directories a path names; name receives the file name
// (empty for the directory itself). False when the path is refused.
enum class TrendDir { Definitions, Data, State };
bool ConfineTrendPath(CtrendApp* app, const char* path, size_t maxLen, TrendDir* dir, char* name65);
