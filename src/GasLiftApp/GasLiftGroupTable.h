// The table of compressor groups shared by all gas lift apps: one row of 10
// app numbers per app number, a master's row listing its members (entry 0
// the master). Slot writes on protocol threads, the "GasLift" thread and
// Stop all reach it, so every access holds the table's own mutex (a leaf:
// no app lock is taken while it is held).
#pragma once

#include <cstdint>

namespace GasLiftGroupTable {

constexpr int kRows = 256;
constexpr int kSlots = 10;

void ClearRow(uint8_t row);
void Set(uint8_t row, int slot, uint8_t app);
uint8_t Get(uint8_t row, int slot);
// The first entry of the first row (by app number) that lists app; 0 when
// none does.
uint8_t FindMaster(uint8_t app);
// True when a row other than the app's own lists it.
bool ListedByOther(uint8_t app);

}  // namespace GasLiftGroupTable
