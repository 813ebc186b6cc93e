/*
 * Holds the type-name tables and turns register addresses and type codes into text and back.
 * Parsing checks the whole address before it stores any part, and formatting shortens the text to
 * fit the buffer. Both table searches walk from the first row to the empty-named end row, so row
 * order decides which of several names a code gets. RegPut is the bounded copy that puts a value
 * into a read buffer.
 */
#include "qxCommon/RegisterTypes.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Several codes appear twice, and the earlier row wins when a code is turned into a name: 0 gives
// RegTypeBOOL rather than RegTypeBit08, and 19 gives RegTypeDOUBLE rather than RegTypeFLOAT64.
// Moving rows therefore changes the names returned.
const RegTypeNameRow RegTypeNames[42] = {
    {"RegTypeBOOL", 0},
    {"RegTypeSCHAR", 1},
    {"RegTypeUCHAR", 2},
    {"RegTypeSINT", 3},
    {"RegTypeUINT", 4},
    {"RegTypeSLONG", 5},
    {"RegTypeULONG", 6},
    {"RegTypeFLOAT", 7},
    {"RegTypeSTRING", 8},
    {"RegTypeSTRUCT", 9},
    {"RegTypeREGISTER", 10},
    {"RegTypeAI", 11},
    {"RegTypeAO", 12},
    {"RegTypePI", 13},
    {"RegTypeDI", 14},
    {"RegTypeDO", 15},
    {"RegTypeAISTRUCT", 16},
    {"RegTypeDOUBLE", 19},
    {"RegTypeBit08", 0},
    {"RegTypeBit16", 20},
    {"RegTypeBit32", 21},
    {"RegTypeBit64", 22},
    {"RegTypeTUBECALSTRUC", 40},
    {"RegTypeTIME", 252},
    {"RegTypeLONGTIME", 253},
    {"RegTypeBinarySTRUCT", 254},
    {"RegTypePointer", 255},
    {"RegTypeSINT08", 1},
    {"RegTypeUINT08", 2},
    {"RegTypeSINT16", 3},
    {"RegTypeUINT16", 4},
    {"RegTypeSINT32", 5},
    {"RegTypeUINT32", 6},
    {"RegTypeSINT64", 17},
    {"RegTypeUINT64", 18},
    {"RegTypeFLOAT32", 7},
    {"RegTypeFLOAT64", 19},
    {"RegTypeTIME32", 252},
    {"RegTypeTIME64", 253},
    {"RegTypeInvalid", -1},
    {"RegTypeNull", -2},
    {"", 0},
};

// Aliases share a code, such as BYTE and UINT08 for 2. The SYSARR rows reuse codes 0 to 8 and
// stand after the plain names, so a search by code finds the plain name first.
const RegTypeNameRow RegTypeKeywords[57] = {
    {"BOOL", 0},
    {"SCHAR", 1},
    {"UCHAR", 2},
    {"BYTE", 2},
    {"SINT", 3},
    {"UINT", 4},
    {"SLONG", 5},
    {"ULONG", 6},
    {"FLOAT", 7},
    {"STRING", 8},
    {"STRUCT", 9},
    {"REGISTER", 10},
    {"AI", 11},
    {"AO", 12},
    {"PI", 13},
    {"DI", 14},
    {"DO", 15},
    {"AISTRUCT", 16},
    {"DOUBLE", 19},
    {"Bit08", 0},
    {"Bit16", 20},
    {"Bit32", 21},
    {"Bit64", 22},
    {"TUBECALSTRUC", 40},
    {"TIME", 252},
    {"LONGTIME", 253},
    {"BinarySTRUCT", 254},
    {"Pointer", 255},
    {"SINT08", 1},
    {"UINT08", 2},
    {"SINT16", 3},
    {"INT16", 3},
    {"UINT16", 4},
    {"SINT32", 5},
    {"INT32", 5},
    {"UINT32", 6},
    {"SINT64", 17},
    {"INT64", 17},
    {"UINT64", 18},
    {"FLOAT32", 7},
    {"FLOAT64", 19},
    {"DOUBLE", 19},
    {"TIME32", 252},
    {"DATE", 252},
    {"TIME64", 253},
    {"Invalid", -1},
    {"SYSARR0", 0},
    {"SYSARR1", 1},
    {"SYSARR2", 2},
    {"SYSARR3", 3},
    {"SYSARR4", 4},
    {"SYSARR5", 5},
    {"SYSARR6", 6},
    {"SYSARR7", 7},
    {"SYSARR8", 8},
    {"Null", -2},
    {"", 0},
};

bool IsRegisterNull(const Register* reg)
{
    return reg == nullptr || IsRegisterNull(*reg);
}

bool RegisterEquals(const Register* a, const Register* b)
{
    // Two null pointers are equal, but a null pointer differs from a pointer to the all-zero
    // address, although IsRegisterNull accepts both.
    if (a == nullptr || b == nullptr)
        return a == b;
    return *a == *b;
}

namespace {

// One number as "%lu" reads it: blanks, one sign, at least one digit. The
// value saturates; a negative non-zero number comes out as the largest
// value (a wrapped "%lu" is above every limit here as well).
bool ScanUnsigned(const char*& p, uint64_t* value)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // The limit is tested before multiplying, so the value cannot wrap. Once it has reached
        // UINT64_MAX it stays there, since that exceeds the limit for every further digit.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *value = negative && v != 0 ? UINT64_MAX : v;
    return true;
}

}  // namespace

int ParseRegister(const char* text, Register* out)
{
    if (text == nullptr || out == nullptr)
        return 0;
    const char* p = text;
    uint64_t app = 0, array = 0, index = 0;
    // The separator is read only after a number was found, and p then stands on the first
    // character of the next part. In "10.2.300" the three scans give 10, 2 and 300.
    if (!ScanUnsigned(p, &app) || *p++ != '.')
        return 0;
    if (!ScanUnsigned(p, &array) || *p++ != '.')
        return 0;
    if (!ScanUnsigned(p, &index))
        return 0;
    // The range test must precede the narrowing casts, or an app of 256 would be stored as 0 and
    // name another register.
    if (app > 255 || array > 255 || index > 65535)
        return 0;
    out->app = static_cast<uint8_t>(app);
    out->array = static_cast<uint8_t>(array);
    out->index = static_cast<uint16_t>(index);
    return 1;
}

int FormatRegister(const Register* reg, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    const Register r = reg ? *reg : kNullRegister;
    const int n = std::snprintf(out, size, "%u.%u.%u", r.app, r.array, r.index);
    // snprintf reports the length the full text would have had, so a cut text is reported as size
    // - 1. For 10.2.300 and a size of 5, out holds "10.2" and the result is 4.
    return n < 0 ? 0 : (static_cast<uint32_t>(n) < size ? n : static_cast<int>(size - 1));
}

uint32_t RegTypeWidth(int type)
{
    switch (type) {
    case RegTypeBOOL: case RegTypeSCHAR: case RegTypeUCHAR: case RegTypeDI: case RegTypeDO:
        return 1;
    case RegTypeSINT: case RegTypeUINT: case RegTypeBit16:
        return 2;
    case RegTypeSLONG: case RegTypeULONG: case RegTypeFLOAT: case RegTypeAI: case RegTypeAO: case RegTypePI:
    case RegTypeBit32: case RegTypeREGISTER: case RegTypeTIME:
        return 4;
    case RegTypeAISTRUCT:
        // The packed layout makes this 6 bytes: a 4-byte float and two single bytes.
        return sizeof(AIStruct);
    case RegTypeSINT64: case RegTypeUINT64: case RegTypeDOUBLE: case RegTypeBit64: case RegTypeLONGTIME:
        return 8;
    case RegTypeSTRING:
        return kRegValueMax;
    case RegTypePointer:
        return sizeof(void*);
    default:
        // Zero means no fixed width, so a caller must get the size of such a value elsewhere.
        return 0;
    }
}

int LookupRegType(const RegTypeNameRow* table, const char* name)
{
    if (table == nullptr || name == nullptr)
        return -1;
    for (const RegTypeNameRow* row = table; row->name[0] != 0; ++row)
        if (std::strcmp(row->name, name) == 0)
            return row->code;
    // The rows for Invalid also carry -1, so this result does not tell an unknown name from that
    // one.
    return -1;
}

const char* RegTypeName(int code, const RegTypeNameRow* table)
{
    if (table == nullptr)
        return nullptr;
    for (const RegTypeNameRow* row = table; row->name[0] != 0; ++row)
        if (row->code == code)
            return row->name;
    return nullptr;
}

int RegPut(void* out, const RegAccess& access, const void* value, uint32_t n)
{
    // A value that is too large is refused whole, never cut. An empty value may have a null
    // source, and its result of 0 looks the same as a refusal.
    if (out == nullptr || n > access.size || (n != 0 && value == nullptr))
        return 0;
    if (n != 0)
        std::memcpy(out, value, n);
    return static_cast<int>(n);
}
