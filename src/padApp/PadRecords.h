// Layouts of the pad control app: the configuration block of "padctl.cfg",
// the well record of "padWell.cfg", the group record of "padGrp.cfg" and
// the log record of "padctl.log". All little-endian and packed; register
// addresses are the 4-byte Register {app, array, index}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kPadAppType = 62;
constexpr uint16_t kPadVersion = 3;

// Block tags of the three table files.
constexpr uint8_t kPadWellTag = 128;
constexpr uint8_t kPadGroupTag = 129;
constexpr uint8_t kPadLogTag = 130;

// Defaults of the counts.
constexpr uint8_t kPadDefaultWells = 15;
constexpr uint8_t kPadDefaultGroups = 1;
constexpr uint8_t kPadDefaultLog = 20;
constexpr uint32_t kPadDefaultInterval = 600;

// Well states (field 18).
constexpr uint8_t kPadWellDisabled = 0;
constexpr uint8_t kPadWellWaiting = 1;
constexpr uint8_t kPadWellOpen = 2;
constexpr uint8_t kPadWellClosed = 3;

// Group states (field 21).
constexpr uint8_t kPadGroupStopped = 0;
constexpr uint8_t kPadGroupHeld = 1;
constexpr uint8_t kPadGroupRunning = 2;

// Log codes.
constexpr uint8_t kPadLogReleased = 1;
constexpr uint8_t kPadLogHeld = 3;
constexpr uint8_t kPadLogStopped = 4;
constexpr uint8_t kPadLogStarted = 5;

// Registers of a linked plunger app (array 1).
constexpr uint16_t kPlungerOpenInput = 25;
constexpr uint16_t kPlungerWaitingInput = 17;
constexpr uint16_t kPlungerReleaseRegister = 134;
constexpr uint16_t kPlungerCloseCommand = 138;

// 64 characters and a terminator. It is also the size of an array 0 register and of the buffers in
// GetField and SetField, so no field in the register table may be larger.
constexpr uint32_t kPadNameSize = 65;

#pragma pack(push, 1)
// Two 32-byte texts and the reserved byte put enable at offset 65. The four settings after it fill
// the block to 69 bytes.
struct PadConfig {
    char name[32];
    char text[32];
    uint8_t reserved;
    uint8_t enable;       // 1.0
    uint8_t wellCount;    // 1.1
    uint8_t groupCount;   // 1.2
    uint8_t logCount;     // 1.3
};

// The 65-byte name leaves the addresses at odd offsets such as 73, so the layout depends on the
// packing. Members follow the file order and not the field numbers: linkedGroup, 1:17, comes
// before open, 1:13.
struct PadWell {
    char name[kPadNameSize];  // 0:1
    uint8_t enabled;          // 1:10
    // With 0 the well has no group, and register 0:3 gives no name.
    uint8_t group;            // 1:11, 1-based
    uint8_t plungerApp;       // 1:12
    uint8_t linkedGroup;      // 1:17
    uint8_t open;             // 1:13
    uint8_t waiting;          // 1:14
    uint8_t releaseClear;     // 1:15, cleared at a release
    uint8_t marker;           // 1:16
    Register openInput;       // 2:0
    Register waitingInput;    // 2:1
    // Bytes 81 to 84, which hold closeCommand at 85. The numbers in these names are offsets.
    uint8_t reserved81[4];
    Register closeCommand;    // 2:3
    uint8_t reserved89[3];
    uint32_t releaseTime;     // 4:3
    // The register table marks this field read-only.
    uint8_t state;            // 1:18
    Register releaseRegister; // 2:4
    uint8_t reserved101[3];
};

// Members without a register number, such as di, pending and ai1Compared, take up room in the
// record but can't be reached through the register table.
struct PadGroup {
    char name[kPadNameSize];  // 0:2
    uint8_t setting;          // 1:20, stored only
    uint8_t state;            // 1:21
    uint8_t rotation;         // 1:22
    uint8_t obeyHeld;         // 1:23
    uint8_t ai1Compare;       // 1:24
    uint8_t ai2Compare;       // 1:25
    uint8_t startType;        // 1:26
    uint8_t di;
    uint8_t diPrevious;
    uint8_t released;         // 1:27
    uint8_t held;             // 1:28
    // Stands between held and maxOpen in spite of its number 35; moving it would shift maxOpen off
    // offset 77 only if its byte went with it, so the order has to be kept by hand.
    uint8_t limitReached;     // 1:35
    uint8_t maxOpen;          // 1:29
    uint8_t openCount;        // 1:30
    uint8_t lastReleased;     // 1:31
    uint8_t pending;
    uint8_t reserved81[3];
    uint32_t timer;           // 4:1
    uint32_t interval;        // 4:2
    Register ai1;             // 2:10
    Register ai2;             // 2:11
    Register diInput;         // 2:12
    float ai1Value;           // 3:0
    float ai1SetPoint;        // 3:1
    float ai2Value;           // 3:2
    float ai2SetPoint;        // 3:3
    float ai1Compared;
    float ai2Compared;
};

// Clearing the log writes zeros here. None of the log codes is 0, so a blank entry can be told
// from a real one.
struct PadLogEntry {
    uint8_t code;    // 1:40
    uint8_t first;   // 1:41
    uint8_t second;  // 1:42
    // Keeps time at offset 4 and the record at 8 bytes.
    uint8_t reserved;
    uint32_t time;   // 4:0
};
#pragma pack(pop)

// These checks pin the file layout. The register table uses offsetof and would follow a moved
// member, but files already stored would then be read into the wrong fields.
static_assert(sizeof(PadConfig) == 69);
static_assert(offsetof(PadConfig, enable) == 65);
static_assert(sizeof(PadWell) == 104);
static_assert(offsetof(PadWell, enabled) == 65);
static_assert(offsetof(PadWell, openInput) == 73);
static_assert(offsetof(PadWell, waitingInput) == 77);
static_assert(offsetof(PadWell, closeCommand) == 85);
static_assert(offsetof(PadWell, releaseTime) == 92);
static_assert(offsetof(PadWell, state) == 96);
static_assert(offsetof(PadWell, releaseRegister) == 97);
static_assert(sizeof(PadGroup) == 128);
static_assert(offsetof(PadGroup, released) == 74);
static_assert(offsetof(PadGroup, maxOpen) == 77);
static_assert(offsetof(PadGroup, timer) == 84);
static_assert(offsetof(PadGroup, ai1) == 92);
static_assert(offsetof(PadGroup, ai1Value) == 104);
static_assert(offsetof(PadGroup, ai1Compared) == 120);
static_assert(sizeof(PadLogEntry) == 8);
static_assert(offsetof(PadLogEntry, time) == 4);

// File sizes: FileHeader3 + block, FileHeader7 + block header + records.
constexpr uint32_t kPadCfgFileSize = 3 + sizeof(PadConfig);
// The 14 bytes cover both headers. With 15 wells of 104 bytes the file has 14 + 1560 = 1574.
constexpr uint32_t PadTableFileSize(uint32_t count, uint32_t recordSize) { return 14 + count * recordSize; }
static_assert(kPadCfgFileSize == 72);
// 15, 1 and 20 are the default counts, written here as literals.
static_assert(PadTableFileSize(15, sizeof(PadWell)) == 1574);
static_assert(PadTableFileSize(1, sizeof(PadGroup)) == 142);
static_assert(PadTableFileSize(20, sizeof(PadLogEntry)) == 174);
