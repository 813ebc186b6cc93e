// The identification this program writes into, and checks in, the units
// files: the units table "Unit_tab.ini", the Units Conversion app's
// "sucnvrt.cfg" and definition files, and the unit sets ".usf" of the
// selectable-units apps. The numbers are this build's own and never
// change: a file of another pair is someone else's and is not taken.
#pragma once

#include <cstdint>

// Selectable-units software: the units table's identification (revision 5)
// and the first part-number text of a unit set ("2102800-005").
inline constexpr uint32_t kUnitSoftwarePartNumber = 2102800;
inline constexpr uint16_t kUnitSoftwareRevision = 5;
// Unit sets: the second part-number text of a unit set ("2102801-000").
inline constexpr uint32_t kUnitSetPartNumber = 2102801;
inline constexpr uint16_t kUnitSetRevision = 0;
