// Ring files of 100-byte text records: the system log and the per-app logs.
//
// A ring file is a run of fixed 100-byte slots followed by a 10-byte trailer
// that holds the number of records written so far ("%-10u": decimal,
// left-aligned, padded with blanks). Record number N lives in slot
// N mod capacity.
//
// A crash (the process killed at any moment) must leave every ring
// readable, so the files are only ever changed in these ways:
//  - created or re-shaped as a whole: the new image is written beside the
//    file and renamed over it (the file is old or new, never half made);
//  - one whole record written in place, one write call, and only then the
//    trailer counted on in a second write. A crash between the two leaves
//    the trailer one behind: the newest record is lost, the ring stays whole.
#pragma once

#include <cstdint>
#include <vector>

#include "osal/osal_file.h"
#include "qxCommon/NVX_String.h"

constexpr uint32_t kRingRecordSize = 100;
constexpr uint32_t kRingTrailerSize = 10;

#pragma pack(push, 1)
// The trailer: the next record number as "%-10u".
struct RingTrailer {
    char digits[10];
};
static_assert(sizeof(RingTrailer) == kRingTrailerSize);

// A record of "\System.log": "MM/DD/YY hh:mm:ss", a blank, the text cut or
// padded with blanks to 80 columns, CR LF.
struct SystemLogRecord {
    char stamp[17];
    char blank;
    char text[80];
    char lineEnd[2];
};
static_assert(sizeof(SystemLogRecord) == kRingRecordSize);

// First line of an app-log entry: "MM/DD/YY hh:mm:ss.mmm " (22 characters),
// up to 76 characters of text padded with NUL bytes, CR LF.
struct AppLogFirstLine {
    char stamp[22];
    char text[76];
    char lineEnd[2];
};
static_assert(sizeof(AppLogFirstLine) == kRingRecordSize);

// Continuation line: 18 blanks, the next 80 characters padded with NUL
// bytes, CR LF.
struct AppLogContinuation {
    char indent[18];
    char text[80];
    char lineEnd[2];
};
static_assert(sizeof(AppLogContinuation) == kRingRecordSize);
#pragma pack(pop)

RingTrailer FormatRingTrailer(uint32_t count);
// Optional blanks, then decimal digits up to the first other byte; 0 when
// there are none.
uint32_t ParseRingTrailer(const void* bytes, uint32_t length);

// Reads the trailer at offset of an open file: false when nothing could be
// read.
bool ReadRingTrailer(OSAL_FILE file, uint32_t offset, uint32_t* count);

// Writes length bytes at offset (-1: at the current position) in one write
// call, without waiting for a running backup pass. Bytes written; 0 when
// the seek failed.
uint32_t RingWriteAt(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset);

// Writes a whole ring file (a full device path, not mapped): beside the
// target, flushed, then renamed over it.
bool WriteRingImage(const NVX_String& fullPath, const std::vector<uint8_t>& image);
