/*
 * Holds one row of conversion factors and base values per unit system and hands out the row that
 * belongs to a unit code, as a reference into the constant table.
 */
#include "flowcalc/gasProps/GasTypes.h"
#include "qxCommon/UnitConstants.h"

// Columns 0, 11 and 13 carry nothing the calculations read.
const TubeUnitRow TubeUnitConstants[kUnitSystemCount] = {
    {{0.0f, 10.7316f, 28.9625f, 68.0f, 323.279f, 0.0006236f, 27.707f, 0.036092f, 1.0f, kRankineOffsetF, 1.0f, 0.0f, 3600.0f, 0.0f}},
    {{0.0f, 10.7316f, 28.9625f, 68.0f, 46552.1f, 0.0773327f, 27.707f, 0.036092f, 0.0833333f, kRankineOffsetF, 1.0f, 0.0f, 3600.0f, 0.0f}},
    {{0.0f, 0.0831451f, 28.9625f, 20.0f, 0.036f, 0.1f, 1000.0f, 0.001f, 25.4f, kKelvinOffsetF, 14.5038f, 0.0f, 3600.0f, 0.0f}},
    {{0.0f, 8314.51f, 28.9625f, 293.15f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0254f, 0.0f, 0.145038f, 0.0f, 3600.0f, 0.0f}},
};

const TubeUnitRow& TubeUnitRowFor(int unitCode)
{
    // A code outside the table, negative or too large, silently gets row 0.
    if (unitCode < 0 || unitCode >= kUnitSystemCount)
        return TubeUnitConstants[0];
    return TubeUnitConstants[unitCode];
}
