// Configuration files made of self-describing blocks.
//
// A file begins with a FileHeader3 {type, version} and continues with
// data-sub blocks: a 3-byte tag {u8 tag, u16 second tag}, a 12-byte head
// {u32 index, u32 width, u32 count} and count elements of width bytes. A
// reader takes older and newer layouts alike: fewer elements or narrower
// ones leave the rest of its destination as it was, extra ones are skipped.
//
// Files are written through replacing writes: a crash leaves the old file
// or the new one, whole.
#pragma once

#include <cstdint>

#include "osal/osal_file.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/NVX_String.h"

#pragma pack(push, 1)
struct DataSubTag {
    uint8_t tag;
    uint16_t tag2;
};
struct DataSubHead {
    uint32_t index;
    uint32_t width;
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(DataSubTag) == 3);
static_assert(sizeof(DataSubHead) == 12);

// The tag that ends a file's blocks.
constexpr uint8_t kDataSubEnd = 255;

// Limits of what a reader takes in.
constexpr uint32_t kDataSubMaxCount = 50;
constexpr uint32_t kDataSubMaxWidth = 2000;

// ReadDataSUB results.
constexpr uint32_t kDataSubRead = 0;
constexpr uint32_t kDataSubRefused = 1;
constexpr uint32_t kDataSubBadTag = 2;  // the callers' code for a tag they do not know
constexpr uint32_t kDataSubShortHead = 3;
constexpr uint32_t kDataSubShortElement = 5;

// A new file beside path (FileCreateReplace) with the low 3 bytes of header
// as its FileHeader3 {type, version}; FileClose puts it in place. -1 (and
// nothing replaced) when it cannot be made or the header not written.
OSAL_FILE ConfigFileCreate(const char* path, uint32_t header);
OSAL_FILE ConfigFileCreate(const NVX_String& path, uint32_t header);
// Opens an existing file and reads its header into hdr; -1 (closed) unless
// 3 bytes were read and the type byte is type.
OSAL_FILE ConfigFileOpen(const char* path, FileHeader3* hdr, uint32_t type);
OSAL_FILE ConfigFileOpen(const NVX_String& path, FileHeader3* hdr, uint32_t type);
bool ConfigHeaderCheck(OSAL_FILE file, FileHeader3* hdr, uint32_t type);
bool ConfigHeaderWrite(OSAL_FILE file, const FileHeader3* hdr);

// One block at the current position; false for an invalid handle or a
// short write.
bool WriteDataSUB(OSAL_FILE file, uint32_t index, uint32_t count, uint32_t width, const void* data, uint8_t tag,
                  uint16_t tag2 = 1);
// The end marker {255, 0, 0}.
bool WriteDataSUBEnd(OSAL_FILE file);

// Reads the head and the elements of the block whose tag the caller has
// read (id, for the error line). Element e of at most maxCount goes to
// dst + blockIndex x stride + e x maxWidth, at most maxWidth bytes of it.
// slots is how many strides dst holds: a block index of slots or more is
// refused (1) and nothing written. When index is given it receives the
// block index (and its incoming value above 50 is refused). Refused also
// for an invalid handle, maxCount above 50, maxWidth above 2000, or
// maxCount x maxWidth above stride. 3: short head. 5: short element (the
// position is then at the end of the block). 0: read, the position after
// every element of the block.
uint32_t ReadDataSUB(OSAL_FILE file, uint32_t id, uint32_t maxCount, uint32_t maxWidth, uint32_t stride, uint8_t* dst,
                     uint32_t* index, uint32_t slots);
