/*
 * Derives gas properties such as compressibility, relative density, heating value, Wobbe number,
 * liquid content and density from a gas composition and a table of per-component constants, and
 * hands them to the flow run and to a register interface. Settings, table rows and unit codes live
 * in one byte block, m_block, addressed by offset and saved whole as the configuration file. A
 * configuration names its table, so LoadConfiguration ends by calling LoadTable, which lines up
 * the table rows with the component codes held in the block. CalcGasFactors must fill the
 * normalised shares m_x before Calculate reads them. Loads and accepted register writes raise
 * m_recalc, and ApplyToRun recalculates only when that flag or its inputs changed.
 */
#include "tubeApp/gasFactors/GasFactors.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include "cnvrtApp/Cnvrt.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/jxArray.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "flowcalc/gasProps/Nx19.h"
#include "tubeApp/tubeApp/tubeApp.h"
#include "qxCommon/UnitConstants.h"
#include "qxCommon/ByteHelpers.h"

using namespace gasfactors;

namespace {

// Record numbers in the app's unit table. kRecTable is the first of five consecutive records, 65
// to 69, which take pressure, temperature, liquid and the two heating value units in the order of
// the bytes from kGUnitPressure.
constexpr uint16_t kRecPressure = 2, kRecTemperature = 5, kRecDensity = 8, kRecHvVolume = 9, kRecHvMass = 10,
                   kRecVelocity = 34, kRecLiquid = 64, kRecTable = 65;
// Two separate code groups: the first three are pressure units, the last two temperature units.
// The k is only the constant prefix, so kPa is the code for pascals.
constexpr uint8_t kPsia = 4, kMpa = 8, kPa = 9, kDegF = 1, kKelvin = 3;
// Liquid content per volume (the engine's other groups are named in Cnvrt.h).
constexpr uint8_t kGroupLiquid = 32;
// The calculation refused its inputs or gave no finite result.
constexpr int kInputFault = -1;

// Analysis item (component code 0-20) -> place in the AGA-8 composition.
constexpr int kAga8Place[21] = {1, 2, 6, 5, 19, 0, 3, 4, 11, 10, 13, 12, 14, 15, 16, 17, 18, 9, 8, 7, 20};
// Places in the AGA-8 array, not component codes. They have to agree with kAga8Place: component
// code 5 goes to place 0, code 3 to place 5.
constexpr int kAgaCh4 = 0, kAgaN2 = 1, kAgaCo2 = 2, kAgaH2o = 5, kAgaIc5 = 12, kAgaNc6 = 14, kAgaNc7 = 15,
              kAgaNc10 = 18;

// Hydrogen and carbon atoms of a component code (carbon 0: none).
void Atoms(uint8_t code, int* h, int* c)
{
    // Indexed by code minus 5, so code 5 gives 4 hydrogens and 1 carbon, which is methane, and
    // code 7 gives propane. The repeated 10 and 12 are the two isomers each of butane and pentane.
    static constexpr int kH[12] = {4, 6, 8, 10, 10, 12, 12, 14, 16, 18, 20, 22};
    *h = *c = 0;
    // Codes outside the ranges below keep zero carbon, which callers must test before dividing.
    // Codes 56 to 60 are worked out instead of looked up: 56 gives 11 carbons and 2 * 11 + 2 = 24
    // hydrogens.
    if (code >= 5 && code <= 16) {
        *h = kH[code - 5];
        static constexpr int kC[12] = {1, 2, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10};
        *c = kC[code - 5];
    } else if (code == 36) {
        *h = 12;
        *c = 5;
    } else if (code >= 56 && code <= 60) {
        *c = code - 45;
        *h = 2 * *c + 2;
    }
}

// Selects the columns that count towards the molar mass used for the mass basis in Calculate.
// Other codes, such as 22, still enter the full relative density sum.
bool InSums(uint8_t code) { return code < 21 || code == 36 || (code >= 56 && code <= 60); }

// Temperature of unit code into deg F through the units' own degF -> unit map.
double ToFahrenheit(uint8_t unit, double v)
{
    // Samples the degF-to-unit map at 0 and 100 degF and inverts the straight line through both.
    // For Celsius the samples are about -17.78 and 37.78, so 15 gives (15 + 17.78) * 100 / 55.56 =
    // 59 degF.
    const double at0 = FahrenheitToTempUnit(unit, 0.0f);
    const double slope = FahrenheitToTempUnit(unit, 100.0f) - at0;
    // A zero slope means the map does not vary with temperature, so the value passes through
    // instead of dividing by zero.
    return slope == 0.0 ? v : (v - at0) * 100.0 / slope;
}

void CopyText(char* out, const uint8_t* in)
{
    // Copies a fixed length whatever the text holds, so the source needs kNameSize - 1 readable
    // bytes and the target kNameSize. The forced zero ends names that fill their field.
    std::memcpy(out, in, kNameSize - 1);
    out[kNameSize - 1] = 0;
}

template <typename T>
T At(const uint8_t* p, uint32_t off)
{
    return LoadLe<T>(p, off);
}

std::string AppDirOf(const CtubeApp* app)
{
    // An absent app or directory becomes an empty string, so callers can append to the result
    // without a check.
    const char* d = app != nullptr ? app->GetAppDir() : nullptr;
    return d != nullptr ? d : "";
}

bool SameNoCase(const char* a, const char* b)
{
    // The casts matter because tolower is undefined for negative char values.
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // Equal only when both strings ended together, so a prefix does not match a longer text.
    return *a == *b;
}

}  // namespace

bool gasfactors::IsPlainFileName(const char* name, uint32_t capacity)
{
    if (name == nullptr)
        return false;
    // A name that fills the whole capacity has no terminator inside it and is refused along with
    // the empty one. This also bounds the strstr call below.
    const size_t n = strnlen(name, capacity);
    if (n == 0 || n >= capacity)
        return false;
    // Separators and the drive colon are refused because ResolvePath joins the name directly to a
    // folder.
    for (size_t i = 0; i < n; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':')
            return false;
    // Two dots are refused anywhere, even in the middle of a name such as a..b.
    return std::strstr(name, "..") == nullptr;
}

template <typename T>
T CGasFactors::Get(uint32_t off) const
{
    return At<T>(m_block, off);
}

template <typename T>
void CGasFactors::Put(uint32_t off, T v)
{
    // memcpy is used because block offsets need not be aligned for T. Callers spell out Put<float>
    // so that a double argument is narrowed to four bytes and does not overwrite the next field.
    std::memcpy(m_block + off, &v, sizeof v);
}

// ---- Construction and files ------------------------------------------------------------------------------

CGasFactors::CGasFactors(CtubeApp* owner) : m_owner(owner)
{
    // The unit conversions of the tables need the units engine.
    Cnvrt.Load();
    // SetDefaults does not touch the codes, and 0 is a valid component code, so the columns have
    // to be marked unused before anything else. A successful ReadConfig replaces the whole block,
    // codes included.
    std::memset(m_block + kGCodes, kUnused, kColumns);
    const bool read = ReadConfig();
    if (!read) {
        SetDefaults();
        WriteConfig();
    }
    // The reference conditions are members outside the block, so they are not saved and start from
    // the base conditions on each construction.
    m_refPressure = Get<float>(kGBasePressure);
    m_refTemperature = Get<float>(kGBaseTemperature);
    NVX_String folder(kFolder);
    NVX_String cold = MapColdPath(folder);
    // Files are brought back from the cold copy before LoadConfiguration looks for them in the
    // folder.
    if (DirExists(cold, true)) {
        DirCreate(kFolder);
        CopyFromCold(folder, true);
    }
    // LoadConfiguration overwrites the method with the one from the .cft file. A method read from
    // the saved block wins and is put back below; with fresh defaults the one from the .cft
    // stands.
    const uint8_t method = Byte(kGMethod);
    char name[kNameSize];
    CopyText(name, m_block + kGConfigName);
    LoadConfiguration(name);
    if (read)
        m_block[kGMethod] = method;
    // With m_recalc raised, the first ApplyToRun calculates even if its inputs happen to equal the
    // stored ones.
    m_lastResult = 0;
    m_recalc = 1;
}

CGasFactors::~CGasFactors() = default;

void CGasFactors::SetName(uint32_t off, const char* text)
{
    // Clearing the full field first removes the tail of a longer old name and leaves the last byte
    // as terminator.
    std::memset(m_block + off, 0, kNameSize);
    std::memcpy(m_block + off, text, strnlen(text, kNameSize - 1));
}

void CGasFactors::SetDefaults()
{
    SetName(kGConfigName, kDefaultConfiguration);
    Put<float>(kGBasePressure, kGasBasePressurePsiaF);
    Put<float>(kGWaterPressure, kGasBasePressurePsiaF);
    Put<float>(kGBaseTemperature, 60.0f);
    Put<float>(kGWaterTemperature, 60.0f);
    Put<float>(kGWaterSaturation, 100.0f);
    Put<float>(kGAirZ, 0.999566f);
    Put<float>(kGAirMolarMass, 28.9625f);
    m_block[kGUnitsToApp] = 1;
    // Codes 4 and 1 are kPsia and kDegF. Code 1 stands for Gal/Kft3 and Btu/SCF in the lists of
    // DetectUnits.
    m_block[kGUnitPressure] = 4;
    m_block[kGUnitTemperature] = 1;
    m_block[kGUnitLiquid] = 1;
    m_block[kGUnitHvVolume] = 1;
    m_block[kGUnitHvMass] = 1;
}

bool CGasFactors::ReadConfig()
{
    if (m_owner == nullptr)
        return false;
    const std::string path = AppDirOf(m_owner) + "\\" + kConfigFile;
    FileHeader3 h{};
    OSAL_FILE f = m_owner->OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // A file shorter than the block leaves the remaining bytes zero.
    uint8_t block[kBlockSize] = {};
    const uint32_t n = FileRead(f, block, kBlockSize);
    FileClose(f);
    // Accepts only a file written for the same app type and by a version no newer than the running
    // one.
    if (h.type != m_owner->GetType() || h.version > m_owner->GetVersion() || n == 0)
        return false;
    // Copied only after the checks, so a refused file leaves m_block as it was for SetDefaults.
    std::memcpy(m_block, block, kBlockSize);
    return true;
}

bool CGasFactors::WriteConfig()
{
    if (m_owner == nullptr)
        return false;
    const std::string path = AppDirOf(m_owner) + "\\" + kConfigFile;
    // The same type and version that ReadConfig compares.
    const FileHeader3 h{m_owner->GetType(), m_owner->GetVersion()};
    OSAL_FILE f = m_owner->CreateHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // A short write discards the file instead of closing it as complete.
    if (FileWrite(f, m_block, kBlockSize) != kBlockSize) {
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}

std::string CGasFactors::ResolveFolder() const
{
    // The first existing folder wins: kFolder itself, then kFolder below the app directory. The
    // app directory is the last resort and is returned without an existence test.
    if (DirExists(kFolder))
        return kFolder;
    const std::string app = AppDirOf(m_owner);
    const std::string inApp = app + kFolder;
    if (DirExists(inApp.c_str()))
        return inApp;
    return app;
}

std::string CGasFactors::ResolvePath(const char* name, const char* ext) const
{
    // An empty result signals a refused name, so callers test for it before touching the disk.
    if (!IsPlainFileName(name))
        return std::string();
    return ResolveFolder() + "\\" + name + ext;
}

void CGasFactors::SaveToCold()
{
    const std::string folder = ResolveFolder();
    NVX_String dir(folder.c_str());
    if (!DirExists(dir))
        return;
    CopyToCold(dir, L"*.cft", false);
    CopyToCold(dir, L"*.gft", false);
}

int CGasFactors::FileCount(const char* ext) const
{
    const std::string pattern = ResolveFolder() + "\\*" + ext;
    // The list is owned here and freed on return. A null list counts as no files.
    std::unique_ptr<CStringSort> list(DirList(MapDataPath(pattern.c_str()), false, true));
    return list ? list->GetSize() : 0;
}

bool CGasFactors::FileName(const char* ext, int n, char* out65) const
{
    // Cleared first, so a failed lookup still gives the caller an empty string.
    std::memset(out65, 0, kNameSize);
    const std::string pattern = ResolveFolder() + "\\*" + ext;
    // The folder is listed anew on each call, so an index belongs to the folder's content at that
    // moment and may name another file after one is added or removed.
    std::unique_ptr<CStringSort> list(DirList(MapDataPath(pattern.c_str()), false, true));
    if (!list || n < 0 || n >= list->GetSize())
        return false;
    std::string name = (*list)[n].Narrow();
    // Cut at the first dot: rich.cft is listed as rich, the form ResolvePath expects because it
    // adds the extension itself.
    if (const size_t dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    std::memcpy(out65, name.data(), std::min<size_t>(name.size(), kNameSize - 1));
    return true;
}

bool CGasFactors::LoadConfiguration(const char* name)
{
    const std::string path = ResolvePath(name, ".cft");
    // Only a refused name or an absent file fails. Once the file exists the function returns true,
    // and content that does not pass the checks below merely reloads the current table.
    if (path.empty() || !FileExists(path.c_str()))
        return false;
    uint8_t cft[kCftSize] = {};
    const uint32_t n = FileRead(path.c_str(), cft, kCftSize, 0);
    char table[kNameSize];
    // Starts with the table already in use, so there is a name to load when the .cft content is
    // not accepted.
    CopyText(table, m_block + kGTableName);
    bool tableRead = false;
    uint32_t tableBytes = 0;
    uint8_t gft[kTableSize] = {};
    // LoadTable sets this status byte to 1, so the value to keep is held here and written back
    // after it.
    uint8_t status2 = m_block[kGStatus1 + 1];
    // The length is checked before any field is read; the first two bytes are the file type and a
    // format number of at most 3.
    if (n >= kCftMinSize && cft[0] == kFileType && cft[1] <= 3) {
        CopyText(table, cft + kCTableName);
        const std::string tablePath = ResolvePath(table, ".gft");
        if (!tablePath.empty() && FileExists(tablePath.c_str()) &&
            (tableBytes = FileRead(tablePath.c_str(), gft, kTableSize, 0)) >= kTableMinSize &&
            gft[0] == kFileType && gft[1] < 4) {
            // The codes must be in the block before LoadTable runs, because it gives rows only to
            // columns whose code it finds there. With the old codes, components new in this table
            // would get no values.
            std::memcpy(m_block + kGCodes, gft + kTCodes, kColumns);
            // A short table has no unit selections of its own.
            tableRead = tableBytes > 829;
        }
        m_block[kGSetting2] = cft[kCSettings];
        m_block[kGBasis] = cft[kCSettings + 1];
        m_block[kGMethod] = cft[kCSettings + 2];
        m_block[kGWaterBasis] = cft[kCSettings + 3];
        m_block[kGSetting1] = cft[kCSettings + 4];
        for (int i = 0; i < kColumns; ++i) {
            // Names come straight from the file, so the last byte of each is forced to zero.
            std::memcpy(m_block + kGNames + i * kNameSize, cft + kCNames + i * kNameSize, kNameSize);
            m_block[kGNames + i * kNameSize + kNameSize - 1] = 0;
        }
        std::memcpy(m_block + kGCfgBlock1, cft + kCBlocks, 58);
        std::memcpy(m_block + kGRefs, cft + kCRefs, 348);
        // Each reference is four bytes, three sets of kColumns entries. Where the second byte is
        // 90, 97 or 78, the first is replaced by this app's own number, so the entry refers to the
        // app that loads the file and not the one stored in it.
        for (uint32_t r = 0; r < 3 * kColumns; ++r) {
            uint8_t* ref = m_block + kGRefs + 4 * r;
            if (ref[1] == 90 || ref[1] == 97 || ref[1] == 78)
                ref[0] = m_owner != nullptr ? m_owner->GetAppNo() : ref[0];
        }
        status2 = cft[kCStatus2];
        // Files shorter than kCftSize do not reach this setting. It is then derived from the basis
        // byte: basis 3 gives 1, any other 0.
        m_block[kGSetting5] = n >= kCftSize ? cft[kCSetting5] : (cft[kCSettings + 1] == 3 ? 1 : 0);
    }
    // The name is stored only once its table has loaded, so the block does not name a table that
    // was refused.
    if (LoadTable(table))
        SetName(kGTableName, table);
    if (tableRead) {
        // Five consecutive bytes: pressure, temperature, liquid, heating value per volume and per
        // mass. They are set again here from the file after LoadTable has run its own detection
        // and exchange with the app.
        std::memcpy(m_block + kGUnitPressure, gft + kTUnitPressure, 5);
        // Row B was converted to the unit of byte 831; keep its label.
        if (tableBytes == kTableSize && gft[kTRowBUnit] != gft[kTUnitLiquid])
            m_block[kGUnitLiquid] = gft[kTUnitLiquid];
    }
    // Has to follow LoadTable, which sets both of these bytes to 1.
    m_block[kGStatus1 + 1] = status2;
    m_block[kGStatus1] = 0;
    CopyUnitCodesToApp();
    m_recalc = 1;
    return true;
}

bool CGasFactors::LoadTable(const char* name)
{
    const std::string path = ResolvePath(name, ".gft");
    if (path.empty() || !FileExists(path.c_str()))
        return false;
    uint8_t t[kTableSize] = {};
    const uint32_t n = FileRead(path.c_str(), t, kTableSize, 0);
    if (n < kTableMinSize || t[0] != kFileType || t[1] >= 4)
        return false;
    // Water's rows A and C are kept aside from the file even when the block has no water column,
    // because Calculate needs them for saturated gas. A table without code 3 leaves the earlier
    // values in place.
    for (int i = 0; i < kColumns; ++i)
        if (t[kTCodes + i] == 3) {
            m_waterRd = At<float>(t, kTRowA + 4 * i);
            m_waterC = At<float>(t, kTRowC + 4 * i);
        }
    // The two offset lists run in parallel; entry r of both must mean the same row.
    static constexpr uint32_t kRowsCfg[5] = {kGRowA, kGRowB, kGRowC, kGRowD, kGRowE};
    static constexpr uint32_t kRowsFile[5] = {kTRowA, kTRowB, kTRowC, kTRowD, kTRowE};
    for (int i = 0; i < kColumns; ++i) {
        // Rows are matched by component code, not by position: if code 5 is the block's column 0
        // and the file's column 7, column 0 takes the values of column 7. Unused or unmatched
        // columns get zeros, so they drop out of the sums.
        const uint8_t code = m_block[kGCodes + i];
        int match = -1;
        for (int j = 0; code != kUnused && j < kColumns && match < 0; ++j)
            if (t[kTCodes + j] == code)
                match = j;
        for (int r = 0; r < 5; ++r) {
            const float v = match < 0 ? 0.0f : At<float>(t, kRowsFile[r] + 4 * match);
            Put<float>(kRowsCfg[r] + 4 * i, v);
        }
    }
    Put<float>(kGTablePressure, At<float>(t, kTPressure));
    Put<float>(kGTableTemperature, At<float>(t, kTTemperature));
    for (int k = 0; k < 3; ++k) {
        std::memcpy(m_block + kGHvVolumeText + k * kNameSize, t + kTTexts + k * kNameSize, kNameSize);
        m_block[kGHvVolumeText + k * kNameSize + kNameSize - 1] = 0;
    }
    m_block[kGTableTemperatureUnit] = t[kTTemperatureUnit];
    m_block[kGTablePressureUnit] = t[kTPressureUnit];
    Put<float>(kGAirMolarMass, At<float>(t, kTAirMolarMass));
    Put<float>(kGAirZ, At<float>(t, kTAirZ));
    m_block[kGStatus1 + 3] = t[kTStatus4];
    // Needs the rows, texts and table unit codes stored above, since it reads the unit texts and,
    // failing those, judges by the size of row values.
    DetectUnits();
    // A longer file carries its own unit selections, which override what was detected. The table's
    // pressure and temperature units then follow them.
    if (n > 829) {
        std::memcpy(m_block + kGUnitPressure, t + kTUnitPressure, 5);
        m_block[kGTablePressureUnit] = m_block[kGUnitPressure];
        m_block[kGTableTemperatureUnit] = m_block[kGUnitTemperature];
    }
    // Only a full-size file holds both bytes. Row B is converted once from the unit it was written
    // in to the selected one, and the code changes with it so the numbers and their label stay
    // together.
    if (n == kTableSize && t[kTRowBUnit] != t[kTUnitLiquid]) {
        m_block[kGUnitLiquid] = t[kTUnitLiquid];
        for (int i = 0; i < kColumns; ++i)
            Put<float>(kGRowB + 4 * i, ConvertLiquid(t[kTRowBUnit], t[kTUnitLiquid], Row(kGRowB, i)));
    }
    if (m_block[kGUnitsToApp] != 0)
        PushUnitsToApp();
    m_block[kGStatus1] = 1;
    m_block[kGStatus1 + 1] = 1;
    m_block[kGStatus1 + 2] = 0;
    m_recalc = 1;
    return true;
}

// ---- Units ------------------------------------------------------------------------------------------------

void CGasFactors::DetectUnits()
{
    // The position in this list is the unit code, so the order is fixed: entry 1 is Btu/SCF, entry
    // 12 kcal/m3.
    static const char* const kHv[] = {"MJ/m3",     "Btu/SCF",   "Btu/MCF",    "Btu/MMCF", "J/m3",
                                      "kJ/m3",     "thrm/USgal", "thrm/UKgal", "thrm/Cngal", "Btu/USgal",
                                      "Btu/UKgal", "Btu/Cangal", "kcal/m3",   "kWhr/m3",  "kcal/cm3"};
    char text[kNameSize];
    CopyText(text, m_block + kGHvVolumeText);
    int hv = -1;
    for (int k = 0; k < 15 && hv < 0; ++k)
        if (SameNoCase(text, kHv[k]))
            hv = k;
    // With no known text the unit is judged from methane, code 5. If there is no such column,
    // Btu/SCF remains.
    if (hv < 0) {
        hv = 1;
        for (int i = 0; i < kColumns; ++i)
            if (m_block[kGCodes + i] == 5) {
                const float d = Row(kGRowD, i);
                // Methane near 1010 gives code 1, Btu/SCF; 37.7 gives code 0, MJ/m3; 9000 gives
                // code 12, kcal/m3. The negated test also sends NaN to code 0.
                hv = d > 8000.0f ? 12 : (d > 2000.0f || !(d > 1000.0f)) ? 0 : 1;
                break;
            }
    }
    m_block[kGUnitHvVolume] = static_cast<uint8_t>(hv);
    m_block[kGUnitHvMass] = hv == 1 ? 1 : 0;

    // Several spellings share one code, so this list needs the parallel code table: Gal/Kft3 and
    // USgal/MCF are both 1.
    static const char* const kLiquid[] = {"l/Km3", "Gal/Kft3", "liter/m3", "USgal/MCF", "ft^3/USgal"};
    static constexpr uint8_t kLiquidCode[] = {0, 1, 0, 1, 2};
    CopyText(text, m_block + kGLiquidText);
    int liquid = -1;
    for (int k = 0; k < 5 && liquid < 0; ++k)
        if (SameNoCase(text, kLiquid[k]))
            liquid = kLiquidCode[k];
    if (liquid < 0) {
        liquid = 1;
        // Judged from propane, code 7: a row B value above 1000 is taken as litres per thousand
        // cubic metres, anything else as gallons per thousand cubic feet.
        for (int i = 0; i < kColumns; ++i)
            if (m_block[kGCodes + i] == 7)
                liquid = Row(kGRowB, i) > 1000.0f ? 0 : 1;
    }
    m_block[kGUnitLiquid] = static_cast<uint8_t>(liquid);
    m_block[kGUnitsToApp] = 1;
    // The selected pressure and temperature units are overwritten with those of the table. The
    // unit setters therefore save the one they are not changing and put it back afterwards.
    m_block[kGUnitPressure] = m_block[kGTablePressureUnit];
    m_block[kGUnitTemperature] = m_block[kGTableTemperatureUnit];
}

void CGasFactors::CopyUnitCodesToApp()
{
    if (m_owner == nullptr || !m_owner->HasUnitTable())
        return;
    for (uint16_t k = 0; k < 5; ++k) {
        UnitRecord r{};
        const uint8_t code = m_block[kGUnitPressure + k];
        // Written only when the app's code differs, so unchanged units cause no write.
        if (m_owner->GetUnitRecord(static_cast<uint16_t>(kRecTable + k), &r) && r.unit != code)
            m_owner->SetUnitCode(static_cast<uint16_t>(kRecTable + k), &code);
    }
}

void CGasFactors::PushUnitsToApp()
{
    // The codes go to the app first, so the texts fetched below are the app's names for the units
    // just set.
    CopyUnitCodesToApp();
    if (m_owner == nullptr || !m_owner->HasUnitTable())
        return;
    char text[kRegValueMax + 1] = {};
    static constexpr uint32_t kTexts[3] = {kGLiquidText, kGHvVolumeText, kGHvMassText};
    // Records 67 to 69, in the order of kTexts. A record without text leaves the stored text
    // alone.
    for (uint16_t k = 0; k < 3; ++k)
        if (m_owner->GetUnitText(static_cast<uint16_t>(kRecTable + 2 + k), text) > 0)
            SetName(kTexts[k], text);
}

uint8_t CGasFactors::AppUnit(uint16_t rec, uint8_t fallback, uint16_t* mods) const
{
    UnitRecord r{};
    // Cleared before any return, so a fallback unit comes with modifiers of zero.
    if (mods != nullptr)
        *mods = 0;
    if (m_owner == nullptr || !m_owner->HasUnitTable() || !m_owner->GetUnitRecord(rec, &r))
        return fallback;
    if (mods != nullptr)
        *mods = r.mods;
    return r.unit;
}

double CGasFactors::AppToPsia(double v) const
{
    return v * PressureUnitFactor(AppUnit(kRecPressure, kPsia), kPsia);
}

double CGasFactors::AppToDegF(double v) const { return ToFahrenheit(AppUnit(kRecTemperature, kDegF), v); }

float CGasFactors::ConvertLiquid(uint8_t from, uint8_t to, float v) const
{
    // Without an owner there is no units engine to ask, and the value is returned unconverted.
    if (from == to || m_owner == nullptr)
        return v;
    return m_owner->ConvertUnits(kGroupLiquid, from, 0, to, 0, v);
}

bool CGasFactors::SetPressureUnit(uint8_t code)
{
    // Read before DetectUnits changes the byte, because the stored table pressure is still in this
    // unit.
    const uint8_t old = m_block[kGUnitPressure];
    if (code == old)
        return true;
    if (code > 10)
        return false;
    // DetectUnits would otherwise reset the temperature selection.
    const uint8_t keepT = m_block[kGUnitTemperature];
    DetectUnits();
    m_block[kGUnitTemperature] = keepT;
    // Converted in two steps through psia: old unit to psia, then psia to the new code. The value
    // and its unit code have to change together or Calculate would misread the table pressure.
    const float psia = Get<float>(kGTablePressure) * PressureUnitFactor(old, kPsia);
    Put<float>(kGTablePressure, psia * PressureUnitFactor(kPsia, code));
    m_block[kGUnitPressure] = code;
    m_block[kGTablePressureUnit] = code;
    if (m_block[kGUnitsToApp] != 0)
        CopyUnitCodesToApp();
    m_block[kGStatus1 + 2] = m_block[kGStatus1 + 3] = 1;
    return true;
}

bool CGasFactors::SetTemperatureUnit(uint8_t code)
{
    const uint8_t old = m_block[kGUnitTemperature];
    if (code == old)
        return true;
    if (code > 3)
        return false;
    const uint8_t keepP = m_block[kGUnitPressure];
    DetectUnits();
    m_block[kGUnitPressure] = keepP;
    // Temperature scales differ in zero point as well as size, so this goes through degF with
    // ToFahrenheit and not through a factor.
    const double f = ToFahrenheit(old, Get<float>(kGTableTemperature));
    Put<float>(kGTableTemperature, FahrenheitToTempUnit(code, static_cast<float>(f)));
    m_block[kGUnitTemperature] = code;
    m_block[kGTableTemperatureUnit] = code;
    if (m_block[kGUnitsToApp] != 0)
        CopyUnitCodesToApp();
    m_block[kGStatus1 + 2] = m_block[kGStatus1 + 3] = 1;
    return true;
}

bool CGasFactors::SetLiquidUnit(uint8_t code)
{
    const uint8_t old = m_block[kGUnitLiquid];
    if (code == old)
        return true;
    if (code > 2)
        return false;
    // Row B holds amounts in the liquid unit, so each column is converted before the code changes.
    // DetectUnits is not called here, so the other selections need no saving.
    for (int i = 0; i < kColumns; ++i)
        Put<float>(kGRowB + 4 * i, ConvertLiquid(old, code, Row(kGRowB, i)));
    m_block[kGUnitLiquid] = code;
    if (m_block[kGUnitsToApp] != 0)
        CopyUnitCodesToApp();
    m_block[kGStatus1 + 2] = m_block[kGStatus1 + 3] = 1;
    return true;
}

bool CGasFactors::SetHvUnit(int which, uint8_t code)
{
    const uint32_t off = which == 0 ? kGUnitHvVolume : kGUnitHvMass;
    if (code == m_block[off])
        return true;
    // The limit of 14 matches the fifteen volume units listed in DetectUnits; the mass group stops
    // at 4.
    if (code > (which == 0 ? 14 : 4))
        return false;
    // Only the code changes here; rows D and E keep their numbers. The pressure and temperature
    // selections are saved because DetectUnits rewrites both.
    const uint8_t keepP = m_block[kGUnitPressure], keepT = m_block[kGUnitTemperature];
    DetectUnits();
    m_block[kGUnitPressure] = keepP;
    m_block[kGUnitTemperature] = keepT;
    m_block[off] = code;
    if (m_block[kGUnitsToApp] != 0)
        CopyUnitCodesToApp();
    m_block[kGStatus1 + 2] = m_block[kGStatus1 + 3] = 1;
    return true;
}

// ---- Registers ----------------------------------------------------------------------------------------------

int CGasFactors::RegisterType(uint8_t sub)
{
    // Type and size have to match what RegisterGet delivers: 0 and 9 are text, 1 and 7 single
    // bytes, 2 to 6 the table rows A to E, and 8 single values.
    switch (sub) {
    case 0: case 9: return RegTypeSTRING;
    case 1: case 7: return RegTypeUCHAR;
    case 2: case 3: case 4: case 5: case 6: case 8: return RegTypeFLOAT;
    default: return RegTypeInvalid;
    }
}

int CGasFactors::RegisterSize(uint8_t sub)
{
    switch (sub) {
    case 0: case 9: return static_cast<int>(kNameSize);
    case 1: case 7: return 1;
    case 2: case 3: case 4: case 5: case 6: case 8: return 4;
    default: return 0;
    }
}

void CGasFactors::ConfigurationName(char* out65) { CopyText(out65, m_block + kGConfigName); }

int CGasFactors::RegisterGet(uint8_t sub, uint16_t index, void* out, const RegAccess& access)
{
    static constexpr uint32_t kRows[5] = {kGRowA, kGRowB, kGRowC, kGRowD, kGRowE};
    char text[kNameSize] = {};
    switch (sub) {
    case 0:
        if (index >= kColumns)
            return 0;
        CopyText(text, m_block + kGNames + index * kNameSize);
        return RegPut(out, access, text, kNameSize);
    case 1:
        return index < kColumns ? RegPut(out, access, m_block + kGCodes + index, 1) : 0;
    case 2: case 3: case 4: case 5: case 6: {
        if (index >= kColumns)
            return 0;
        float v = Row(kRows[sub - 2], index);
        // In molar mode row A is shown as molar mass while the block keeps relative density:
        // 0.5539 * 28.9625 = 16.04. RegisterSet divides by the same number, and both skip it for a
        // zero air mass.
        if (sub == 2 && m_block[kGMolarMode] != 0 && Get<float>(kGAirMolarMass) != 0.0f)
            v *= Get<float>(kGAirMolarMass);
        return RegPutValue(out, access, v);
    }
    case 7: {
        uint8_t v = 0;
        switch (index) {
        case 0: v = m_block[kGMethod]; break;
        case 1: v = m_block[kGSetting1]; break;
        case 2: v = m_block[kGSetting2]; break;
        case 3: v = m_block[kGBasis]; break;
        case 4: v = m_block[kGWaterBasis]; break;
        case 5: v = m_block[kGSetting5]; break;
        // The register is one byte wide, so counts stop at 255 instead of wrapping.
        case 10: v = static_cast<uint8_t>(std::min(FileCount(".cft"), 255)); break;
        case 11: v = static_cast<uint8_t>(std::min(FileCount(".gft"), 255)); break;
        case 12: v = m_block[kGUnitsToApp]; break;
        case 13: case 14: case 15: case 16: case 17: v = m_block[kGUnitPressure + index - 13]; break;
        case 18: v = m_block[kGHvMode]; break;
        case 19: v = m_block[kGEnabled]; break;
        case 20: v = m_block[kGSoundEnabled]; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 8: {
        float v = 0.0f;
        switch (index) {
        case 0: v = Get<float>(kGBasePressure); break;
        case 1: v = Get<float>(kGBaseTemperature); break;
        case 2: v = m_refPressure; break;
        case 3: v = m_refTemperature; break;
        case 4: v = Get<float>(kGTablePressure); break;
        case 5: v = Get<float>(kGTableTemperature); break;
        case 6: v = Get<float>(kGAirMolarMass); break;
        case 7: v = Get<float>(kGAirZ); break;
        case 8: v = Get<float>(kGWaterSaturation); break;
        case 19:
            // Worked out through the owner on each read, unlike the other results, which come from
            // the last calculation.
            m_results[kResSpeedOfSound] = m_owner != nullptr ? static_cast<float>(m_owner->CalcGasFactorValue()) : 0.0f;
            v = m_results[kResSpeedOfSound];
            break;
        default:
            if (index < 9 || index > 18)
                return 0;
            // Registers 9 to 18 are results 0 to 9, in the order of the out array in Calculate.
            v = m_results[index - 9];
        }
        return RegPutValue(out, access, v);
    }
    case 9:
        if (index == 0 || index == 1) {
            CopyText(text, m_block + (index == 0 ? kGTableName : kGConfigName));
        } else if (index == 2 || index == 3) {
            if (m_owner != nullptr && m_owner->HasUnitTable())
                m_owner->GetUnitText(index == 2 ? kRecPressure : kRecTemperature, text);
            text[kNameSize - 1] = 0;
        } else if (index >= 100 && index < 200) {
            // Index 100 is the first .cft file and 200 the first .gft file. An index past the end
            // returns an empty text, not an error, because FileName clears its output first.
            FileName(".cft", index - 100, text);
        } else if (index >= 200) {
            FileName(".gft", index - 200, text);
        } else {
            return 0;
        }
        return RegPut(out, access, text, kNameSize);
    default:
        return 0;
    }
}

int CGasFactors::RegisterSetText(uint16_t index, const void* in, const RegAccess& access)
{
    if (index > 1)
        return 0;
    char name[kNameSize] = {};
    // Takes at least one byte and at most kNameSize - 1, so the zero-filled buffer keeps its
    // terminator.
    std::memcpy(name, in, std::min<uint32_t>(std::max<uint32_t>(access.size, 1), kNameSize - 1));
    if (!IsPlainFileName(name))
        return 0;
    if (index == 0) {
        // The name is stored only after a successful load, and a refused one returns 0, so
        // RegisterSet saves nothing.
        if (!LoadTable(name))
            return 0;
        SetName(kGTableName, name);
    } else {
        if (!LoadConfiguration(name))
            return 0;
        SetName(kGConfigName, name);
    }
    return static_cast<int>(kNameSize);
}

int CGasFactors::RegisterSetByte(uint16_t index, uint8_t v)
{
    switch (index) {
    case 0: m_block[kGMethod] = v; break;
    case 1: m_block[kGSetting1] = v; break;
    case 2: m_block[kGSetting2] = v; break;
    case 3: m_block[kGBasis] = v; break;
    case 4: m_block[kGWaterBasis] = v; break;
    case 5: m_block[kGSetting5] = v; break;
    case 18:
        m_block[kGHvMode] = v;
        // The heating value mode affects the run only while the calculation is enabled, so only
        // then is a recalculation requested.
        if (IsEnabled() && m_owner != nullptr)
            m_owner->State().recalcRequest = 1;
        break;
    case 19: {
        const uint8_t old = m_block[kGEnabled];
        m_block[kGEnabled] = v;
        if (m_owner != nullptr) {
            m_owner->State().recalcRequest = 1;
            // A write of the same value still requests a recalculation but is not logged.
            if (old != v)
                m_owner->LogRegisterChange(727, &old, &v, 1);
        }
        break;
    }
    case 20: m_block[kGSoundEnabled] = v; break;
    // Units are written at 80 to 84 but read at 13 to 17. The setters convert stored values where
    // needed and refuse codes out of range.
    case 80: if (!SetPressureUnit(v)) return 0; break;
    case 81: if (!SetTemperatureUnit(v)) return 0; break;
    case 82: if (!SetLiquidUnit(v)) return 0; break;
    case 83: if (!SetHvUnit(0, v)) return 0; break;
    case 84: if (!SetHvUnit(1, v)) return 0; break;
    default: return 0;
    }
    return 1;
}

int CGasFactors::RegisterSetFloat(uint16_t index, float v)
{
    // The zeros at 2 and 3 are placeholders. Those indices go to members outside the block and
    // must be caught before the table is used, or they would write at offset 0.
    static constexpr uint32_t kOffsets[9] = {kGBasePressure, kGBaseTemperature, 0, 0, kGTablePressure,
                                             kGTableTemperature, kGAirMolarMass, kGAirZ, kGWaterSaturation};
    if (index == 2)
        m_refPressure = v;
    else if (index == 3)
        m_refTemperature = v;
    else if (index < 9)
        Put<float>(kOffsets[index], v);
    else if (index <= 19)
        m_results[index - 9] = v;
    else
        return 0;
    return 4;
}

int CGasFactors::RegisterSet(uint8_t sub, uint16_t index, const void* in, const RegAccess& access)
{
    static constexpr uint32_t kRows[5] = {kGRowA, kGRowB, kGRowC, kGRowD, kGRowE};
    if (in == nullptr)
        return 0;
    int n = 0;
    switch (sub) {
    case 1:
        if (index >= kColumns)
            return 0;
        // Only the code changes; the rows of this column keep their values until a table is
        // loaded.
        m_block[kGCodes + index] = ValueAt<uint8_t>(in);
        n = 1;
        break;
    case 2: case 3: case 4: case 5: case 6: {
        if (index >= kColumns)
            return 0;
        float v = ValueAt<float>(in);
        if (sub == 2 && m_block[kGMolarMode] != 0 && Get<float>(kGAirMolarMass) != 0.0f)
            v /= Get<float>(kGAirMolarMass);
        Put<float>(kRows[sub - 2] + 4u * index, v);
        n = 4;
        break;
    }
    case 7: n = RegisterSetByte(index, ValueAt<uint8_t>(in)); break;
    case 8: n = RegisterSetFloat(index, ValueAt<float>(in)); break;
    case 9: n = RegisterSetText(index, in, access); break;
    default: return 0;
    }
    // A refused write neither saves the block nor triggers a calculation.
    if (n == 0)
        return 0;
    WriteConfig();
    m_recalc = 1;
    return n;
}

// ---- Calculation --------------------------------------------------------------------------------------------

int CGasFactors::CalcGasFactors(const float* analysis, int count, float refP, float refT, float basePressure,
                                float baseTemperature, float zAir)
{
    std::fill(std::begin(m_x), std::end(m_x), 0.0);
    // Stored in the block because Calculate reads its base conditions and air compressibility from
    // there and takes no arguments.
    Put<float>(kGBasePressure, basePressure);
    Put<float>(kGBaseTemperature, baseTemperature);
    Put<float>(kGAirZ, zAir);
    // Zero for both reference values means use the base conditions, which is how ApplyToRun calls
    // this. If only one is zero, it is taken as given.
    const bool both0 = refP == 0.0f && refT == 0.0f;
    m_refPressure = both0 ? basePressure : refP;
    m_refTemperature = both0 ? baseTemperature : refT;
    if (count == 0)
        count = 21;
    // Item k goes to the first column whose code is k. Items without a column are dropped, and the
    // shares that remain are scaled up to a sum of 1 below.
    for (int k = 0; analysis != nullptr && k < count; ++k)
        for (int i = 0; i < kColumns; ++i)
            if (m_block[kGCodes + i] == k) {
                m_x[i] = analysis[k];
                break;
            }
    double sum = 0.0;
    for (double v : m_x)
        sum += v;
    // An empty analysis puts the whole share in column 0 instead of dividing by zero. Otherwise
    // percent and fractions both work: 95 and 5 become 0.95 and 0.05.
    if (sum == 0.0)
        m_x[0] = 1.0;
    else
        for (double& v : m_x)
            v /= sum;
    m_lastResult = Calculate();
    return m_lastResult;
}

float CGasFactors::CalcMethaneNumber(const double* x, const uint8_t* codes) const
{
    double r = 0.0;
    for (int i = 0; i < kColumns; ++i) {
        int h = 0, c = 0;
        Atoms(codes[i], &h, &c);
        // Sums the hydrogen-to-carbon ratio weighted by share; columns without carbon add nothing.
        if (c != 0)
            r += x[i] * h / c;
    }
    // For pure methane r is 4, the cubic gives 140.10, and the last step 1.624 * 140.10 - 119.1 =
    // 108.4.
    const double mon = -406.14 + 508.04 * r - 173.55 * r * r + 20.17 * r * r * r;
    return static_cast<float>(1.624 * mon - 119.1);
}

void CGasFactors::CalcAga8Z(float tempF, float pressPsia, Aga8Composition& dry, Aga8Composition& wet, double* zDry,
                            double* zWet) const
{
    // Each gas gets its own zeroed property set. If the calculation reports an error, its
    // compressibility falls back to 1, the ideal gas.
    Aga8DetailProps props{};
    *zDry = CAGA8::CalcBaseFromComposition(dry, props, tempF, pressPsia) == 0 ? props.Zb : 1.0;
    Aga8DetailProps wetProps{};
    *zWet = CAGA8::CalcBaseFromComposition(wet, wetProps, tempF, pressPsia) == 0 ? wetProps.Zb : 1.0;
}

int CGasFactors::Calculate()
{
    const uint8_t* codes = m_block + kGCodes;
    const double pb = AppToPsia(Get<float>(kGBasePressure));
    // The table pressure is in the table's own unit, while the base and water conditions are in
    // the app's unit.
    const double pt = Get<float>(kGTablePressure) * PressureUnitFactor(m_block[kGTablePressureUnit], kPsia);
    const double tw = AppToDegF(Get<float>(kGWaterTemperature));
    const double pw = AppToPsia(Get<float>(kGWaterPressure));
    const double tb = AppToDegF(Get<float>(kGBaseTemperature));
    const double tbK = FahrenheitToTempUnit(kKelvin, static_cast<float>(tb));
    const double pbMpa = pb * PressureUnitFactor(kPsia, kMpa);
    const double mAir = Get<float>(kGAirMolarMass);
    const double zAir = Get<float>(kGAirZ);
    const double sat = Get<float>(kGWaterSaturation);
    const uint8_t method = m_block[kGMethod], basis = m_block[kGBasis], waterBasis = m_block[kGWaterBasis];
    // Carries volume-based values from the table pressure to the base pressure: 14.73 over a table
    // at 14.696 gives 1.0023. A zero on either side means no correction.
    const double r = (pb != 0.0 && pt != 0.0) ? pb / pt : 1.0;
    std::fill(std::begin(m_colLiquid), std::end(m_colLiquid), 0.0f);
    std::fill(std::begin(m_colRd), std::end(m_colRd), 0.0f);
    // Cleared before the checks, so refused inputs are not tried again until something changes.
    m_recalc = 0;
    // Inputs that would give infinite or NaN results are refused whole.
    if (!(pb > 0.0) || !(tbK > 0.0))
        return kInputFault;

    // Two sets of shares run side by side: xd and dry without added water, xw and wet with it. The
    // x arrays follow the table columns, the other two the AGA-8 places.
    double xd[kColumns], xw[kColumns];
    std::copy(std::begin(m_x), std::end(m_x), xd);
    std::copy(std::begin(m_x), std::end(m_x), xw);

    double wet[21] = {};
    double c6plus = 0.0, c22 = 0.0;
    bool hasC22 = false;
    for (int i = 0; i < kColumns; ++i) {
        const uint8_t c = codes[i];
        // AGA-8 has fewer places than there are codes, so both 11 and 36 are added to isopentane
        // and the heavier alkanes 56 to 60 to decane. These use += because several columns can
        // land on one place.
        if (c == 11 || c == 36)
            wet[kAgaIc5] += m_x[i];
        else if (c == 16 || (c >= 56 && c <= 60))
            wet[kAgaNc10] += m_x[i];
        else if (c <= 20)
            wet[kAga8Place[c]] = m_x[i];
        if ((c >= 12 && c <= 16) || (c >= 56 && c <= 60))
            c6plus += m_x[i];
        if (c == 22) {
            hasC22 = true;
            c22 = m_x[i];
        }
    }
    // Code 22 is split evenly between hexane and heptane, so 0.004 becomes 0.002 each. This
    // happens only when no column from hexane upwards has a share, so the heavy part is not
    // counted twice.
    if (hasC22 && c6plus == 0.0) {
        wet[kAgaNc6] += c22 / 2;
        wet[kAgaNc7] += c22 / 2;
    }
    double dry[21];
    std::copy(std::begin(wet), std::end(wet), dry);

    double yw = wet[kAgaH2o];
    // Water in the analysis takes precedence. Otherwise the content is estimated from the
    // saturation setting, which needs a positive water pressure because it is divided by.
    if (yw == 0.0 && sat != 0.0) {
        double y;
        if (!(pw > 0.0))
            return kInputFault;
        // The full correlation is used away from 60 degF or when the water pressure is more than
        // 0.1 psi from base. Near those conditions the short form is enough: 0.2564 / 14.73 =
        // 0.0174.
        if (tw != 60.0 || std::fabs(pw - pb) > 0.1) {
            const double a = std::exp(25.36794227 - 7170.42747964 / (tw + 389.5293906));
            const double b = std::exp(15.97666211 - 7737.37631961 / (tw + 483.28778105));
            const double w = a / pw + b;
            // Turns pounds of water per million cubic feet into a mole fraction with the ideal gas
            // law. 10.7316 is the gas constant in psia, cubic feet, pound-moles and degrees
            // Rankine, so the temperature has to be absolute.
            y = w * 10.7316 * (tb + kRankineOffset) / (pb * 18.01525 * 1e6);
        } else {
            y = 0.2564 / pw;
        }
        // The setting is in percent, so 100 means fully saturated.
        yw = y * sat * 0.01;
    }
    m_waterPercent = 0.0;
    // Scales the 21 places to a sum of 1; an empty composition becomes pure methane.
    auto normalise = [](double* x) {
        double s = 0.0;
        for (int k = 0; k < 21; ++k)
            s += x[k];
        if (s == 0.0)
            x[kAgaCh4] = 1.0;
        else
            for (int k = 0; k < 21; ++k)
                x[k] /= s;
    };
    if (yw > 0.0) {
        // The other components shrink to make room for the water: with yw = 0.0174 each is
        // multiplied by 0.9826.
        for (int k = 0; k < 21; ++k)
            if (k != kAgaH2o)
                wet[k] *= 1.0 - yw;
        wet[kAgaH2o] = yw;
        for (double& v : xw)
            v *= 1.0 - yw;
        for (int i = 0; i < kColumns; ++i)
            if (codes[i] == 3)
                xd[i] = 0.0;
        normalise(wet);
        normalise(dry);
        m_waterPercent = 100.0 * yw;
    }

    const float methane = CalcMethaneNumber(m_x, codes);

    // The wet sums start with the water share times water's own row A value, since the table may
    // have no water column. The S sums cover only the columns accepted by InSums and serve the
    // mass basis.
    double gd = 0.0, gw = yw * m_waterRd, gdS = 0.0, gwS = yw * m_waterRd;
    for (int i = 0; i < kColumns; ++i) {
        const double a = Row(kGRowA, i);
        gd += xd[i] * a;
        gw += xw[i] * a;
        if (InSums(codes[i])) {
            gdS += xd[i] * a;
            gwS += xw[i] * a;
        }
        m_colRd[i] = static_cast<float>(xd[i] * a);
    }
    // Ideal molar density in kmol/m3 from MPa and K: 0.101325 / (0.00831451 * 288.15) = 0.0423.
    const double rhoB = pbMpa / (0.00831451f * tbK);
    double sd = 1.0, sw = 1.0;
    // Basis 1 divides by the molar mass, relative density times that of air, to get values per
    // mass: about 16.04 for methane. Basis 2 multiplies by molar density to get values per volume,
    // and the others take the rows as they stand.
    if (basis == 1) {
        // Written as a negated comparison so that NaN is refused as well as zero and negative
        // sums.
        if (!(mAir * gdS > 0.0) || !(mAir * gwS > 0.0))
            return kInputFault;
        sd = 1.0 / (mAir * gdS);
        sw = 1.0 / (mAir * gwS);
    } else if (basis == 2) {
        sd = sw = rhoB;
    }
    double hd = 0.0, hw = 0.0, ed = 0.0;
    for (int i = 0; i < kColumns; ++i) {
        hd += sd * xd[i] * Row(kGRowD, i);
        hw += sw * xw[i] * Row(kGRowD, i);
        ed += sd * xd[i] * Row(kGRowE, i);
        m_colHv[i] = static_cast<float>(sd * xd[i] * Row(kGRowD, i));
    }
    // Recomputes the sums without the basis scaling, for methods 2 and 7. Here the row E sum is
    // taken over the wet shares, not the dry ones.
    auto unscaled = [&]() {
        hd = hw = ed = 0.0;
        for (int i = 0; i < kColumns; ++i) {
            hd += xd[i] * Row(kGRowD, i);
            hw += xw[i] * Row(kGRowD, i);
            ed += xw[i] * Row(kGRowE, i);
        }
    };
    double sumCd = 0.0, sumCw = yw * m_waterC;
    for (int i = 0; i < kColumns; ++i) {
        sumCd += xd[i] * Row(kGRowC, i);
        // Water already entered through m_waterC above, so its own column is skipped to avoid
        // counting it twice.
        if (codes[i] != 3)
            sumCw += xw[i] * Row(kGRowC, i);
    }
    const bool volumeBasis = basis == 0 || basis == 2 || basis == 3;
    // These defaults hold wherever a method sets nothing else; on the mass basis, for instance,
    // hve stays the row E sum.
    double zd = 1.0, zw = 1.0, hvd = 0.0, hvw = hw, hve = ed, wetIdeal = hw;
    int result = 0;
    auto aga8 = [&]() {
        Aga8Composition d{}, w{};
        for (int k = 0; k < 21; ++k) {
            d.x[k] = static_cast<float>(dry[k]);
            w.x[k] = static_cast<float>(wet[k]);
        }
        CalcAga8Z(static_cast<float>(tb), static_cast<float>(pb), d, w, &zd, &zw);
    };
    switch (method) {
    case 4:
        // No pressure appears here, unlike the default method, so the row C sum is taken as valid
        // at base pressure. The wet gas uses the same value.
        zd = 1.0 - sumCd * sumCd;
        zw = zd;
        if (basis == 0 || basis == 2 || basis == 3) {
            // Basis 0 still needs the molar density to become a volume value; basis 2 already has
            // it through sd and sw.
            const double k = basis == 0 ? rhoB : 1.0;
            hvd = k * hd / zd;
            hve = hvw = k * ed / zd;
            wetIdeal = ed;
        } else if (basis == 1) {
            zw = 1.0;
            hvd = hd;
            hvw = hw;
        } else {
            hvd = hvw = 0.0;
        }
        break;
    case 5:
    case 2:
        if (method == 2) {
            unscaled();
            // hve and hvw were initialised from the scaled sums, so they have to be set again
            // after unscaled().
            hve = ed;
            hvw = hw;
        }
        aga8();
        if (volumeBasis) {
            // Method 2 leaves out the pressure ratio; method 5 applies it.
            const double k = method == 2 ? 1.0 : r;
            hvd = k * hd / zd;
            hve = k * ed / zd;
            hvw = k * hw / zw;
        } else if (basis == 1) {
            hvd = hd;
            hvw = hw;
        } else {
            hvd = hvw = 0.0;
        }
        break;
    case 7:
        unscaled();
        hve = ed;
        zd = 1.0 - sumCd * sumCd;
        if (volumeBasis) {
            hvd = hd / zd;
            hve = ed / zd;
            hvw = hw;
        } else if (basis == 1) {
            hvd = hd;
            hvw = hw;
        } else {
            hvd = hvw = 0.0;
        }
        break;
    case 6:
        // Takes no compressibility into account: zd and zw stay 1 and the heating values are the
        // ideal ones.
        hvd = hd;
        hvw = hw;
        break;
    case 1: {
        float fp = 0, ft = 0, fpv = 0;
        int status = 0;
        // The shares are passed as percent, hence the factor of 100.
        CalcNx19AdjustFactors(1, fp, ft, status, static_cast<float>(100 * dry[kAgaCo2]),
                              static_cast<float>(100 * dry[kAgaN2]), static_cast<float>(gd),
                              static_cast<float>(100 * dry[kAgaCh4]));
        fpv = CalcNx19Fpv(nullptr, status, fp, ft, static_cast<float>(pb), static_cast<float>(tb));
        zd = status == 0 ? fpv : 1.0;
        // Reset so that a failure for the dry gas does not carry over into the wet one. A nonzero
        // status replaces the factor by 1.
        status = 0;
        CalcNx19AdjustFactors(1, fp, ft, status, static_cast<float>(100 * wet[kAgaCo2]),
                              static_cast<float>(100 * wet[kAgaN2]), static_cast<float>(gw),
                              static_cast<float>(100 * wet[kAgaCh4]));
        fpv = CalcNx19Fpv(nullptr, status, fp, ft, static_cast<float>(pb), static_cast<float>(tb));
        zw = status == 0 ? fpv : 1.0;
        result = status;
        if (volumeBasis) {
            hvd = r * hd / zd;
            hve = r * ed / zd;
            hvw = r * hw / zw;
        } else if (basis == 1) {
            hvd = hd;
            hvw = hw;
        } else {
            hvd = hvw = 0.0;
        }
        break;
    }
    default:  // 0, 3 and above 7
        // Pressure is in psia, so row C must suit that unit. A sum of 0.0116 at 14.696 gives 1 -
        // 14.696 * 0.0001346 = 0.9980.
        zd = 1.0 - pb * sumCd * sumCd;
        zw = 1.0 - pb * sumCw * sumCw;
        if (volumeBasis) {
            hvd = r * hd / zd;
            hvw = r * hw / zw;
            hve = r * ed / zd;
        } else if (basis == 1) {
            hvd = hd;
            hvw = hw;
        } else {
            hvd = hvw = 0.0;
        }
        break;
    }
    // Both values are divisors from here on, and the comparison form refuses NaN too.
    if (!(zd > 0.0) || !(zw > 0.0))
        return kInputFault;

    // Real relative density from the ideal one: 0.5539 * 0.999566 / 0.998 = 0.5548.
    const double rdd = gd * zAir / zd;
    m_wetRealRd = gw * zAir / zw;
    m_wetZ = zw;
    m_wetIdealHv = wetIdeal;

    const uint8_t appLiquid = AppUnit(kRecLiquid, m_block[kGUnitLiquid]);
    double liquid = 0.0, wetLiquid = 0.0;
    for (int i = 0; i < kColumns; ++i) {
        // An excluded column is left out of the liquid content only; its entry stays at the zero
        // set above, and it still counts in the density and heating value sums.
        if (m_block[kGExclude + i] != 0)
            continue;
        const double g = ConvertLiquid(m_block[kGUnitLiquid], appLiquid, Row(kGRowB, i));
        m_colLiquid[i] = static_cast<float>(g * xd[i] * r / zd);
        liquid += m_colLiquid[i];
        wetLiquid += g * xw[i] * r / zw;
    }
    // Water's liquid equivalent is given in unit code 1, gallons per thousand cubic feet, and
    // converted like the row values.
    wetLiquid += ConvertLiquid(1, appLiquid, 5.6941f) * yw * r / zw;
    m_wetLiquid = wetLiquid;

    double delivered = 0.0;
    // The water basis picks the delivered value: 2 takes the dry real one, 1 the wet one, 0 the
    // one built from row E.
    switch (waterBasis) {
    case 0: delivered = hve; break;
    case 2: delivered = hvd; break;
    case 1:
        // Method 4 has no separate wet compressibility, so the water is taken out as a pressure
        // share: (14.73 - 0.25636) / 14.73 = 0.9826.
        if (method == 4)
            delivered = basis == 1 ? 0.0 : (pb - 0.25636) * hve / pb;
        else
            delivered = hvw;
        break;
    default: delivered = 0.0;
    }
    double wobbe = 0.0, deliveredWobbe = 0.0;
    // Needs a heating value per volume, so the mass basis leaves both numbers at 0. As an example,
    // 1000 with a relative density of 0.64 gives 1000 / 0.8 = 1250.
    if (basis != 1 && rdd > 0.0) {
        wobbe = hvd / std::sqrt(rdd);
        const double rdDelivered = waterBasis == 1 ? m_wetRealRd : rdd;
        deliveredWobbe = rdDelivered > 0.0 ? delivered / std::sqrt(rdDelivered) : 0.0;
    }
    // Real gas law in MPa, kmol and K, giving kg/m3: methane at 0.101325 MPa and 288.15 K comes to
    // about 0.68.
    double density = gd * pbMpa * mAir / (tbK * zd * 0.00831451);
    m_wetDensity = gw * pbMpa * mAir / (tbK * zw * 0.00831451);
    if (m_owner != nullptr && m_owner->HasUnitTable()) {
        uint16_t mods = 0;
        const uint8_t unit = AppUnit(kRecDensity, 0, &mods);
        // kg/m3 is code 0 of the density group.
        density = m_owner->ConvertUnits(kGroupDensity, 0, 0, unit, mods, static_cast<float>(density));
        m_wetDensity = m_owner->ConvertUnits(kGroupDensity, 0, 0, unit, mods, static_cast<float>(m_wetDensity));
    }
    double ideal = hd;
    if (m_owner != nullptr && m_owner->HasUnitTable()) {
        const bool mass = basis == 1;
        const uint8_t group = mass ? kGroupHvMass : kGroupHvVolume;
        const uint8_t from = m_block[mass ? kGUnitHvMass : kGUnitHvVolume];
        uint16_t mods = 0;
        // The table's own unit is the fallback, so an app without such a record gets the value in
        // the unit it already has.
        const uint8_t to = AppUnit(mass ? kRecHvMass : kRecHvVolume, from, &mods);
        auto cv = [&](double v) { return static_cast<double>(m_owner->ConvertUnits(group, from, 0, to, mods, static_cast<float>(v))); };
        ideal = cv(ideal);
        delivered = cv(delivered);
        hvd = cv(hvd);
        // Relative density has no unit, so the Wobbe numbers convert like heating values.
        wobbe = cv(wobbe);
        deliveredWobbe = cv(deliveredWobbe);
        m_wetIdealHv = cv(m_wetIdealHv);
    }
    const double out[10] = {liquid, methane, rdd, density, zd, delivered, hvd, wobbe, deliveredWobbe, ideal};
    // Finite as f32 too: the registers and the run take single precision.
    for (double v : out)
        if (!std::isfinite(static_cast<float>(v)))
            return kInputFault;
    // The ten registers are stored together and only after every check, so a refused calculation
    // leaves the previous ones in place.
    for (int k = 0; k < 10; ++k)
        m_results[k] = static_cast<float>(out[k]);
    // With this flag set, the ideal heating value is replaced by a marker and the status is
    // cleared, so ApplyToRun still accepts the other results.
    if (m_block[kGNoResult] != 0) {
        m_results[kResIdealHv] = -9999.0f;
        result = 0;
    }
    return result;
}

double CGasFactors::CalcSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf)
{
    // With a unit table the arguments are taken in the app's units and converted here. Without one
    // they must already be in K and Pa, which RunSpeedOfSound sees to.
    const bool units = m_owner != nullptr && m_owner->HasUnitTable();
    if (units) {
        uint16_t tm = 0, pm = 0;
        const uint8_t tu = AppUnit(kRecTemperature, kDegF, &tm), pu = AppUnit(kRecPressure, kPsia, &pm);
        Tb = m_owner->ConvertUnits(kGroupTemperature, tu, tm, kKelvin, 0, static_cast<float>(Tb));
        Tf = m_owner->ConvertUnits(kGroupTemperature, tu, tm, kKelvin, 0, static_cast<float>(Tf));
        Pb = m_owner->ConvertUnits(kGroupPressure, pu, pm, kPa, 0, static_cast<float>(Pb));
        Pf = m_owner->ConvertUnits(kGroupPressure, pu, pm, kPa, 0, static_cast<float>(Pf));
    }
    return InRunVelocityUnit(m_aga10.CalcSpeedOfSound(analysis, Tb, Pb, Tf, Pf));
}

double CGasFactors::InRunVelocityUnit(double metresPerSecond) const
{
    const double w = metresPerSecond;
    if (m_owner == nullptr)
        return w;
    // App types whose velocity unit can be selected. Other types get feet per second regardless:
    // 430 m/s becomes 1410.8.
    static constexpr uint8_t kSelectable[] = {20, 21, 30, 31, 33, 34, 35, 50, 53, 55, 69, 70, 72, 106, 107};
    const uint8_t type = m_owner->GetType();
    if (std::find(std::begin(kSelectable), std::end(kSelectable), type) != std::end(kSelectable)) {
        if (!m_owner->HasUnitTable())
            return w;
        // Any code other than 0 means feet per second; a missing record counts as 0 and keeps
        // metres.
        return AppUnit(kRecVelocity, 0) != 0 ? w * 3.28084 : w;
    }
    return w * 3.28084;
}

bool CGasFactors::ApplyToRun(const GasAnalysis& analysis, float basePressure, float baseTemperature, float zAir,
                             float* relDensity, double* heatingValue)
{
    if (!IsEnabled())
        return false;
    // Holds the 21 analysis items followed by the three base values, so one comparison covers the
    // whole input.
    float inputs[24];
    std::memcpy(inputs, analysis.item, sizeof analysis.item);
    inputs[21] = basePressure;
    inputs[22] = baseTemperature;
    inputs[23] = zAir;
    // Compares bytes, not numbers, so an unchanged NaN counts as unchanged instead of forcing a
    // calculation on each call.
    if (m_recalc != 0 || std::memcmp(inputs, m_lastInputs, sizeof inputs) != 0) {
        std::memcpy(m_lastInputs, inputs, sizeof inputs);
        CalcGasFactors(analysis.item, kGasItemCount, 0.0f, 0.0f, basePressure, baseTemperature, zAir);
    }
    // On failure the outputs stay untouched and the run keeps its own values. The inputs are
    // already remembered, so later calls fail without recalculating until something changes.
    if (m_lastResult != 0)
        return false;
    *relDensity = m_results[kResRealRd];
    // A mode outside 1 to 3 leaves the heating value as the caller had it, while the relative
    // density is still replaced.
    switch (HvMode()) {
    case 1: *heatingValue = m_results[kResRealHv]; break;
    case 2: *heatingValue = m_results[kResDeliveredHv]; break;
    case 3: *heatingValue = m_results[kResIdealHv]; break;
    default: break;
    }
    return true;
}

double CGasFactors::RunSpeedOfSound(const GasAnalysis& analysis, double Tb, double Pb, double Tf, double Pf)
{
    if (!SpeedOfSoundEnabled())
        return 0.0;
    // Converts from degF and psia only where CalcSpeedOfSound will not; doing it in both places
    // would convert twice.
    if (m_owner == nullptr || !m_owner->HasUnitTable()) {
        // The calculator takes K and Pa.
        Tb = FahrenheitToTempUnit(kKelvin, static_cast<float>(Tb));
        Tf = FahrenheitToTempUnit(kKelvin, static_cast<float>(Tf));
        Pb *= PressureUnitFactor(kPsia, kPa);
        Pf *= PressureUnitFactor(kPsia, kPa);
    }
    return CalcSpeedOfSound(analysis, Tb, Pb, Tf, Pf);
}
