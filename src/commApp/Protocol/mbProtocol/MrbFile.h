// Modbus request blocks: the ".MRB" files the Modbus host and client poll
// from (written by the instrument apps and by hand), the 24-byte request
// an app hands over, and the reference areas of such requests. The format
// is in docs/modbus.md.
//
// File: MrbHeader (20 bytes), then the reference area: one 4-byte register
// address per value ({u8 app, u8 array, u16 index}), (file size - 20) / 4
// of them.
//
// Requests that apps make (the inherited block, and those a pointer
// register yields for function 255) carry no address of the process: their
// reference area lives in a process-wide table of areas and the request
// names it by a handle, so a request made up elsewhere names nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)
struct MrbHeader {
    uint8_t kind;            // kMrbKind
    uint8_t byte1;           // below 7, not otherwise read
    uint8_t version;         // kMrbVersion
    uint8_t trigger;         // MrbTrigger
    uint8_t triggerData[4];  // interval s (u32), or a register address (triggers 1, 2; function 255: the pointer register)
    Register status;         // byte register of the request's status; all zero = none
    uint8_t flags;           // kMrbRaw, kMrbChain
    uint8_t slave;           // 0 = broadcast
    uint8_t function;        // 1-6, 8, 15, 16, 17; 255 = from the pointer register
    uint16_t start;          // files: start register minus one
    uint16_t count;          // number of values
    uint8_t dataType;        // MrbDataType
};
// What an app hands over: the request and the handle of its reference area.
struct MbhBlockSpec {
    MrbHeader request;
    uint32_t area;  // MbhAreaCreate handle; 0 = none
};
#pragma pack(pop)
static_assert(sizeof(MrbHeader) == 20);
static_assert(sizeof(MbhBlockSpec) == 24);

constexpr uint8_t kMrbKind = 3;
constexpr uint8_t kMrbVersion = 1;
constexpr uint8_t kMrbByte1Limit = 7;
constexpr uint8_t kMrbRaw = 1;    // values go to / come from the reference area itself
constexpr uint8_t kMrbChain = 2;  // read the pointer register again for the next request

enum MrbTrigger : uint8_t {
    MrbInterval = 0,          // every interval seconds (triggerData)
    MrbIntervalRegister = 1,  // interval read from the register in triggerData
    MrbTriggerRegister = 2,   // when the register in triggerData is non-zero (then reset to 0)
    MrbEveryCycle = 3,
};

enum MrbDataType : uint8_t {
    MrbU16 = 0,
    MrbU32 = 1,
    MrbFloat = 2,
    MrbBit = 3,
    MrbRawBytes = 4,
    MrbDouble = 7,
};

uint32_t MrbGetInterval(const MrbHeader& h);
Register MrbGetTriggerRegister(const MrbHeader& h);
void MrbSetInterval(MrbHeader* h, uint32_t seconds);
void MrbSetTriggerRegister(MrbHeader* h, const Register& r);
// The request an instrument app hands its own Modbus host: every cycle, the
// descriptions the Pointer register at pointer names.
MbhBlockSpec MbhPointerSpec(const Register& pointer);
// The block file an instrument app leaves in a port owner's folder: the
// owner's host runs it while the Pointer register at pointer is non-zero.
MrbHeader MrbPointerHeader(const Register& pointer);

// A block file's bytes: the header and the reference area (size - 20
// bytes). False when they are fewer than the header.
bool ParseMrbBytes(const uint8_t* data, uint32_t size, MrbHeader* header, std::vector<uint8_t>* area);
// Reads a block file (read only): the header and the reference area (size
// - 20 bytes). False when it cannot be opened, is shorter than the header
// or has an area of more than 65535 bytes.
bool ReadMrbFile(const char* path, MrbHeader* header, std::vector<uint8_t>* area);
// Writes a block file whole (a replacing write): the header (its start as
// given, i.e. the start register minus one) and the references.
bool WriteMrbFile(const char* path, const MrbHeader& header, const Register* refs, uint32_t refCount);

// ---- Reference areas of requests made by apps ---------------------------------------

// A copy of size bytes becomes an area; its handle (never 0), 0 when size
// is 0 or no memory.
uint32_t MbhAreaCreate(const void* bytes, uint32_t size);
// A copy of the area; false for a handle that names none.
bool MbhAreaRead(uint32_t handle, std::vector<uint8_t>* out);
// Replaces the area's bytes (its size stays: longer input is cut, shorter
// leaves the rest); false for a handle that names none.
bool MbhAreaWrite(uint32_t handle, const std::vector<uint8_t>& bytes);
void MbhAreaRelease(uint32_t handle);
