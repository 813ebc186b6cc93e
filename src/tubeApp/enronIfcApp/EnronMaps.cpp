// The ".MRM" maps of the Enron interface: per device the daily, hourly and
// event maps, and the boolean, 16-bit, 32-bit and float value maps at the
// Enron register numbers of the device.
#include <cstdio>
#include <vector>

#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "qxBaseApp/AppTable.h"
#include "qxFile/qxFile.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"

namespace {

// WriteValueMaps turns this letter into an app number: E becomes this app, M the meter run bound
// to the device, IO and S the slots found by FindAppSlot(1, 0) and FindAppSlot(0, 0). Of the four,
// E alone has its index moved per device.
enum Source : uint8_t { E, M, IO, S };

// One register of a value map, written as for device 0. Its place in the list decides its Modbus
// number, so inserting or removing an entry renumbers everything after it and breaks the match
// with kDefaultEventMap.
struct Entry {
    Source src;
    uint8_t array;
    uint16_t index;
};

struct Run {
    Source src;
    uint8_t array;
    uint16_t first;
    uint16_t count;
};

// Writes the runs out in list order, because order is numbering: {E, 119, 0, 6} becomes six
// entries, 119.0 to 119.5, on six successive Modbus numbers.
std::vector<Entry> Expand(std::initializer_list<Run> runs)
{
    std::vector<Entry> out;
    for (const Run& r : runs)
        for (uint16_t i = 0; i < r.count; ++i)
            out.push_back({r.src, r.array, static_cast<uint16_t>(r.first + i)});
    return out;
}

// The first entry is 1001 for device 0. The run 119.0 to 119.5 starts at place 13 counted from 0,
// so it lands on 1014 to 1019, the numbers kDefaultEventMap gives codes 34 to 39.
const std::vector<Entry>& Booleans()
{
    static const std::vector<Entry> t = Expand({
        {M, 0, 13, 1},  {E, 117, 1, 1}, {E, 117, 4, 1}, {E, 117, 5, 1}, {E, 116, 4, 1}, {E, 116, 5, 1},
        {E, 116, 3, 1}, {E, 115, 7, 1}, {E, 115, 6, 1}, {E, 118, 0, 1}, {E, 118, 1, 1}, {M, 0, 1, 1},
        {M, 0, 2, 1},   {E, 119, 0, 6}, {E, 119, 7, 1}, {E, 119, 6, 1}, {M, 0, 45, 1},  {M, 0, 3, 1},
        {E, 118, 5, 1}, {E, 124, 0, 1}, {E, 118, 6, 1}, {M, 0, 15, 1},  {E, 104, 0, 1},
    });
    return t;
}

// The E entries of arrays 0 and 1 have a MapStep of 0, so these numbers show the same register in
// the map of each device.
const std::vector<Entry>& Words()
{
    static const std::vector<Entry> t = Expand({
        {E, 129, 0, 1}, {M, 1, 0, 1},   {M, 0, 9, 1},   {M, 1, 1, 1},   {M, 0, 10, 1},  {M, 1, 2, 1},
        {M, 0, 12, 1},  {M, 1, 3, 1},   {M, 0, 0, 1},   {M, 1, 6, 1},   {E, 0, 11, 1},  {E, 0, 2, 4},
        {E, 1, 0, 3},   {E, 0, 6, 2},   {M, 1, 9, 1},   {E, 105, 5, 1}, {E, 105, 2, 3}, {M, 1, 8, 1},
        {M, 1, 17, 1},  {M, 1, 7, 1},   {M, 1, 16, 1},  {E, 129, 2, 1}, {E, 129, 1, 1}, {E, 110, 0, 5},
        {E, 112, 0, 12}, {E, 113, 0, 6}, {E, 111, 0, 12}, {E, 114, 0, 2},
    });
    return t;
}

// 128.9 is listed more than once: those numbers share the device's one hostLong, and the repeats
// hold the places of the entries after them.
const std::vector<Entry>& Longs()
{
    static const std::vector<Entry> t = Expand({
        {E, 128, 0, 1}, {M, 2, 0, 1},   {E, 128, 5, 1}, {E, 128, 1, 2}, {M, 2, 1, 1},   {E, 128, 4, 1},
        {E, 128, 9, 1}, {E, 128, 9, 1}, {E, 128, 3, 1}, {S, 9, 1, 3},   {E, 128, 6, 3}, {IO, 0, 100, 2}, {IO, 0, 108, 2},
        {E, 128, 9, 1},
    });
    return t;
}

// 106.6 to 106.8 take 7001 to 7003 for device 0 and 106.10 takes 7004. Repeated registers are
// deliberate places in the numbering; dropping one would shift the rest down.
const std::vector<Entry>& Floats()
{
    static const std::vector<Entry> t = Expand({
        {E, 106, 6, 3},  {E, 106, 10, 1}, {E, 106, 9, 1},  {E, 106, 4, 1},  {E, 106, 0, 4},  {IO, 3, 5, 2},
        {M, 3, 0, 1},    {M, 7, 0, 1},    {M, 3, 3, 1},    {M, 7, 19, 1},   {E, 130, 3, 2},  {M, 7, 22, 1},
        {E, 125, 0, 8},  {E, 126, 0, 8},  {M, 3, 19, 2},   {M, 3, 22, 1},   {M, 3, 21, 1},   {M, 3, 26, 3},
        {M, 3, 30, 1},   {M, 3, 29, 1},   {M, 3, 32, 1},   {M, 3, 31, 1},   {M, 3, 33, 4},   {M, 3, 22, 1},
        {M, 3, 40, 1},   {M, 3, 25, 1},   {M, 3, 38, 2},   {M, 3, 41, 1},   {M, 3, 37, 1},   {M, 3, 24, 1},
        {M, 3, 4, 1},    {E, 130, 0, 1},  {M, 7, 11, 1},   {M, 7, 10, 1},   {M, 7, 13, 2},   {M, 3, 12, 1},
        {M, 7, 12, 1},   {M, 3, 17, 2},   {M, 3, 13, 1},   {M, 7, 8, 1},    {M, 3, 14, 1},   {M, 7, 9, 1},
        {M, 3, 15, 2},   {M, 3, 42, 2},   {E, 131, 0, 18}, {M, 10, 23, 2},  {M, 10, 1, 1},   {M, 10, 0, 1},
        {M, 10, 5, 3},   {M, 10, 9, 1},   {M, 10, 8, 1},   {M, 10, 10, 6},  {M, 10, 2, 1},   {M, 10, 19, 1},
        {M, 10, 4, 1},   {M, 10, 17, 2},  {M, 10, 20, 1},  {M, 10, 16, 1},  {M, 10, 3, 1},   {M, 7, 3, 1},
        {M, 7, 2, 1},    {M, 7, 1, 1},    {M, 3, 2, 1},    {M, 3, 1, 1},    {M, 3, 6, 1},    {M, 3, 5, 1},
        {M, 3, 8, 1},    {M, 3, 7, 1},    {M, 3, 69, 1},   {E, 130, 1, 1},  {M, 3, 67, 1},   {IO, 3, 33, 1},
        {IO, 3, 35, 1},  {IO, 3, 37, 1},  {IO, 3, 17, 1},  {IO, 3, 19, 1},  {IO, 3, 21, 1},  {IO, 4, 2, 1},
        {IO, 4, 1, 1},   {IO, 4, 0, 1},   {M, 7, 0, 1},    {E, 106, 5, 1},  {E, 106, 5, 1},  {E, 106, 5, 1},  {M, 7, 0, 1},    {M, 7, 27, 1},
        {M, 7, 25, 1},   {M, 7, 22, 1},   {M, 7, 34, 1},   {E, 131, 33, 1}, {E, 131, 28, 2}, {M, 7, 5, 1},
        {M, 7, 2, 1},    {M, 7, 1, 1},    {M, 7, 3, 1},
    });
    return t;
}

// One value map file per device. The entry lists are reached through functions, so each is built
// on first use and kValueMaps itself depends on no other table being constructed before it.
struct ValueMap {
    const char* file;
    uint8_t type;
    uint16_t first;  // device 0
    uint16_t step;   // per device
    const std::vector<Entry>& (*entries)();
};

// In the order they are written.
const ValueMap kValueMaps[4] = {
    {"\\B1001-%d.MRM", MrmBit, 1001, 250, Booleans},
    {"\\I325001-%d.MRM", MrmU32, 5001, 250, Longs},
    {"\\I163001-%d.MRM", MrmU16, 3001, 250, Words},
    {"\\F7001-%d.MRM", MrmFloat, 7001, 1000, Floats},
};

// The start number is already the device's own; count must equal the number of registers handed to
// WriteMrmFile with this header.
MrmHeader Header(uint8_t type, uint16_t first, uint16_t count)
{
    MrmHeader h{};
    h.kind = kMrmKind;
    h.version = 0;
    h.writer = 2;
    h.autoIncrement = 0;
    h.dataType = type;
    h.start = first;
    h.count = count;
    h.tableInMemory = 1;
    return h;
}

}  // namespace

// Registers per device of the arrays the value maps move to a device.
static uint16_t MapStep(uint8_t array)
{
    // GetValue and SetValue divide the index by PerDevice to find the device again, so a step here
    // has to agree with it. With 11 registers per device, 106.9 of device 2 is index 9 + 2 * 11 =
    // 31, and 31 / 11 gives back device 2, item 9.
    switch (array) {
    case 104: return 7;
    case 105: return 10;
    case 106: return 11;
    case 110: case 129: case 130: return 5;
    case 111: return 12;
    case 114: case 133: return 2;
    case 115: case 116: case 117: case 118: case 119: case 120: case 123:
    case 125: case 126: case 127: return 8;
    case 121: return 500;
    case 124: return 3;
    case 128: return 10;
    case 131: return 34;
    case 132: return 6;
    case 107: case 108: case 109: case 122: return 1;
    default: return 0;  // 112, 113 and the communication arrays
    }
}

void CEnronIfcApp::WriteArchiveMaps(uint8_t d)
{
    // Folder and app number are fetched while the app lock is still held; the file work below runs
    // without it.
    const std::string folder = MapFolder();
    if (folder.empty())
        return;
    const uint8_t me = GetAppNo();
    struct Archive {
        const char* file;
        uint8_t type;
        uint16_t first;
        uint8_t array;
    };
    // Device 0 gets 701, 702 and 32, device 1 gets 703, 704 and 33. Daily and hourly numbers
    // alternate, hence the factor 2, while the arrays 147, 157 and 137 simply count up by device.
    const Archive maps[3] = {
        {"\\Daily-%d.MRM", MrmArchive, static_cast<uint16_t>(701 + 2 * d), static_cast<uint8_t>(147 + d)},
        {"\\Hourly-%d.MRM", MrmArchive, static_cast<uint16_t>(702 + 2 * d), static_cast<uint8_t>(157 + d)},
        {"\\Event-%d.MRM", MrmRawBits, static_cast<uint16_t>(32 + d), static_cast<uint8_t>(137 + d)},
    };
    AppLockReleased released(this);
    MbEnsureFolder(folder, false, nullptr);
    for (const Archive& a : maps) {
        const std::string path = folder + EnronNumbered(a.file, d);
        if (FileExists(path.c_str())) {
            // Room for the header and the first register reference, whose first byte is the app
            // number.
            uint8_t head[sizeof(MrmHeader) + 4] = {};
            const uint32_t n = FileRead(path.c_str(), head, sizeof head, 0);
            // A map of the app that had this slot before goes.
            if (n == sizeof head && head[sizeof(MrmHeader)] == me)
                continue;
            // A file too short to hold one reference is replaced as well. A map that already names
            // this app is kept as it is, whatever else it contains.
            FileDelete(path.c_str());
        }
        const Register ref{me, a.array, 0};
        WriteMrmFile(path.c_str(), Header(a.type, a.first, 1), &ref, 1);
    }
}

void CEnronIfcApp::WriteValueMaps(uint8_t d)
{
    // Without a supported meter run the M entries would have no app to point at, so nothing is
    // written and existing files are left alone.
    if (DeviceClass(d) == kEnronClassNone)
        return;
    // Taken before the lock is released, so that all four maps of this call name the same meter
    // run.
    const uint8_t meter = Device(d).meterApp;
    const uint8_t me = GetAppNo();
    const std::string folder = MapFolder();
    if (folder.empty())
        return;
    AppLockReleased released(this);
    const uint8_t io = FindAppSlot(1, 0);
    const uint8_t sys = FindAppSlot(0, 0);
    MbEnsureFolder(folder, false, nullptr);
    for (const ValueMap& m : kValueMaps) {
        const std::string path = folder + EnronNumbered(m.file, d);
        // Unlike the archive maps these are rewritten on each call, because their content depends
        // on the bound meter run and on the IO and System slots.
        if (FileExists(path.c_str()))
            FileDelete(path.c_str());
        std::vector<Register> refs;
        for (const Entry& e : m.entries()) {
            Register r{};
            r.array = e.array;
            r.index = e.index;
            switch (e.src) {
            case E:
                r.app = me;
                // Moves the entry into the device's block: 125.3 becomes index 3 + 1 * 8 = 11 for
                // device 1. Meter run entries keep their index, since there the app number already
                // selects the device.
                r.index = static_cast<uint16_t>(e.index + d * MapStep(e.array));
                break;
            case M: r.app = meter; break;
            case IO: r.app = io; break;
            case S: r.app = sys; break;
            }
            refs.push_back(r);
        }
        // Device 1 starts at 1251, 3251, 5251 and 8001. The file name keeps the number of device 0
        // and differs by the %d part alone.
        const auto first = static_cast<uint16_t>(m.first + d * m.step);
        WriteMrmFile(path.c_str(), Header(m.type, first, static_cast<uint16_t>(refs.size())), refs.data(),
                     static_cast<uint32_t>(refs.size()));
    }
}
