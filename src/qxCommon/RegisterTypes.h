// Register addresses, register type codes and their names, the analog-input
// value, and the access description every register read and write carries.
//
// A register is named {app, array, index}; its value is a run of raw
// little-endian bytes of one register type. Nothing here needs the app
// table; the dispatch to the apps is qxBaseApp/qxRegister.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include "qxCommon/ByteHelpers.h"

static_assert(std::endian::native == std::endian::little, "register values are little-endian bytes");

#pragma pack(push, 1)
// The register address, compared and copied as a whole. All zero = null.
struct Register {
    uint8_t app;     // slot of the app table
    uint8_t array;
    uint16_t index;
};
// Analog-input value (register type AISTRUCT).
struct AIStruct {
    float value;
    uint8_t flag;    // a plain number converted to it gets 1
    uint8_t second;  // 0 for a converted number
};
#pragma pack(pop)
static_assert(sizeof(Register) == 4);
static_assert(sizeof(AIStruct) == 6);

inline constexpr Register kNullRegister{0, 0, 0};

// A null pointer or the all-zero address.
bool IsRegisterNull(const Register* reg);
inline bool IsRegisterNull(const Register& reg) { return reg.app == 0 && reg.array == 0 && reg.index == 0; }
bool RegisterEquals(const Register* a, const Register* b);
inline bool operator==(const Register& a, const Register& b)
{
    return a.app == b.app && a.array == b.array && a.index == b.index;
}

// "app.array.index": each part a decimal number (leading blanks and one sign
// allowed, as a C "%lu" reads it), both separators '.', app and array at
// most 255, index at most 65535. Text after the index is ignored. Returns
// 1 and stores the address; 0 leaves out unchanged (also for null
// arguments).
int ParseRegister(const char* text, Register* out);
// The text form "app.array.index" into out (at most size bytes, always
// terminated); returns its length.
int FormatRegister(const Register* reg, char* out, uint32_t size);

// Register value type codes (signed; an app's RegisterType answers one for
// all registers of an array).
enum RegType : int {
    RegTypeBOOL = 0,
    RegTypeSCHAR = 1,
    RegTypeUCHAR = 2,
    RegTypeSINT = 3,
    RegTypeUINT = 4,
    RegTypeSLONG = 5,
    RegTypeULONG = 6,
    RegTypeFLOAT = 7,
    RegTypeSTRING = 8,    // NUL-terminated, at most 64 characters in a 65-byte area
    RegTypeSTRUCT = 9,    // app-defined bytes
    RegTypeREGISTER = 10, // a Register naming another register
    RegTypeAI = 11,
    RegTypeAO = 12,
    RegTypePI = 13,
    RegTypeDI = 14,
    RegTypeDO = 15,
    RegTypeAISTRUCT = 16,
    RegTypeSINT64 = 17,
    RegTypeUINT64 = 18,
    RegTypeDOUBLE = 19,
    RegTypeBit16 = 20,
    RegTypeBit32 = 21,
    RegTypeBit64 = 22,
    // Calibration event. Its register form carries the addresses of two
    // calibration records and never leaves the process (qxCommon/CalRecord.h).
    RegTypeTUBECALSTRUC = 40,
    RegTypeTIME = 252,          // u32 seconds since 1970
    RegTypeLONGTIME = 253,      // 64-bit time
    RegTypeBinarySTRUCT = 254,  // app-defined bytes
    // An address of an object of the process (native pointer width). Only
    // in-process calls read or write it (GetRegPointer / SetRegPointer).
    RegTypePointer = 255,
    RegTypeInvalid = -1,  // no such register, or unreadable
    RegTypeNull = -2,
};

// Widest register value on the generic paths, and the standard value
// buffer: every register of at most this size fits a RegValueBuf.
inline constexpr uint32_t kRegValueMax = 65;
using RegValueBuf = uint8_t[kRegValueMax];
// Longest text of a STRING register (the area holds the terminator too).
inline constexpr uint32_t kRegTextMax = 64;

// Bytes of one value of a type with a fixed width (STRING: its 65-byte
// area, Pointer: the native pointer width); 0 for the app-defined types,
// TUBECALSTRUC and codes without a layout.
uint32_t RegTypeWidth(int type);

// Type-name tables: {name, code} rows ending in a row with an empty name,
// searched from the first row by exact, case-sensitive comparison.
struct RegTypeNameRow {
    const char* name;
    int code;
};
// "RegTypeBOOL" ... "RegTypeNull" (41 rows and the end row).
extern const RegTypeNameRow RegTypeNames[42];
// "BOOL", "BYTE", "INT16", "SYSARR5" ... "Null" (56 rows and the end row).
extern const RegTypeNameRow RegTypeKeywords[57];

// Code of the first row whose name is name; -1 when none (or a null name).
int LookupRegType(const RegTypeNameRow* table, const char* name);
inline int RegTypeFromName(const char* name) { return LookupRegType(RegTypeNames, name); }
inline int RegTypeFromKeyword(const char* keyword) { return LookupRegType(RegTypeKeywords, keyword); }
// Name of the first row of a table with that code; null when none.
const char* RegTypeName(int code, const RegTypeNameRow* table = RegTypeNames);

// Where a register read or write comes from. Host protocols pass Host for
// every access a peer asked for; values that carry addresses of objects of
// the process (Pointer, the register form of a calibration event, request
// structures an app defines) are then refused.
enum class RegOrigin : uint8_t {
    Internal = 0,  // code of this process
    Host = 1,      // a host, peer, file or any other outside source
};

// What a register operation is handed beside the buffer.
// Read: size is the capacity of the buffer; the app stores at most that
//   many bytes and answers 0 for a value that does not fit.
// Write: size is the number of bytes given. Through the dispatch the data
//   is readable for at least max(size, kRegValueMax) bytes (shorter values
//   are zero-padded), so an app reads its standard-width values as they
//   are and checks size only for wider ones.
struct RegAccess {
    uint32_t size;
    RegOrigin origin;
    constexpr RegAccess(uint32_t sizeBytes, RegOrigin from = RegOrigin::Internal) : size(sizeBytes), origin(from) {}
    bool FromHost() const { return origin == RegOrigin::Host; }
};

// Copies n bytes of a value into a read buffer of access.size bytes;
// returns n, or 0 (nothing stored) when it does not fit or out is null.
int RegPut(void* out, const RegAccess& access, const void* value, uint32_t n);
template <typename T>
int RegPutValue(void* out, const RegAccess& access, const T& value)
{
    return RegPut(out, access, &value, sizeof value);
}

// The value of type T stored at p, whose bytes need not be aligned (the
// data of a register write, a driver's answer, a packed block).
template <typename T>
T ValueAt(const void* p)
{
    return LoadLe<T>(p);
}
