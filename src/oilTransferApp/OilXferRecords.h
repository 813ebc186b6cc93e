// The oil transfer app's byte layouts: the configuration block of
// "OilXfer.cfg" and the saved part of a tank's transfer record (the block
// of "Tank-%d.cfg"), addressed as register kinds: kind k, index i of a
// tank is register array 13 t + k, index i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kOilXferAppType = 37;
constexpr uint16_t kOilXferVersion = 2;
constexpr uint32_t kOilXferMaxTanks = 18;
constexpr uint32_t kOilXferSavedBytes = 1396;
constexpr uint32_t kOilXferV1Bytes = 784;
constexpr uint32_t kOilXferHistory = 20;
constexpr uint32_t kOilXferKinds = 13;

#pragma pack(push, 1)
struct OilXferConfig {
    char name[32];
    char text[32];
    uint8_t spare;
    uint8_t tankCount;  // 255.0, 1..18
};
#pragma pack(pop)
static_assert(sizeof(OilXferConfig) == 66);

// Where the indexes of a kind live in the saved part: the first run and
// the spare run after it.
struct OilXferKind {
    int type;
    uint32_t size;
    uint32_t firstCount;
    uint32_t firstOffset;
    uint32_t moreCount;
    uint32_t moreOffset;
};
constexpr OilXferKind kOilXferKinds_[6] = {
    {RegTypeUCHAR, 1, 36, 68, 30, 784},    {RegTypeFLOAT, 4, 50, 104, 40, 816},
    {RegTypeUINT, 2, 10, 304, 30, 976},    {RegTypeULONG, 4, 31, 324, 30, 1036},
    {RegTypeFLOAT, 4, 18, 448, 30, 1156},  {RegTypeREGISTER, 4, 21, 520, 30, 1276},
};
constexpr uint32_t kParamOffset = 604;   // kind 12: f32[4][7]
constexpr uint32_t kHeaderOffset = 716;  // array 245: u32[17], tank 0's record
constexpr uint32_t kLoadClearFrom = 732, kLoadClearTo = 784;  // header values 4..16

// Offset of kind (0..5) index i; -1 when out of range.
constexpr int OilXferOffset(uint32_t kind, uint32_t i)
{
    if (kind > 5)
        return -1;
    const OilXferKind& k = kOilXferKinds_[kind];
    if (i < k.firstCount)
        return static_cast<int>(k.firstOffset + k.size * i);
    if (i < k.firstCount + k.moreCount)
        return static_cast<int>(k.moreOffset + k.size * (i - k.firstCount));
    return -1;
}
static_assert(OilXferOffset(0, 1) == 69);
static_assert(OilXferOffset(0, 36) == 784);
static_assert(OilXferOffset(1, 24) == 200);
static_assert(OilXferOffset(1, 51) == 820);
static_assert(OilXferOffset(2, 10) == 976);
static_assert(OilXferOffset(3, 22) == 412);
static_assert(OilXferOffset(3, 31) == 1036);
static_assert(OilXferOffset(4, 16) == 512);
static_assert(OilXferOffset(5, 14) == 576);
static_assert(OilXferOffset(5, 50) == 1392);

// Field names: index within their kind.
namespace ox {
// kind 0 (bytes)
enum : uint8_t {
    bTankNumber = 1, bEnabled = 2, bDefaultInputs = 3, bState = 4, bActive = 5, bInitialised = 6, bStatusA = 7,
    bStatusB = 8, bParamSet = 9, bAux = 10, bRun = 11, bHourlyDrop = 12, bStoppedAlarm = 13, bContractHour = 14,
    bContractState = 15, bSettleElapsed = 16, bApiAtObs = 17, bDailyPending = 18, bLevelPending = 19,
    bAlarmPending = 20, bRecordDue = 21, bActiveBefore = 22, bTicketPending = 23, bBswValid = 24,
    bDensityFlag = 25, bDensitySet = 26, bClosedInHour = 27, bBswSet = 28, bJumpHold = 29, bNegative = 30,
};
// kind 1 (floats)
enum : uint8_t {
    fLevel1 = 0, fOpenLevel1 = 1, fPrevLevel1 = 2, fSettled1 = 3, fRise = 4, fChange = 5, fVolume1 = 6,
    fOpenVolume1 = 7, fLevel2 = 9, fOpenLevel2 = 10, fSettled2 = 11, fVolume2 = 12, fOpenVolume2 = 13, fFall = 16,
    fUpper = 17, fLower = 18, fTempSum = 20, fBswSum = 21, fApiSum = 22, fRoom = 23, fTemp = 24, fApi = 25,
    fBsw = 26, fCapacity = 27, fPercent = 28, fDropLimit = 29, fDay = 30, fPrevDay = 31, fRunPercent = 32,
    fHourLevel1 = 33, fObsTemp = 34, fHigh = 35, fHighHigh = 36, fReset = 37, fGaugeStatus = 38, fSupply = 39,
    fAvgRaw1 = 40, fMoved = 41, fJumpLimit = 42, fSuspect = 43, fOilDay = 44, fWaterDay = 45, fOilPrevDay = 46,
    fWaterPrevDay = 47, fOilProd = 48, fWaterProd = 49, fOilProdPrev = 51, fWaterProdPrev = 52, fTotalProd = 53,
    fTotalProdPrev = 54, fOilInventory = 55, fWaterInventory = 56,
};
// kind 2 (u16)
enum : uint8_t { wTempCount = 0, wBswCount = 1, wApiCount = 2, wStatus = 3, wError = 4, wLastError = 5, wTickets = 6 };
// kind 3 (u32)
enum : uint8_t {
    lLastMinute = 0, lHostValue = 1, lHdr2 = 2, lHdr5 = 3, lHdr10 = 4, lHdr9 = 5, lHdr8 = 6, lOpenTime = 7,
    lCloseTime = 8, lTicketCount = 9, lTransferType = 10, lRunMinutes = 11, lStoppedMinutes = 12, lStoppedLimit = 13,
    lPrevRunMinutes = 14, lHdr11 = 15, lRecordInterval = 16, lSinceRecord = 17, lHdr12 = 18, lHdr6 = 19, lHdr3 = 20,
    lHdr7 = 21, lSettleTime = 22, lReads = 23, lGoodReads = 24, lGaugeErrors = 25,
};
// kind 4 (ticket floats)
enum : uint8_t {
    tOpenTemp = 0, tCloseTemp = 1, tAvgTemp = 2, tApi60 = 3, tBsw = 4, tCtl = 5, tOpenLevel1 = 6, tCloseLevel1 = 7,
    tFall1 = 8, tNsv = 9, tGross = 10, tGsv = 11, tWater = 12, tOpenLevel2 = 13, tCloseLevel2 = 14, tFall2 = 15,
    tTotal = 16,
};
// kind 5 (inputs)
enum : uint8_t {
    rLevel1 = 0, rVolume1 = 1, rLevel2 = 2, rVolume2 = 3, rRoom = 4, rTemp = 5, rContractHour = 6, rBsw = 7,
    rDensity = 8, rDay = 9, rStatusA = 10, rStatusB = 11, rRun = 12, rAux = 13, rError = 14,
};
// Status word bits (2.3).
enum : uint16_t {
    kStTransfer = 0x01, kStCompleted = 0x02, kStInput = 0x04, kStStopped = 0x08, kStHigh = 0x10, kStHighHigh = 0x20,
    kStHourlyDrop = 0x40, kStJump = 0x80,
};
}  // namespace ox

// One tank's transfer record: the saved bytes with typed access by kind
// and index, and the run-time histories (entry 0 the newest).
struct TransferRecord {
    uint8_t saved[kOilXferSavedBytes] = {};
    float filtered2[kOilXferHistory] = {};  // kind 6
    float filtered1[kOilXferHistory] = {};  // kind 7
    float raw1[kOilXferHistory] = {};       // kind 8
    float rate[kOilXferHistory] = {};       // kind 9
    float avgRate[kOilXferHistory] = {};    // kind 10
    uint32_t times[kOilXferHistory] = {};   // kind 11
    bool changed = false;

    template <typename T>
    T Get(uint32_t offset) const
    {
        T v{};
        std::memcpy(&v, saved + offset, sizeof v);
        return v;
    }
    template <typename T>
    void Put(uint32_t offset, T v)
    {
        std::memcpy(saved + offset, &v, sizeof v);
    }
    uint8_t B(uint8_t i) const { return saved[OilXferOffset(0, i)]; }
    void SetB(uint8_t i, uint8_t v) { saved[OilXferOffset(0, i)] = v; }
    float F(uint8_t i) const { return Get<float>(OilXferOffset(1, i)); }
    void SetF(uint8_t i, float v) { Put(OilXferOffset(1, i), v); }
    uint16_t W(uint8_t i) const { return Get<uint16_t>(OilXferOffset(2, i)); }
    void SetW(uint8_t i, uint16_t v) { Put(OilXferOffset(2, i), v); }
    uint32_t L(uint8_t i) const { return Get<uint32_t>(OilXferOffset(3, i)); }
    void SetL(uint8_t i, uint32_t v) { Put(OilXferOffset(3, i), v); }
    float T(uint8_t i) const { return Get<float>(OilXferOffset(4, i)); }
    void SetT(uint8_t i, float v) { Put(OilXferOffset(4, i), v); }
    Register R(uint8_t i) const { return Get<Register>(OilXferOffset(5, i)); }
    void SetR(uint8_t i, Register v) { Put(OilXferOffset(5, i), v); }
    float P(uint32_t set, uint32_t f) const { return Get<float>(kParamOffset + 4 * (7 * set + f)); }
    void SetP(uint32_t set, uint32_t f, float v) { Put(kParamOffset + 4 * (7 * set + f), v); }
    uint32_t Header(uint32_t i) const { return Get<uint32_t>(kHeaderOffset + 4 * i); }
    void SetStatus(uint16_t bits, bool on)
    {
        SetW(ox::wStatus, static_cast<uint16_t>(on ? W(ox::wStatus) | bits : W(ox::wStatus) & ~bits));
    }
};

// A new tank's record: "OIL", the default parameter sets and fields.
void OilXferDefaults(TransferRecord& r);
// Clears the fields that do not survive a load or a resize.
void OilXferClearLoadFields(TransferRecord& r);
