// The default system alarms and groups of a meter run, by the run's type:
// 4 orifice, 5 turbine, 107 liquid; other types get the rows for all types.
#include <cstring>

#include "tubeApp/Alarms/CalarmsApp.h"

namespace {

// One default alarm, handed field by field to DefineAlarm. Rows that share a position carry
// different types, so at most one of them applies to a given owner; a new row has to keep that, or
// the outcome would depend on the order of the table.
struct AlarmDefaultRow {
    // Zero-based index into m_defs, and in the rows that read array 150 also the index of the
    // input register.
    uint16_t position;
    uint8_t type;  // 0: every meter-run type
    const char* name;
    // Input and limit registers are given without an app number; DefineAlarm adds the run's own,
    // so one row serves every run of its type.
    uint8_t inputArray;
    uint16_t inputIndex;
    // In this table the Low and LoLo rows use 2, the High, HiHi and Exceeded rows with a limit
    // register use 1, and the rows that read array 150 use 3.
    uint8_t compare;
    // 133 is 0x80 + 0x04 + 0x01, the fixed, logged and enabled bits of AlarmDefinition::flags.
    // With 0 the alarm is defined but not enabled, and DefineAlarm still regards its slot as free.
    uint8_t flags;  // 133 enabled, logged and fixed; 5 enabled and logged; 1 enabled
    // One-based id from the group table, or 0 for an alarm outside the groups. It is stored as
    // given, without a check that the group exists.
    uint16_t group;
    uint8_t limitArray;  // 0 with index 0: a fixed limit
    uint16_t limitIndex;
};

// One default group. Ids are one-based, unlike alarm positions: id 1 goes to m_groups[0]. An id
// may appear once for each type, with a name that suits that type.
struct GroupDefaultRow {
    uint16_t id;
    uint8_t type;  // 0: every meter-run type
    const char* name;
};

// A run of type 4 or 5 gets groups 1, 2, 3, 4 and 8, a run of type 107 gets 1 to 8, and other
// types get only 1, 3 and 8. Group 8 has to stay here for all types, because BuildDefaults puts
// the extended alarms into it.
const GroupDefaultRow kGroupDefaultRows[] = {
    {1, 0, "SP/Pf Static Pressure Flowing"},
    {2, 4, "Differential Pressure"},
    {2, 5, "uFR uncorrected Flow Rate"},
    {2, 107, "Indicated Volume Flow Rate"},
    {3, 0, "Tf Temperature Flowing"},
    {4, 4, "Flow Rate"},
    {4, 5, "Flow Rate"},
    {4, 107, "GSV Flow Rate"},
    {5, 107, "Mass Flow Rate"},
    {6, 107, "Observed Density"},
    {7, 107, "Base Base Density"},
    {8, 0, "Extended Bits"},
};

// The first row, for example, makes alarm 0 of a type 5 run: input register 7.10, compare type 2,
// no flags, group 2 and the limit in register 7.78. Positions without a row for the owner type,
// such as 35 to 46 on a type 4 or 5 run, are left as they are.
const AlarmDefaultRow kAlarmDefaultRows[] = {
    {0, 5, "uFR LoLo", 7, 10, 2, 0, 2, 7, 78},
    {0, 107, "IV FR LoLo", 36, 62, 2, 0, 2, 36, 222},
    {0, 4, "Differential Pressure LoLo", 7, 0, 2, 0, 2, 7, 2},
    {1, 5, "uFR Low", 7, 10, 2, 0, 2, 7, 74},
    {1, 107, "IV FR Low", 36, 62, 2, 0, 2, 36, 224},
    {1, 4, "Differential Pressure Low", 7, 0, 2, 0, 2, 7, 85},
    {2, 5, "uFR High", 7, 10, 1, 0, 2, 7, 75},
    {2, 107, "IV FR High", 36, 62, 1, 0, 2, 36, 225},
    {2, 4, "Differential Pressure High", 7, 0, 1, 0, 2, 7, 86},
    {3, 5, "uFR HiHi", 7, 10, 1, 0, 2, 7, 79},
    {3, 107, "IV FR HiHi", 36, 62, 1, 0, 2, 36, 223},
    {3, 4, "Differential Pressure HiHi", 7, 0, 1, 0, 2, 7, 1},
    {4, 5, "uVol/PC PL Alarm Flag Bit", 150, 4, 3, 0, 0, 0, 0},
    {4, 107, "IVL Alarm Flag Bit", 150, 4, 3, 0, 0, 0, 0},
    {4, 4, "DL Alarm Flag Bit", 150, 4, 3, 0, 0, 0, 0},
    {5, 5, "uVol/PC PH Alarm Flag Bit", 150, 5, 3, 0, 0, 0, 0},
    {5, 107, "IVH Alarm Flag Bit", 150, 5, 3, 0, 0, 0, 0},
    {5, 4, "DH Alarm Flag Bit", 150, 5, 3, 0, 0, 0, 0},
    {6, 0, "Differential Pressure DE Alarm Flag Bit", 150, 6, 3, 5, 0, 0, 0},
    {7, 0, "SP/Pf Static Pressure LoLo", 3, 0, 2, 0, 1, 3, 2},
    {8, 0, "SP/Pf Static Pressure Low", 3, 0, 2, 0, 1, 3, 139},
    {9, 0, "SP/Pf Static Pressure High", 3, 0, 1, 0, 1, 3, 140},
    {10, 0, "SP/Pf Static Pressure HiHi", 3, 0, 1, 0, 1, 3, 1},
    {11, 0, "SP/Pf AL Alarm Flag Bit", 150, 11, 3, 0, 0, 0, 0},
    {12, 0, "SP/Pf AH Alarm Flag Bit", 150, 12, 3, 0, 0, 0, 0},
    {13, 0, "SP/Pf AE Alarm Flag Bit", 150, 13, 3, 5, 0, 0, 0},
    {14, 0, "Tf Temperature LoLo", 3, 3, 2, 0, 3, 3, 6},
    {15, 0, "Tf Temperature Low", 3, 3, 2, 0, 3, 3, 141},
    {16, 0, "Tf Temperature High", 3, 3, 1, 0, 3, 3, 142},
    {17, 0, "Tf Temperature HiHi", 3, 3, 1, 0, 3, 3, 5},
    {18, 0, "Tf Temperature TL Alarm Flag Bit", 150, 18, 3, 0, 0, 0, 0},
    {19, 0, "TF Temperature TH Alarm Flag Bit", 150, 19, 3, 0, 0, 0, 0},
    {20, 0, "Tf Temperature TE Alarm Flag Bit", 150, 20, 3, 5, 0, 0, 0},
    {21, 5, "Flow Rate LoLo", 7, 6, 2, 0, 4, 7, 32},
    {21, 107, "GSV Flow Rate LoLo", 36, 64, 2, 0, 4, 36, 71},
    {21, 4, "Flow Rate LoLo", 7, 19, 2, 0, 4, 7, 25},
    {22, 5, "Flow Rate Low", 7, 6, 2, 0, 4, 7, 77},
    {22, 107, "GSV Flow Rate Low", 36, 64, 2, 0, 4, 3, 143},
    {22, 4, "Flow Rate Low", 7, 19, 2, 0, 4, 7, 88},
    {23, 5, "Flow Rate High", 7, 6, 1, 0, 4, 7, 76},
    {23, 107, "GSV Flow Rate High", 36, 64, 1, 0, 4, 3, 144},
    {23, 4, "Flow Rate High", 7, 19, 1, 0, 4, 7, 87},
    {24, 5, "Flow Rate HiHi", 7, 6, 1, 0, 4, 7, 31},
    {24, 107, "GSV Flow Rate HiHi", 36, 64, 1, 0, 4, 36, 70},
    {24, 4, "Flow Rate HiHi", 7, 19, 1, 0, 4, 7, 24},
    {25, 0, "FL Alarm Flag Bit", 150, 25, 3, 0, 0, 0, 0},
    {26, 0, "FH Alarm Flag Bit", 150, 26, 3, 0, 0, 0, 0},
    {27, 0, "ZF Alarm Flag Bit", 150, 27, 3, 1, 0, 0, 0},
    {28, 0, "BF Alarm Flag Bit", 150, 28, 3, 5, 0, 0, 0},
    {29, 0, "Calculation Error", 150, 29, 3, 5, 0, 0, 0},
    {30, 0, "Analyzer Update Error", 150, 30, 3, 5, 0, 0, 0},
    {31, 0, "Low Lithium", 150, 31, 3, 1, 0, 0, 0},
    {32, 0, "Low Charger", 150, 32, 3, 1, 0, 0, 0},
    {33, 0, "Remote Sense", 150, 33, 3, 1, 0, 0, 0},
    {34, 0, "Contact Out", 150, 34, 3, 1, 0, 0, 0},
    {35, 107, "Observed Density LoLo", 36, 80, 2, 0, 6, 36, 218},
    {36, 107, "Observed Density Low", 36, 80, 2, 0, 6, 36, 220},
    {37, 107, "Observed Density High", 36, 80, 1, 0, 6, 36, 221},
    {38, 107, "Observed Density HiHi", 36, 80, 1, 0, 6, 36, 219},
    {39, 107, "Base Density LoLo", 36, 4, 2, 0, 7, 36, 230},
    {40, 107, "Base Density Low", 36, 4, 2, 0, 7, 36, 232},
    {41, 107, "Base Density High", 36, 4, 1, 0, 7, 36, 233},
    {42, 107, "Base Density HiHi", 36, 4, 1, 0, 7, 36, 231},
    {43, 107, "Mass Flow Rate LoLo", 36, 6, 2, 0, 5, 36, 226},
    {44, 107, "Mass Flow Rate Low", 36, 6, 2, 0, 5, 36, 228},
    {45, 107, "Mass Flow Rate High", 36, 6, 1, 0, 5, 36, 229},
    {46, 107, "Mass Flow Rate HiHi", 36, 6, 1, 0, 5, 36, 227},
    {47, 0, "SP/Pf Exceeded URL", 3, 0, 1, 133, 0, 3, 135},
    {48, 4, "DP Exceeded URL", 7, 0, 1, 133, 0, 7, 84},
    {49, 0, "SP/Pf Exceeded Max Calibrated Span", 3, 0, 1, 133, 0, 3, 145},
    {50, 4, "DP Exceeded Max Calibrated Span", 7, 0, 1, 133, 0, 7, 89},
    {51, 0, "Spare 51", 150, 51, 3, 0, 0, 0, 0},
    {52, 0, "Spare 52", 150, 52, 3, 0, 0, 0, 0},
    {53, 0, "Spare 53", 150, 53, 3, 0, 0, 0, 0},
    {54, 0, "Spare 54", 150, 54, 3, 0, 0, 0, 0},
    {55, 0, "Spare 55", 150, 55, 3, 0, 0, 0, 0},
    {56, 0, "Spare 56", 150, 56, 3, 0, 0, 0, 0},
    {57, 0, "Spare 57", 150, 57, 3, 0, 0, 0, 0},
    {58, 0, "Spare 58", 150, 58, 3, 0, 0, 0, 0},
    {59, 0, "Spare 59", 150, 59, 3, 0, 0, 0, 0},
    {60, 0, "Spare 60", 150, 60, 3, 0, 0, 0, 0},
    {61, 0, "Spare 61", 150, 61, 3, 0, 0, 0, 0},
    {62, 0, "Spare 62", 150, 62, 3, 0, 0, 0, 0},
    {63, 0, "Spare 63", 150, 63, 3, 0, 0, 0, 0},
    {240, 0, "Input SP/Pf Exceeded 115 Percent of URL", 150, 240, 3, 0, 0, 0, 0},
    {241, 0, "Input DP Exceeded 115 Percent of URL", 150, 241, 3, 0, 0, 0, 0},
};

// Alarms 64-252 in order (the extended bits).
const char* const kExtendedAlarmNames[] = {
    "SGERG88 Pressure Range Error",
    "SGERG88 Temperature Range Error",
    "SGERG88 Relative Density Out Of Range",
    "SGERG88 CO2 Greater Than 30%",
    "SGERG88 Heating Value Out Of Range",
    "SGERG88 Conflicting Analysis Inputs",
    "SGERG88 No Convergence Error 1",
    "SGERG88 No Convergence Error 2",
    "SGERG88 Intermediate N2 Value Out Of Range",
    "SGERG88 Intermediate N2 + CO2 Out Of Range",
    "SGERG88 Intermediate Conflicting Result For N2",
    "SGERG88 No Solution For BBER",
    "SGERG88 No Solution For CBER",
    "SGERG88 No Solution For ITER",
    "SGERG88 Bad Float",
    "SGERG88 Ref Condition PB or TB Out of Range",
    "AGA Geometry Error",
    "AGA 1985 NX19 Warning",
    "AGA Calc Y Error",
    "AGA Calc Fip Error",
    "AGA3 1992/2013 Calc Fi Error",
    "AGA Calc Cd Error",
    "AGA Calc Base Density(Rhob) Error",
    "Z(Compressibility) calculation Error",
    "AGA PRECALC Error",
    "NIST14 Phase Error",
    "Isentropic Exponent = 0.0 Error",
    "AGA Calc Y( uPf <= 0.0) Error",
    "AGA Calc Y(Down Stream Press <= 0.0) Error",
    "AGA3 1992/2013 Orifice Diameter <= 0.0 Error",
    "AGA3 1992/2013 Tube Dia <= Orifice Dia Error",
    "AGA3 1985/1992/2013 Invalid Tap Type Error",
    "AGA3 Calc Y (Y<=0) Error",
    "Pressure Base = 0 Error",
    "Ftfp Calc Error",
    "ft_meth1 divisor <= .0001",
    "ft_meth2 divisor <= .0001",
    "fp_meth1 divisor <= .0001",
    "fp_meth2 divisor <= .0001",
    "gerg_newcomp did not converge for Zb",
    "detail_analysis did not converge for Zb",
    "detail analysis density issue Brcode = 1",
    "detail analysis density issue Brcode = 2",
    "detail analysis density issue Brcode = 3",
    "gerg_newcomp1 did not converge for Zb",
    "Ch_calc1 did not converge",
    "Gerg2008 No Convergence for Base Zb",
    "Gerg2008 No Convergence for Flowing Zf",
    "Gerg2008 No Convergence for Lp1",
    "Gerg2008 No Convergence for Lp2",
    "Gerg2008 Pressure Input = 0",
    "Invalid Z(Compressibility) Method Detected",
    "AGA8 Gross Negative Density Error",
    "AGA8 Gross Max Density Exceeded Error",
    "AGA8 gerg_newcomp did not converge",
    "NX 19 Zf(Flowing Compressibility) range error",
    "NX 19 Invalid etype error",
    "gerg_fpv pressure range failure",
    "gerg_fpv did not converge",
    "gerg_newcomp calc error for Zf",
    "detail_newcomp did not converge for Zb",
    "AGAGROSS detail_newcomp Negative Density",
    "AGAGROSS detail_newcomp Max Density Exceeded",
    "AGAGROSS detail_newcomp Did Not Converge",
    "user Input Relative density < 0.1",
    "user Input Z Base Air ( Zba < 0.8 or Zba > 1.1",
    "user Input Relative Density = 0",
    "calc static pressure = 0",
    "Pb = 0 in calc_gr_from_rhob",
    "Calc Flow Density(Rhof)",
    "Calc Y Error Dp(In Samae Units as Ap) >= Ap",
    "Cd calculation iteration count exceeded",
    "VCone Flow Coefficient = 0",
    "VCone No Points in Cal Table",
    "Calc Fw Error",
    "Beta ratio - out of range LT 0.1",
    "Warning - Beta ratio between 0.1 and 0.2",
    "Warning - Beta ratio between 0.6 and 0.75",
    "Beta ratio - out of range error GT 0.75",
    "Calc Warning gauge sp < 0.0",
    "Density Below Low Limit for the fluid",
    "Density Clamped at Rel60LowLimit * WATER DENSITY",
    "Density above High Limit for the fluid",
    "Density Clamped at Rel60HiLimit * WATER DENSITY",
    "Temperature Low Limit Exceeded for the fluid",
    "Temperature Clamped at Tf(90) -50.8 deg F",
    "Temperature High Limit Exceeded for the fluid",
    "Temperature Clamped at Tf(90)199.4 Deg F",
    "Reduced Temperature Out Of Range Hi(>1.0)",
    "Reduced Temperature Clamped at 1.0",
    "Reduced Temperature Out Of Range Low(<0)",
    "Reduced Temperature Clamped at 0.0",
    "NGL Temperature Low Limit Exceeded for the fluid",
    "NGL Temperature Clamped at Tf(90) -50.8 deg F",
    "NGL Temperature High Limit Exceeded for the fluid",
    "NGL Temperature Clamped at Tf(90)199.4 Deg F",
    "Relative Density Below 0.21 for the fluid",
    "Relative Density Clamped at 0.21 * WATER DENSITY",
    "Relative Density above 0.73999 for the fluid",
    "Density Clamped at 0.74 * WATER DENSITY",
    "Relative Density < GammaRD - RelFlow=GammaRDLow",
    "Relative Density > GammaRD - RelFlow=GammaRDHi",
    "Gamma60  < LowLimit - set Gamma60 = Low Limit",
    "Gamma60  > HighLimit - set Gamma60 = High Limit",
    "Lights Reduced Temperature Out Of Range Hi(>1.0)",
    "Lights Reduced Temperature Clamped at 1.0",
    "Lights Reduced Temperature Out Of Range Low(<0)",
    "Lights Reduced Temperature Clamped at 0.0",
    "Lights Gr Low Limit Exceeded Gr(<0.35)",
    "Lights Gr Clamped at 0.35",
    "Lights Gr High Limit Exceeded Gr(>0.64)",
    "Lights Gr Clamped at 0.64",
    "Lights Temperature below -50.0 Deg F",
    "Lights Temperature Clamped at -50.0 Deg F",
    "Lights Temperature above 140.0 Deg F",
    "Lights Reduced Temperature Clamped at 140.0 Deg F",
    "User Entered Alpha60 Low Limit Exceeded (230.0e-6)",
    "User Entered Alpha60 Clamped at 230e-6",
    "User Entered Alpha60 Hi Limit Exceeded (930.0e-6)",
    "User Entered Alpha60 Clamped at 930e-6",
    "MPMS11_1_RangeChecks Temp Low Limit Exceeded (-58.0 Deg F)",
    "MPMS11_1_RangeChecks Temp Clamped at -58.0 Deg F",
    "MPMS11_1_RangeChecks Temp  Hi Limit Exceeded (302 Deg F)",
    "MPMS11_1_RangeChecks Temp Clamped at 302 Deg F",
    "MPMS11_1_RangeChecks Pressure Hi Limit Exceeded (1500 PSIG)",
    "MPMS11_1_RangeChecks Temp Clamped at 1500 PSIG",
    "Rho Hi Limit Exceeded (1163.5 kg/m3)",
    "Rho Clamped at 1163.5 kg/m3",
    "CRUDEOIL Rho Min limit exceeded (610.6 kg/m3)",
    "CRUDEOIL Rho Min Clamped at 610.6 kg/m3",
    "FUELOIL Rho Min limit exceeded (610.6 kg/m3)",
    "FUELOIL_Rho Min Clamped 610.6 kg/m3",
    "JETFUEL Rho Min limit exceeded (610.6 kg/m3)",
    "JETFUEL_Rho Min Clamped at 610.6 kg/m3",
    "TRANSITION Rho Min limit exceeded (610.6 kg/m3)",
    "TRANSITION_Rho Min Clamped at 610.6 kg/m3",
    "GAS Rho Min limit exceeded (610.6 kg/m3)",
    "GAS_Rho Min Clamped at 610.6 kg/m3",
    "LUBEOIL Rho Min Limit Exceeded (800.9 kg/m3)",
    "LUBEOIL_Rho Min Clamped at 800.9 kg/m3",
    "UNKNOWN Rho Min limit exceeded (0 kg/m3)",
    "UNKNOWN_Rho Min Clamped at 0 kg/m3",
    "CRUDEOIL Rho Obs Min limit exceeded (470.5 kg/m3)",
    "CRUDEOIL_Rho Obs Clamped at 470.5 kg/m3)",
    "CRUDEOIL Rho Obs Max limit exceeded (1201.8 kg/m3)",
    "CRUDEOIL_Rho Obs Clamped at 1201.8 kg/m3",
    "FUELOIL Rho Obs Min limit exceeded (470.4 kg/m3)",
    "FUELOIL_Rho Obs Clamped at 470.4 kg/m3",
    "FUELOIL Rho Obs Hi Limit Exceeded (1209.5 kg/m3)",
    "FUELOIL_Rho Clamped at 1209.5 kg/m3",
    "JETFUEL Rho Obs Min limit exceeded (470.4 kg/m3)",
    "JETFUEL_Rho Obs Clamped at 470.4 kg/m3",
    "JETFUEL Rho Obs Hi Limit Exceeded (1209.5 kg/m3)",
    "JETFUEL_Rho Clamped at 1209.5 kg/m3",
    "TRANSITION Rho Obs Min limit exceeded (470.4 kg/m3)",
    "TRANSITION_Rho Obs Clamped at 470.4 kg/m3",
    "TRANSITION Rho Obs Hi Limit Exceeded (1209.5 kg/m3)",
    "TRANSITION_Rho Clamped at 1209.5 kg/m3",
    "GAS Rho Obs Min limit exceeded (470.4 kg/m3)",
    "GAS_Rho Obs Clamped at 470.4 kg/m3",
    "GAS Rho Obs Hi Limit Exceeded (1209.5 kg/m3)",
    "GAS_Rho Clamped at 1209.5 kg/m3",
    "LUBEOIL Rho Obs Min limit exceeded (714.3 kg/m3)",
    "LUBEOIL_Rho Obs Clamped at 714.3 kg/m3",
    "LUBEOIL Rho Obs Hi Limit Exceeded (1208.3 kg/m3)",
    "LUBEOIL_Rho Clamped at 1208.3 kg/m3",
    "UNKNOWN Rho Obs Min limit exceeded (0.0 kg/m3)",
    "UNKNOWN_Rho Obs Clamped at 0.0 kg/m3",
    "UNKNOWN Rho Obs Hi Limit Exceeded (1E9 kg/m3)",
    "UNKNOWN_Rho Clamped at 1E9 kg/m3",
    "CorrectToBase did not converge DenBase=Rho60m DenFlow=RhoObs",
    "Sediment and Water Less Than 0.0",
    "Sediment and Water Greater Than 100% Clamped at 100%",
    "Base Density Less Than or Equal 0 base vol set to 0.0",
    "APILiq Invalid Input Method Selected",
    "APILiq Converted pressure LTE 0.0 PSIG clamped to 0.0 PSIG",
    "Input SP/Pf Exceeded 115 Percent of URL",
    "Input DP Exceeded 115 Percent of URL",
    "Mass Accumulator is NAN - 0 added to accumulator",
    "IV Accumulator is NAN - 0 added to accumulator",
    "ISV Accumulator is NAN - 0 added to accumulator",
    "GSV Accumulator is NAN - 0 added to accumulator",
    "NSV Accumulator is NAN - 0 added to accumulator",
    "SWV Accumulator is NAN - 0 added to accumulator",
    "UV Accumulator is NAN - 0 added to accumulator",
    "Z input is NAN - 0 added to accumulator",
    "IV input is NAN - 0 added to accumulator",
    "Mass input is NAN - 0 added to accumulator",
    "STV Accumulator is NAN - 0 added to accumulator",
};

// Name i of the list above belongs to position 64 + i, which is also the index read in array 150.
constexpr uint16_t kFirstExtended = 64;
// Ties the list to positions 64 to 252, which makes 253 - 64 = 189 names. That includes the names
// for 240 and 241, which BuildDefaults skips; they have to stay as fillers, since removing them
// would shift the names from 242 on by two. Only the number of entries is checked, not their
// order.
static_assert(sizeof kExtendedAlarmNames / sizeof kExtendedAlarmNames[0] == 253 - kFirstExtended);

// A type 107 run takes the rows marked 0 and 107 and passes over those marked 4 and 5.
bool Applies(uint8_t rowType, uint8_t ownerType) { return rowType == 0 || rowType == ownerType; }

}  // namespace

// Fills one group slot if the id is in range and the slot has no name yet; otherwise it returns
// without telling the caller. Named groups therefore survive another call of BuildDefaults.
void CalarmsApp::DefineGroup(uint16_t id, const char* name)
{
    // A null name counts as length 0 and is refused by the test below, so strlen never sees a null
    // pointer.
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    // The id has to fit both the configured group count and the table in memory. The limit of 64
    // characters leaves the last byte of the 65-byte name field for the terminator.
    if (id < 1 || id > m_cfg.systemGroups || id > m_groups.size() || length < 1 || length > 64)
        return;
    AlarmDefinition& g = m_groups[id - 1u];
    // The first byte of the name is what marks a slot as used.
    if (g.name[0] != 0)
        return;
    // The copy brings no terminator and clears nothing, so it counts on the rest of the name field
    // being zero in an unused slot.
    std::memcpy(g.name, name, length);
    g.groupId = id;
}

// Fills one alarm slot from scratch. A position out of range, a null, empty or overlong name, or a
// slot with any flag set ends the call with nothing changed.
void CalarmsApp::DefineAlarm(uint32_t position, const char* name, uint8_t inputArray, uint16_t inputIndex,
                             uint8_t compare, uint8_t flags, uint16_t group, uint8_t limitArray, uint16_t limitIndex)
{
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    // The position is zero-based, so the configured count itself is already out of range: with
    // systemAlarms at 64 the last accepted position is 63 and the extended alarms are all dropped
    // here.
    if (position >= m_cfg.systemAlarms || position >= m_defs.size() || length < 1 || length > 64)
        return;
    AlarmDefinition& d = m_defs[position];
    // Any flag marks the slot as taken. A default stored with flags 0 leaves its slot open, so a
    // later call for the same position writes it anew.
    if (d.flags != 0)
        return;
    // Fields not set below rely on this clear: enableMode 0 ties the alarm to no condition
    // register, delayUnit 0 means seconds and delayScale 0 whole units. It also supplies the zero
    // that ends the name.
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.name, name, length);
    d.input = Register{m_appNo, inputArray, inputIndex};
    d.compareType = compare;
    d.flags = flags;
    d.groupId = group;
    // Compare types 3 and 4 get no delay; the others get 3 seconds for both setting and clearing.
    // An alarm on register 7.0 with compare 2 thus starts with 3.0, one on 150.4 with compare 3
    // starts with 0.0.
    const float delay = compare != 3 && compare != 4 ? 3.0f : 0.0f;
    d.setDelay = delay;
    d.clearDelay = delay;
    // This has to follow the clear and the setting of setDelay, because ToSeconds is handed the
    // definition as well as the value.
    d.setDelaySeconds = ToSeconds(d, d.setDelay);
    // Only 0 and 0 together mean a fixed limit. The rows on array 150 take that path, and their
    // fixedLimit stays 0.0 from the clear.
    if (limitArray != 0 || limitIndex != 0)
        d.limit = Register{m_appNo, limitArray, limitIndex};
    else
        d.fixedLimitFlag = 1;
    // Only mode 2 latches, so a default alarm does not.
    d.latchMode = 1;
}

// Offers each default that suits the owner type to DefineGroup and DefineAlarm, which decide slot
// by slot whether to store it. The counts in m_cfg and the sizes of m_groups and m_defs have to be
// set before the call, since nothing here enlarges them and whatever does not fit is passed over.
void CalarmsApp::BuildDefaults(uint8_t ownerType)
{
    for (const GroupDefaultRow& g : kGroupDefaultRows)
        if (Applies(g.type, ownerType))
            DefineGroup(g.id, g.name);
    // These rows cover positions 0 to 63 and 240 and 241; the loop after them covers the rest up
    // to 252, so the two never compete for a slot.
    for (const AlarmDefaultRow& r : kAlarmDefaultRows)
        if (Applies(r.type, ownerType))
            DefineAlarm(r.position, r.name, r.inputArray, r.inputIndex, r.compare, r.flags, r.group, r.limitArray,
                        r.limitIndex);
    // The extended alarms do not depend on the owner type: each run is offered the same 187, the
    // 189 names less the two skipped.
    for (uint16_t n = kFirstExtended; n < 253; ++n) {
        // Positions 240 and 241 come from the row table with flags 0 and group 0. As flags 0
        // leaves a slot open, without this skip the loop would overwrite them as enabled and
        // logged alarms of group 8.
        if (n == 240 || n == 241)
            continue;
        // For n = 64 this stores the first name with input 150.64, compare 3, flags 5 and group 8,
        // and the two zeros make it a fixed limit of 0.0.
        DefineAlarm(n, kExtendedAlarmNames[n - kFirstExtended], 150, n, 3, 5, 8, 0, 0);
    }
    // Raised on every call, even when all slots were taken and nothing was stored.
    m_defsChanged = 1;
}
