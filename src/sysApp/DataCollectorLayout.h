// Byte layouts of the data collector: the messages exchanged with the
// payload generator and the persisted images. Everything is little-endian
// at explicit offsets (never a C++ struct laid over bytes), so the same
// code serves the 32-bit board and the workstation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dc {

// ---- Little-endian access ---------------------------------------------------------------------

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// A NUL-terminated text of a fixed field (at most width - 1 characters kept).
inline void PutText(uint8_t* field, size_t width, const char* text)
{
    std::memset(field, 0, width);
    if (text != nullptr)
        std::strncpy(reinterpret_cast<char*>(field), text, width - 1);
}

// ---- Message header and codes -----------------------------------------------------------------

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kDomain = 23;
constexpr size_t kHdrVersion = 0, kHdrDomain = 1, kHdrLength = 4;

constexpr uint32_t kBirthRequest = 1009;
constexpr uint32_t kDataRequest = 1010;
constexpr uint32_t kEfmRecords = 1012;
constexpr uint32_t kConfigUpdate = 1017;
constexpr uint32_t kForcedBirth = 1018;
constexpr uint32_t kBirthAnswer = 2010;
constexpr uint32_t kDataAnswer = 2011;
constexpr uint32_t kKindData = 15;
constexpr uint32_t kKindAck = 16;
constexpr uint32_t kConfigAck = 21;

inline void PutHeader(uint8_t* msg, uint32_t payload)
{
    std::memset(msg, 0, kHeaderSize);
    msg[kHdrVersion] = kVersion;
    msg[kHdrDomain] = kDomain;
    Put32(msg + kHdrLength, payload);
}

// ---- qxRegs: one register entry (88 bytes) ----------------------------------------------------

constexpr size_t kRegSize = 88;
constexpr size_t kRegAttrA = 0, kRegType = 1, kRegTrigger = 2, kRegMember = 3, kRegClass = 4, kRegAttrB = 8,
                 kRegNumber = 12, kRegApp = 16, kRegArray = 17, kRegIndex = 18, kRegValue = 20, kRegChanged = 85;
constexpr size_t kRegValueSize = 65;
static_assert(kRegChanged + 1 + 2 == kRegSize);

// ---- qxDcData: the register buffer of one app (220,012 bytes) ---------------------------------

constexpr uint32_t kMaxAppRegs = 2500;
constexpr size_t kDcCount = 0, kDcAppType = 4, kDcEntries = 8;
constexpr size_t kDcComplete = kDcEntries + kMaxAppRegs * kRegSize;
constexpr size_t kDcSlot = kDcComplete + 1;
constexpr size_t kDcDataSize = kDcSlot + 1 + 2;
static_assert(kDcComplete == 220008 && kDcDataSize == 220012);

// ---- dcSysAppData: the System-app register list (8,812 bytes) ---------------------------------

constexpr uint32_t kMaxSysRegs = 100;
constexpr size_t kSysCount = 0, kSysEntries = 8;
constexpr size_t kSysComplete = kSysEntries + kMaxSysRegs * kRegSize;
constexpr size_t kSysDataSize = kSysComplete + 4;
static_assert(kSysDataSize == 8812);

// ---- qxAppTableForPG: app-table changes (436 bytes) -------------------------------------------

constexpr uint32_t kChangesPerBlock = 2;
constexpr size_t kPgEntrySize = 216;
constexpr size_t kPgObjUuid = 0, kPgDefUuid = 37, kPgName = 74, kPgText = 139, kPgPresent = 204, kPgSlot = 205,
                 kPgAppType = 208, kPgKind = 212;
constexpr size_t kPgCount = 0, kPgEntries = 4;
constexpr size_t kPgBlockSize = kPgEntries + kChangesPerBlock * kPgEntrySize;
static_assert(kPgKind + 4 == kPgEntrySize && kPgBlockSize == 436);

constexpr uint32_t kChangeNone = 0, kChangeAdded = 1, kChangeDeleted = 2, kChangeEdited = 3;

// ---- mqttSendBufferIndivisualApp: the request on the data port (809,860 bytes) ----------------

constexpr size_t kReqCode = 0, kReqData = 4, kReqBirthAsData = 5, kReqUnused = 8, kReqMonitor = 12,
                 kReqDefaultPresent = 14, kReqDefault = 16;
// The default configuration part.
constexpr size_t kDefEntries = 0, kDefCount = kMaxAppRegs * kRegSize, kDefAppType = kDefCount + 4,
                 kDefParts = kDefCount + 8, kDefPart = kDefCount + 12, kDefSize = kDefCount + 16;
static_assert(kDefSize == 220016);
constexpr size_t kReqRefPresent = kReqDefault + kDefSize;
constexpr size_t kReqRef = kReqRefPresent + 4;
constexpr uint32_t kMaxRefGroups = 4;
constexpr uint32_t kMaxRefTemplates = 1672;
constexpr size_t kRefGroupSize = 16 + kMaxRefTemplates * kRegSize;
constexpr size_t kRefBlockSize = 8 + kMaxRefGroups * kRefGroupSize;
static_assert(kRefGroupSize == 147152 && kRefBlockSize == 588616);
constexpr size_t kReqSysSelect = kReqRef + kRefBlockSize;
constexpr size_t kSysSelectRecord = 12;
constexpr size_t kSysSelectSize = 4 + kMaxSysRegs * kSysSelectRecord;
constexpr size_t kReqQuota = kReqSysSelect + kSysSelectSize;
constexpr size_t kRequestSize = kReqQuota + 4;
static_assert(kReqRefPresent == 220032 && kReqSysSelect == 808652 && kReqQuota == 809856 && kRequestSize == 809860);

// ---- mqttDataCollection: the reply on the data port (449,332 bytes) ---------------------------

constexpr size_t kRepCode = 0, kRepTime = 4, kRepKind = 8, kRepDeviceUuid = 12, kRepContents = 50, kRepMore = 52,
                 kRepChanges = 56, kRepBufferCount = kRepChanges + kPgBlockSize, kRepBuffer0 = kRepBufferCount + 4,
                 kRepBuffer1 = kRepBuffer0 + kDcDataSize, kRepSysData = kRepBuffer1 + kDcDataSize,
                 kReplySize = kRepSysData + kSysDataSize;
static_assert(kRepBufferCount == 492 && kRepBuffer1 == 220508 && kRepSysData == 440520 && kReplySize == 449332);
constexpr uint16_t kContentsChanges = 1, kContentsSystem = 2, kContentsBuffers = 4;
constexpr size_t kUuidSize = 37;

// ---- mqttDataConfig: the configuration update (222,832 bytes) ---------------------------------

constexpr size_t kCfgCode = 0, kCfgFlags = 4, kCfgWriteCount = 8, kCfgWrites = 20,
                 kCfgTypeTable = kCfgWrites + kMaxAppRegs * kRegSize, kCfgSlotEnables = kCfgTypeTable + 56,
                 kCfgMaskSlot = kCfgSlotEnables + 255, kCfgMask = kCfgMaskSlot + 1,
                 kConfigSize = kCfgMask + kMaxAppRegs;
static_assert(kCfgTypeTable == 220020 && kCfgMaskSlot == 220331 && kConfigSize == 222832);

// ---- ZmqMqttResp (8 bytes) --------------------------------------------------------------------

constexpr size_t kAckSize = 8;

// ---- Persisted images -------------------------------------------------------------------------

constexpr uint32_t kSlots = 255;
constexpr uint8_t kNoSlot = 255;
constexpr uint32_t kAlarmBlocks = 50;
constexpr uint32_t kAlarmUuids = 1000;

// deviceConfig.dat: u8 written; device UUID[37].
constexpr size_t kDevWritten = 0, kDevUuid = 1, kDeviceConfigSize = 38;

// qxAppTable: 255 records of 176 bytes.
constexpr size_t kAppObjUuid = 0, kAppName = 37, kAppText = 102, kAppType = 168, kAppPresent = 172,
                 kAppAlarmIndex = 174, kAppRecordSize = 176;
constexpr size_t kAppTableSize = kSlots * kAppRecordSize;
static_assert(kAppTableSize == 44880);
constexpr size_t kNameSize = 65;
constexpr uint16_t kNoAlarmIndex = 0xFFFF;

// qxDefUUIDs: 255 definition UUIDs, then 50 alarm blocks {u8 slot; 1000 UUIDs}.
constexpr size_t kDefUuidAlarms = kSlots * kUuidSize;
constexpr size_t kAlarmUuidBlock = 1 + kAlarmUuids * kUuidSize;
constexpr size_t kDefUuidsSize = kDefUuidAlarms + kAlarmBlocks * kAlarmUuidBlock;
static_assert(kDefUuidAlarms == 9435 && kAlarmUuidBlock == 37001 && kDefUuidsSize == 1859485);

// detailedRegConfig.dat.
constexpr uint32_t kEnableTypes = 7;
constexpr size_t kRegCfgTypes = 0, kRegCfgSlots = 56, kRegCfgMasks = 311;
constexpr size_t kRegConfigSize = kRegCfgMasks + kSlots * kMaxAppRegs + 1;
static_assert(kRegConfigSize == 637812);

// Alarm definition records kept per alarm app.
constexpr size_t kAlarmDefRecordSize = 136;

// Collected app types, in the order of the reconcile.
constexpr uint8_t kCollectedTypes[] = {4, 5, 56, 107, 59, 68, 8, 10};
constexpr uint8_t kAlarmSystemType = 8;
constexpr uint8_t kHoldingType = 10;
// Defaults of the app-type enable table.
constexpr uint8_t kEnableTypeDefaults[kEnableTypes] = {4, 5, 56, 107, 59, 68, 8};

// ---- Default configuration records (20 bytes, the compact form of a qxRegs) -------------------

constexpr size_t kDefRecAttrB = 0, kDefRecNumber = 4, kDefRecArray = 8, kDefRecIndex = 10, kDefRecAttrA = 12,
                 kDefRecType = 13, kDefRecClass = 14, kDefRecTrigger = 15, kDefRecMember = 16, kDefRecSize = 20;

// Reference block: u32 groups; u32 app type; groups of {u32 type, u32 array, u32 index, u32 templates, qxRegs...}.
constexpr size_t kRefGroups = 0, kRefAppType = 4, kRefGroup0 = 8;
constexpr size_t kRefGrpType = 0, kRefGrpArray = 4, kRefGrpIndex = 8, kRefGrpTemplates = 12, kRefGrpEntries = 16;

// Classes the device gives to generated entries.
constexpr uint32_t kClassCount = 96, kClassStruct = 112, kClassHolding = 128;

// System-app selection record (12 bytes).
constexpr size_t kSelArray = 1, kSelIndex = 2, kSelNumber = 4, kSelType = 8;

// ---- zmqEfmBfr: the record message to the peer (277,280 bytes) --------------------------------

constexpr size_t kEfmCode = 0, kEfmMore = 4, kEfmContents = 6;
constexpr uint32_t kTrendNames = 50;
constexpr size_t kEfmTrends = 8, kEfmTrendBlockSize = 1 + kTrendNames * kNameSize;
constexpr size_t kEfmChanges = 3260;
static_assert(kEfmTrends + kEfmTrendBlockSize + 1 == kEfmChanges);
constexpr uint32_t kMaxAlarmRecords = 1000;
constexpr size_t kAlarmEntrySize = 136;
// Alarm log entries: u32 number; 4 pad; 1000 entries.
constexpr size_t kEfmAlarmLog = kEfmChanges + kPgBlockSize, kEfmLogEntries = 8;
// Alarm definitions: u16 number; u8 input slot; 5 pad; 1000 definitions;
// u32 local time; 4 pad (the block is 136,016 bytes, its fields 136,012).
constexpr size_t kEfmAlarmDefs = kEfmAlarmLog + 8 + kMaxAlarmRecords * kAlarmEntrySize;
constexpr size_t kDefsCount = 0, kDefsSlot = 2, kDefsEntries = 8, kDefsTime = 8 + kMaxAlarmRecords * kAlarmEntrySize;
constexpr size_t kEfmAlarmDefsSize = kDefsTime + 4 + 4;
static_assert(kEfmAlarmLog == 3696 && kEfmAlarmDefs == 139704 && kEfmAlarmDefsSize == 136016);
// Meter-run events: u8 slot; 3 pad; u32 app type; u32 number; 10 events of 16 bytes.
constexpr uint32_t kMaxEvents = 10;
constexpr size_t kEfmEvents = kEfmAlarmDefs + kEfmAlarmDefsSize, kEvSlot = 0, kEvType = 4, kEvCount = 8,
                 kEvEntries = 12, kEvSize = 16;
// Daily and log-period records: u32 app type; u8 slot; 1 pad; u16 sequence; 116 bytes.
constexpr size_t kEfmDaily = kEfmEvents + 12 + kMaxEvents * kEvSize, kEfmLogPeriod = kEfmDaily + 124;
constexpr size_t kRecType = 0, kRecSlot = 4, kRecSeq = 6, kRecData = 8, kRecBlockSize = 124;
// Plunger cycle: u32 local time; 68-byte record; u8 slot; 3 pad.
constexpr size_t kEfmPlunger = kEfmLogPeriod + kRecBlockSize, kPlTime = 0, kPlRecord = 4, kPlSlot = 72;
// Gas-lift and plunger events: u8 slot; 3 pad; u32 counter; u32 number; 10 events.
constexpr size_t kEfmGasLift = kEfmPlunger + 76, kEfmPlungerEvents = kEfmGasLift + 12 + kMaxEvents * 28;
constexpr size_t kCtSlot = 0, kCtCounter = 4, kCtCount = 8, kCtEntries = 12;
constexpr size_t kGasLiftEventSize = 28, kPlungerEventSize = 8;
// Shutdown events: u32 counter; u32 number; 10 events of 67 bytes; u8 slot; 1 pad.
constexpr size_t kEfmShutdown = kEfmPlungerEvents + 12 + kMaxEvents * kPlungerEventSize;
constexpr size_t kSdCounter = 0, kSdCount = 4, kSdEntries = 8, kSdEventSize = 67,
                 kSdSlot = 8 + kMaxEvents * kSdEventSize;
constexpr size_t kEfmSize = kEfmShutdown + kSdSlot + 2;
static_assert(kEfmEvents == 275720 && kEfmDaily == 275892 && kEfmLogPeriod == 276016 && kEfmPlunger == 276140 &&
              kEfmGasLift == 276216 && kEfmPlungerEvents == 276508 && kEfmShutdown == 276600 && kEfmSize == 277280);
// Contents bits of the record message.
constexpr uint16_t kEfmBitChanges = 1 << 0, kEfmBitAlarmDefs = 1 << 1, kEfmBitTrends = 1 << 2,
                   kEfmBitAlarmLog = 1 << 3, kEfmBitEvents = 1 << 4, kEfmBitDaily = 1 << 5,
                   kEfmBitLogPeriod = 1 << 6, kEfmBitPlunger = 1 << 7, kEfmBitGasLift = 1 << 8,
                   kEfmBitPlungerEvents = 1 << 9, kEfmBitShutdown = 1 << 10;

// Alarm definition record (136 bytes).
constexpr size_t kAdUuid = 0, kAd123 = 37, kAd107 = 38, kAdKind = 39, kAdThresholdRef = 40, kAdInputRef = 44,
                 kAdThreshold = 48, kAd117 = 56, kAdText = 60, kAd141 = 125, kAd116 = 127, kAd118 = 128;
// Alarm log entry (136 bytes).
constexpr size_t kAlUuid = 0, kAl150 = 37, kAl149 = 38, kAl132 = 39, kAlName = 40, kAlValue = 112, kAlInputRef = 120,
                 kAl148 = 124, kAlSeq = 128, kAlValid = 132;

// App types that keep events, daily and log-period records.
constexpr uint8_t kMeterRunTypes[] = {4, 5, 6, 20, 21, 22, 23, 24, 27, 28, 30, 31, 33, 34, 35, 53, 55, 69, 70, 72, 106, 107};
constexpr uint8_t kTrendSystemType = 7, kPlungerType = 56, kShutdownType = 59, kGasLiftType = 68, kLiquidType = 107;

}  // namespace dc
