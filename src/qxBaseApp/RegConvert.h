// Typed register access: reads convert the register's raw value to the
// asked type, writes convert the given value to the register's type before
// the raw write, with saturation where a value does not fit. A register of
// type REGISTER is followed to the register it names, at most
// kMaxRegisterChain times (a longer chain or a loop reads as unreadable and
// writes nothing). Text forms of register values are here too.
//
// Only value types convert (codes 0-22 except STRUCT and REGISTER itself);
// others are refused with "register %d.%d.%d type %d NOT IN SWITCH" and
// never read or written, so these calls never reach a Pointer or calibration
// event register and hosts' protocols may use them for any address.
//
// Unreadable (null address, missing app, failed read, value wider than 65
// bytes): the value is 0, 0.0, empty text or an all-zero AIStruct.
#pragma once

#include <cstdint>

#include "qxBaseApp/qxRegister.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/RegisterTypes.h"

// ---- Reads, with the caller's 65-byte scratch area ---------------------------------

// 1, or 0 when unreadable or refused (out 0).
int ConvRegU8(uint8_t* out, const Register* reg, RegValueBuf& scratch);
int16_t GetRegI16Buf(const Register* reg, RegValueBuf& scratch);
uint16_t GetRegU16Buf(const Register* reg, RegValueBuf& scratch);
int32_t GetRegI32Buf(const Register* reg, RegValueBuf& scratch);
// 4, or -1 when unreadable or refused (out 0).
int ConvRegU32(uint32_t* out, const Register* reg, RegValueBuf& scratch);
int ConvRegFloat(float* out, const Register* reg, RegValueBuf& scratch);
int64_t GetRegI64Buf(const Register* reg, RegValueBuf& scratch);
uint64_t GetRegU64Buf(const Register* reg, RegValueBuf& scratch);
// 8, or 0 when unreadable or refused (out 0.0).
int ConvRegDouble(double* out, const Register* reg, RegValueBuf& scratch);

// ---- Reads: the value (0 when unreadable) ------------------------------------------------

uint8_t GetRegU8(const Register* reg);
int16_t GetRegI16(const Register* reg);
uint16_t GetRegU16(const Register* reg);
int32_t GetRegI32(const Register* reg);
uint32_t GetRegU32(const Register* reg);
float GetRegFloat(const Register* reg);
int64_t GetRegI64(const Register* reg);
uint64_t GetRegU64(const Register* reg);
double GetRegDouble(const Register* reg);

// The value stored through out (0 when unreadable); returns the width of T.
int GetRegU8(const Register* reg, uint8_t* out);
int GetRegI16(const Register* reg, int16_t* out);
int GetRegU16(const Register* reg, uint16_t* out);
int GetRegI32(const Register* reg, int32_t* out);
int GetRegU32(const Register* reg, uint32_t* out);
int GetRegFloat(const Register* reg, float* out);
int GetRegI64(const Register* reg, int64_t* out);
int GetRegU64(const Register* reg, uint64_t* out);
int GetRegDouble(const Register* reg, double* out);

// Status forms (out first): 4, or -1 when unreadable.
int GetRegU32(uint32_t* out, const Register* reg);
int GetRegFloat(float* out, const Register* reg);

// By the three parts of the address.
uint8_t GetRegU8(uint8_t app, uint8_t array, uint16_t index);
int16_t GetRegI16(uint8_t app, uint8_t array, uint16_t index);
uint16_t GetRegU16(uint8_t app, uint8_t array, uint16_t index);
int32_t GetRegI32(uint8_t app, uint8_t array, uint16_t index);
uint32_t GetRegU32(uint8_t app, uint8_t array, uint16_t index);
float GetRegFloat(uint8_t app, uint8_t array, uint16_t index);
int64_t GetRegI64(uint8_t app, uint8_t array, uint16_t index);
uint64_t GetRegU64(uint8_t app, uint8_t array, uint16_t index);
double GetRegDouble(uint8_t app, uint8_t array, uint16_t index);

// ---- Text and structures ------------------------------------------------------------------

// The raw value of a type in area replaced by its text (same area, zero
// filled behind it); the text length, -1 for a type without a text form.
int ConvRegString(int type, RegValueBuf& area);
// The register's value as text in the zero-filled out65; the length.
int GetRegString(const Register* reg, char* out65);
int GetRegString(uint8_t app, uint8_t array, uint16_t index, char* out65);
NVX_String GetRegString(uint8_t app, uint8_t array, uint16_t index);

// AISTRUCT registers give their 6 bytes, others {value as float, 1, 0};
// all zero when unreadable. Returns out.
AIStruct* GetRegAIStruct(AIStruct* out, const Register* reg);
AIStruct* GetRegAIStruct(AIStruct* out, uint8_t app, uint8_t array, uint16_t index);
// 6, or 0 when unreadable (out all zero).
int ConvRegAIStruct(AIStruct* out, const Register* reg, RegValueBuf& scratch);

// The Register a register holds: its first 4 raw bytes, or for a STRING
// register its text read as "app.array.index" (the null address when the
// text is no register). Returns the register's type (-1 unreadable).
int GetRegRegisterFromText(const Register* reg, Register* out);

// The value formatted with a caller's printf format of exactly one
// conversion that fits the register's value (integer conversions for the
// integer types, floating ones for FLOAT, AI, AO, AISTRUCT and DOUBLE, %s
// for STRING; "%s" stands in for a STRING format shorter than 2 characters);
// length modifiers are set to the value's own width. At most 64 characters
// into the zero-filled out65; the length, 0 for an unreadable register, a
// refused type or a format that does not fit (%n, '*', several
// conversions, a mismatched conversion, a field width or a precision above
// 255; a %s precision above 64 counts as 64).
int GetRegStringFmt(const Register* reg, const char* format, char* out65);

// Read into / write from a value whose type is given by a code: 0-2 u8,
// 3 i16, 4 and 20 u16, 5 i32, 6 and 21 u32, 7 float, 8 text (65-byte area),
// 10 the first 4 raw bytes, 16 AIStruct, 17 i64, 18 and 22 u64, 19 double.
// Returns the bytes moved (the text length for 8); 0 for other codes. Code
// 10 refuses Pointer registers (a 4-byte value is no address).
int GetRegAs(int type, void* out, const Register* reg);
// The same conversion of a raw value of a register type already read (a
// RegisterRun value): the bytes stored, 0 for a type that does not convert
// (nothing stored) or a code other than 4, 6 and 7.
int ConvertRawAs(int registerType, const void* raw, uint32_t rawSize, int code, void* out);
// True when ConvertRawAs gives the first bytes of the raw value unchanged:
// an unsigned value asked for in its own width (code 4 or 6).
bool RawCopiesAs(int registerType, uint32_t rawSize, int code);
int SetRegAs(int type, const void* value, const Register* reg);

// A raw value of a type as double; 8, or 0 (out 0.0) for -1 and types
// without a number.
int RegData_Double(int type, double* out, const void* raw);

// ---- Converting writes ---------------------------------------------------------------------
// The result of the raw write (bytes taken); 0 for a null address or value,
// a missing app, a refused type or a value the register's type does not
// take (AISTRUCT registers take only bytes and AIStructs).

// Cores: the value at the start of area (text: NUL-terminated) is converted
// in place to the register's type and written.
int SetRegU8Buf(Register reg, RegValueBuf& area);
int SetRegI16Buf(Register reg, RegValueBuf& area);
int SetRegU16Buf(Register reg, RegValueBuf& area);
int SetRegI32Buf(Register reg, RegValueBuf& area);
int SetRegU32Buf(Register reg, RegValueBuf& area);
int SetRegFloatBuf(Register reg, RegValueBuf& area);
int SetRegAIStructBuf(Register reg, RegValueBuf& area);
int SetRegStringBuf(Register reg, RegValueBuf& area);
int SetRegI64Buf(Register reg, RegValueBuf& area);
int SetRegU64Buf(Register reg, RegValueBuf& area);
int SetRegDoubleBuf(Register reg, RegValueBuf& area);

int SetRegU8(const Register* reg, const uint8_t* value);
int SetRegU8(const Register* reg, uint8_t value);
int SetRegU8(uint8_t app, uint8_t array, uint16_t index, const uint8_t* value);
int SetRegI16(const Register* reg, const int16_t* value);
int SetRegI16(const Register* reg, int16_t value);
int SetRegI16(uint8_t app, uint8_t array, uint16_t index, const int16_t* value);
int SetRegU16(const Register* reg, const uint16_t* value);
int SetRegU16(const Register* reg, uint16_t value);
int SetRegU16(uint8_t app, uint8_t array, uint16_t index, const uint16_t* value);
int SetRegI32(const Register* reg, const int32_t* value);
int SetRegI32(const Register* reg, int32_t value);
int SetRegI32(uint8_t app, uint8_t array, uint16_t index, const int32_t* value);
int SetRegU32(const Register* reg, const uint32_t* value);
int SetRegU32(const Register* reg, uint32_t value);
int SetRegU32(uint8_t app, uint8_t array, uint16_t index, const uint32_t* value);
int SetRegFloat(const Register* reg, const float* value);
int SetRegFloat(const Register* reg, float value);
int SetRegFloat(uint8_t app, uint8_t array, uint16_t index, const float* value);
int SetRegAIStruct(const Register* reg, const AIStruct* value);
int SetRegAIStruct(const Register* reg, AIStruct value);
int SetRegAIStruct(uint8_t app, uint8_t array, uint16_t index, const AIStruct* value);
// At most 64 characters of the text.
int SetRegString(const Register* reg, const char* text);
int SetRegString(const Register* reg, const NVX_String& text);
int SetRegString(uint8_t app, uint8_t array, uint16_t index, const char* text);
int SetRegI64(const Register* reg, const int64_t* value);
int SetRegI64(const Register* reg, int64_t value);
int SetRegI64(uint8_t app, uint8_t array, uint16_t index, const int64_t* value);
int SetRegU64(const Register* reg, const uint64_t* value);
int SetRegU64(const Register* reg, uint64_t value);
int SetRegU64(uint8_t app, uint8_t array, uint16_t index, const uint64_t* value);
int SetRegDouble(const Register* reg, const double* value);
int SetRegDouble(const Register* reg, double value);
int SetRegDouble(uint8_t app, uint8_t array, uint16_t index, const double* value);
