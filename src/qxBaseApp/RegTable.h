// One register table per app, serving reads and writes alike.
//
// Two forms share the idea that a register is described once:
// - RegRow/RegTable: a row per register with the app's own read and write
//   handlers and the place of its field (the meter runs' map).
// - RegArrayRow/RegArrayTable: a row per register array with the type and
//   rights of its registers; the app names the field of a register in one
//   place (its locator) and RegArrayGet/RegArraySet copy the value out and
//   in, so a read and a write of one register cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

// ---- Rows with handlers ---------------------------------------------------------------------

template <class App>
struct RegRow {
    using Read = int (App::*)(const RegRow& e, void* out, const RegAccess& access);
    using Write = int (App::*)(const RegRow& e, const void* in, const RegAccess& access);
    Write write = nullptr;  // null: read only
    Read read = nullptr;    // null: write only
    uint16_t code = 0;      // write event code
    uint8_t block = 0;      // which block of the app holds the field
    uint16_t offset = 0;    // where in the block
    uint8_t arg = 0;        // bit mask of the bit handlers
    uint16_t flag = 1;
};

template <class App>
struct RegTable {
    const RegRow<App>* entries;
    uint16_t count;

    const RegRow<App>* Row(uint16_t index) const
    {
        return entries != nullptr && index < count ? &entries[index] : nullptr;
    }
};

// A read through a row's handler: the bytes stored, 0 when the row has no
// read.
template <class App>
int RegTableGet(App& app, const RegRow<App>* e, void* out, const RegAccess& access)
{
    if (e == nullptr || e->read == nullptr || out == nullptr)
        return 0;
    return (app.*(e->read))(*e, out, access);
}

// A write through a row's handler: the bytes taken, 0 when read only.
template <class App>
int RegTableSet(App& app, const RegRow<App>* e, const void* in, const RegAccess& access)
{
    if (e == nullptr || e->write == nullptr || in == nullptr)
        return 0;
    return (app.*(e->write))(*e, in, access);
}

// ---- Arrays of plain values -------------------------------------------------------------------

enum RegRights : uint8_t {
    kRegReadOnly = 0,
    kRegWritable = 1,
    kRegUnmarked = 2,  // a write changes no setting (no configuration write)
};

struct RegArrayRow {
    uint8_t array;
    uint8_t type;  // RegType*
    uint8_t rights = kRegWritable;
    uint8_t block = 0;    // which of the app's blocks or lists holds the registers
    uint16_t offset = 0;  // where in a record of it
};

struct RegArrayTable {
    const RegArrayRow* rows;
    uint16_t count;

    const RegArrayRow* Find(uint8_t array) const;
    bool Has(uint8_t array) const { return Find(array) != nullptr; }
    // RegTypeInvalid / 0 for an array the table does not hold.
    int Type(uint8_t array) const;
    // Bytes of one register: a text 65, a value its width.
    uint32_t Size(uint8_t array) const;
};

// The row of a register (its index member) in a table of an app's own
// rows; null when the table has none.
template <class Row, std::size_t N>
const Row* FindIndexRow(const Row (&rows)[N], uint16_t index)
{
    for (const Row& r : rows)
        if (r.index == index)
            return &r;
    return nullptr;
}

template <std::size_t N>
constexpr RegArrayTable MakeRegArrayTable(const RegArrayRow (&rows)[N])
{
    return RegArrayTable{rows, static_cast<uint16_t>(N)};
}

// The value of a plain register out of its field: a text gives at most 64
// characters zero-padded to 65 bytes, any other type its width. The bytes
// stored, 0 when out is short or there is no field.
int RegArrayGet(const RegArrayRow& row, const void* field, void* out, const RegAccess& access);

// A host's or the process's value into a plain field: the bytes taken, 0
// when the array is read only, the value short or there is no field. A text
// takes at most 64 characters and fills the rest of its fieldSize bytes
// with zeros; changed tells whether the field's bytes changed.
int RegArraySet(const RegArrayRow& row, void* field, uint32_t fieldSize, const void* in, const RegAccess& access,
                bool* changed);
