// The app's files: defaults, older layouts built here from their offsets
// and rewritten current, the definitions edited while the evaluation is
// off, the definition count and the register block.
#include <algorithm>
#include <cstdio>

#include "RamsFixture.h"

namespace qx::ramstest {
namespace {

// Sizes of the current contents without the three header bytes that Header3 puts in front.
constexpr uint32_t kCfgSize = 42228;
constexpr uint32_t kDatSize = 285028;

// Copies bytes because the offsets in these layouts need not be aligned for T. The width written
// is that of T, so a literal needs its type spelled out where the field is not an int. Nothing
// checks the range: at + sizeof v has to lie inside the string.
template <typename T>
void Put(std::string& s, size_t at, T v)
{
    std::memcpy(s.data() + at, &v, sizeof v);
}
// Leaves out the terminating zero; the text ends properly because the strings are filled with
// zeros beforehand.
void PutText(std::string& s, size_t at, const char* t) { std::memcpy(s.data() + at, t, std::strlen(t)); }

class RamsFilesTest : public RamsTest {
protected:
    // A current configuration with the given count and capacity.
    std::string CurrentCfg(int32_t count, uint32_t capacity)
    {
        std::string c(kCfgSize, '\0');
        c[65] = 1;
        Put(c, 76, count);
        Put(c, 80, capacity);
        Put<uint32_t>(c, 84, 600);
        PutText(c, 2092, "None");
        return Header3(8) + c;
    }
    // The next sequence number is at offset 4; the event list stays all zeros, which means no
    // entries.
    std::string CurrentDat(uint32_t nextSequence)
    {
        std::string d(kDatSize, '\0');
        Put(d, 4, nextSequence);
        return Header3(8) + d;
    }
};

TEST_F(RamsFilesTest, WithoutFilesTheDefaultsAreWritten)
{
    StartAlarms();
    EXPECT_EQ(Get<uint32_t>(120, 6), 20u);
    EXPECT_EQ(Get<uint32_t>(120, 1), 100u);
    EXPECT_EQ(Get<uint32_t>(120, 3), 10u);
    // The length 5 takes in the terminating zero, so a longer text that merely begins with None
    // would fail.
    EXPECT_EQ(Read(129, 4).substr(0, 5), std::string("None", 5));
    Save();
    const std::string cfg = File("Alarms.cfg");
    ASSERT_EQ(cfg.size(), 3 + kCfgSize);
    EXPECT_EQ(cfg.substr(0, 3), Header3(8));
    // The log has its full size from the start, 100 records of 124 bytes, before anything is
    // logged.
    EXPECT_EQ(File("AlarmLog.alm").size(), 100u * 124);
    EXPECT_EQ(File("Alarms.dat").size(), 3 + kDatSize);
}

TEST_F(RamsFilesTest, OlderConfigurationsLoadAndAreRewrittenCurrent)
{
    // Versions 1 to 6: the 18,088-byte layout.
    std::string old(18088, '\0');
    PutText(old, 0, "Old alarms");
    old[2132] = 7;
    old[2133] = 5;
    old[2139] = 1;  // mode
    // More than the older layout may bring along: the row below expects a capacity of 1000 from
    // this 2000.
    Put<uint32_t>(old, 2152, 2000);
    old[2156] = 1;
    // Seconds: 900 / 60 gives the 15 minutes expected below.
    Put<uint32_t>(old, 2160, 900);
    old[15978] = 4;
    PutText(old, 15979, "Radio");
    Put<uint32_t>(old, 16044, 30);
    // Element 3 of an array of floats, 3 * 4 = 12 bytes in; the next two lines pick elements 3 and
    // 2 of their arrays in the same way.
    Put<float>(old, 16048 + 12, 1.5f);
    Put<float>(old, 17068 + 12, 2.5f);
    Put<float>(old, 2068 + 8, 7.25f);
    // Version 7: the current layout without the stamp.
    std::string seven = CurrentCfg(9, 50).substr(3, 42224);
    PutText(seven, 0, "Seven");
    const struct {
        const char* what;
        std::string file;
        std::string name;
        uint32_t count, capacity, inhibitMinutes;
        uint8_t mode;
    } rows[] = {
        {"version 3", Header3(3) + old, "Old alarms", 7, 1000, 15, 1},
        {"version 7", Header3(7) + seven, "Seven", 9, 50, 10, 0},
    };
    for (const auto& r : rows) {
        root.write(std::string(kDir) + "Alarms.cfg", r.file);
        StartAlarms();
        char name[65] = {};
        Alarms()->GetName(name);
        EXPECT_EQ(std::string(name), r.name) << r.what;
        EXPECT_EQ(Get<uint32_t>(120, 6), r.count) << r.what;
        EXPECT_EQ(Get<uint32_t>(120, 1), r.capacity) << r.what;
        EXPECT_EQ(Get<uint32_t>(120, 3), r.inhibitMinutes) << r.what;
        EXPECT_EQ(Get<uint8_t>(103, 12), r.mode) << r.what;
        // Only the version 3 row has the count 7, and only its file carries values in these
        // fields.
        if (r.count == 7) {
            EXPECT_EQ(Get<uint8_t>(103, 6), 5);
            EXPECT_EQ(Get<uint8_t>(103, 19), 4);
            EXPECT_EQ(Read(129, 4).substr(0, 5), "Radio");
            EXPECT_EQ(Get<uint32_t>(120, 2), 30u);
            EXPECT_EQ(Get<float>(145, 3), 1.5f);
            EXPECT_EQ(Get<float>(146, 3), 2.5f);
            EXPECT_EQ(Get<float>(102, 2), 7.25f);
        }
        // Loading converts in memory; after saving, the file itself must have the current size and
        // header, with the count at 76 past the header.
        Save();
        const std::string cfg = File("Alarms.cfg");
        ASSERT_EQ(cfg.size(), 3 + kCfgSize) << r.what;
        EXPECT_EQ(cfg.substr(0, 3), Header3(8));
        EXPECT_EQ(FromBytes<int32_t>(cfg, 3 + 76), static_cast<int32_t>(r.count));
        Stop();
        // Removed after Stop, so that the next row starts from its own file alone.
        std::remove(root.host(std::string(kDir) + "Alarms.cfg").c_str());
    }
}

TEST_F(RamsFilesTest, ExceptionsOfOlderFilesBecomeDefinitions)
{
    std::string old(18088, '\0');
    // The count of 3 covers the three exception records below, of which only the last, index 2, is
    // filled in.
    old[2132] = 3;
    old[2156] = 1;
    Put<uint32_t>(old, 2152, 100);
    root.write(std::string(kDir) + "Alarms.cfg", Header3(2) + old);
    std::string ex(3 * 125, '\0');
    // The pointer stays valid through the Put calls, since they write inside the string and never
    // resize it.
    uint8_t* e = reinterpret_cast<uint8_t*>(ex.data()) + 2 * 125;
    e[0] = 1;                          // compare type
    Put<uint16_t>(ex, 2 * 125 + 1, 77);  // alarm number
    e[3] = kDefEnabled;
    e[4] = kHold, e[5] = kDoubles, e[6] = 3;  // input
    PutText(ex, 2 * 125 + 45, "Converted");  // name (49 in the current form)
    e[110] = 200;                              // priority
    Put<float>(ex, 2 * 125 + 112, 42.0f);      // fixed limit
    e[116] = 1;                                // fixed-limit flag
    Put<uint32_t>(ex, 2 * 125 + 121, 123456);  // last logged time
    root.write(std::string(kDir) + "Excepts.cfg", ex);
    StartAlarms();
    // With the old file gone, a later start cannot convert it again over definitions edited since.
    EXPECT_FALSE(root.exists(std::string(kDir) + "Excepts.cfg"));
    EXPECT_EQ(Get<uint16_t>(108, 2), 77);
    const Register in = Get<Register>(110, 2);
    EXPECT_EQ(in.app, kHold);
    EXPECT_EQ(in.index, 3);
    EXPECT_EQ(Read(121, 2).substr(0, 9), "Converted");
    EXPECT_EQ(Get<uint8_t>(123, 2), 200);
    EXPECT_EQ(Get<float>(126, 2), 42.0f);
    EXPECT_EQ(Get<uint8_t>(125, 2), 1);
    EXPECT_EQ(Alarms()->Definitions()[2].lastTime, 123456u);
    // Compare type 1 with the fixed limit 42: an input of 50 is above it, so one pass sets the
    // alarm.
    SetInput(3, 50);
    Pass();
    EXPECT_EQ(State(2), 1);
}

TEST_F(RamsFilesTest, OlderDataFilesLoadAndAreRewrittenCurrent)
{
    // Version 7: 26-byte entries widened.
    std::string seven(155028, '\0');
    Put<uint32_t>(seven, 4, 77);
    // Index 3, then alarm number 42 in two bytes with the low one first, then code 16. The input
    // register is at 8 to 10; the time at 11 and the identification at 15 are filled in
    // separately.
    uint8_t entry[26] = {3, 42, 0, 16, 1, 2, 3, 4, kHold, kDoubles, 3};
    std::memcpy(seven.data() + 28, entry, sizeof entry);
    Put<uint32_t>(seven, 28 + 11, 1000);
    PutText(seven, 28 + 15, "STATION-7");
    // Versions 1 to 6.
    std::string old(7412, '\0');
    Put<uint32_t>(old, 0, 55);
    std::memcpy(old.data() + 6, entry, sizeof entry);
    Put<uint32_t>(old, 6 + 11, 1000);
    PutText(old, 6 + 15, "STATION-7");
    const struct {
        const char* what;
        std::string file;
        uint32_t next;
    } rows[] = {{"version 7", Header3(7) + seven, 77}, {"version 4", Header3(4) + old, 55}};
    for (const auto& r : rows) {
        // The configuration is current in both rows, so only the data file goes through a
        // conversion.
        root.write(std::string(kDir) + "Alarms.cfg", CurrentCfg(20, 100));
        root.write(std::string(kDir) + "Alarms.dat", r.file);
        StartAlarms();
        EXPECT_EQ(Get<uint32_t>(120, 0), r.next) << r.what;
        const AlarmEventEntry e = Alarms()->Data().events[0];
        EXPECT_EQ(e.index, 3) << r.what;
        EXPECT_EQ(e.alarmNumber, 42);
        EXPECT_EQ(e.code, 16);
        EXPECT_EQ(e.input.app, kHold);
        EXPECT_EQ(e.input.index, 3);
        EXPECT_EQ(e.time1980, 1000u);
        EXPECT_EQ(std::string(e.ident, 9), "STATION-7");
        Save();
        const std::string dat = File("Alarms.dat");
        ASSERT_EQ(dat.size(), 3 + kDatSize) << r.what;
        EXPECT_EQ(dat.substr(0, 3), Header3(8));
        Stop();
        std::remove(root.host(std::string(kDir) + "Alarms.dat").c_str());
    }
}

TEST_F(RamsFilesTest, OlderLogsAreConvertedToTheCurrentRecords)
{
    constexpr uint32_t kCap = 10;
    const struct {
        const char* what;
        uint32_t recordSize;
    } rows[] = {{"98-byte status records", 98}, {"123-byte records", 123}};
    for (const auto& r : rows) {
        root.write(std::string(kDir) + "Alarms.cfg", CurrentCfg(20, kCap));
        // The next sequence number has to fit the log: with 10 as the next, the newest record must
        // carry 9, as the last of the ten records below does.
        root.write(std::string(kDir) + "Alarms.dat", CurrentDat(kCap));
        std::string log(kCap * r.recordSize, '\0');
        // Each record gets values made from its position, so that a shifted or swapped one shows:
        // record 9 has index 9, number 509, time 1009 and sequence 9.
        for (uint32_t s = 0; s < kCap; ++s) {
            const size_t at = s * r.recordSize;
            log[at] = static_cast<char>(s);
            Put<uint16_t>(log, at + 1, static_cast<uint16_t>(500 + s));
            // Both layouts carry the same values at different offsets. The input is at 8 in the
            // shorter record and at 12 in the longer one, and the name at 27 and at 52.
            if (r.recordSize == 98) {
                log[at + 8] = kHold;
                log[at + 9] = kDoubles;
                Put<uint16_t>(log, at + 10, 300);
                Put<uint32_t>(log, at + 12, 1000 + s);
                PutText(log, at + 16, "Holding");
                PutText(log, at + 27, "Old record");
                Put<uint32_t>(log, at + 92, s);
                log[at + 96] = 150;
                log[at + 97] = 1;
            } else {
                log[at + 12] = kHold;
                log[at + 13] = kDoubles;
                Put<uint16_t>(log, at + 14, 300);
                Put<uint32_t>(log, at + 16, 1000 + s);
                PutText(log, at + 20, "Holding");
                PutText(log, at + 52, "Old record");
                Put<uint32_t>(log, at + 117, s);
                log[at + 121] = 150;
                log[at + 122] = 1;
            }
        }
        root.write(std::string(kDir) + "AlarmLog.alm", log);
        StartAlarms();
        // Read right after the start, without Save: the log is converted while the app starts.
        const std::string now124 = File("AlarmLog.alm");
        ASSERT_EQ(now124.size(), kCap * 124) << r.what;
        EXPECT_FALSE(root.exists(std::string(kDir) + "TempAlarmLog.alm"));
        // Record 9 begins at 9 * 124 = 1116; the log has no header ahead of its records.
        const auto rec = FromBytes<AlarmSystemLogRecord>(now124, 9 * 124);
        EXPECT_EQ(rec.index, 9) << r.what;
        EXPECT_EQ(rec.alarmNumber, 509);
        EXPECT_EQ(rec.input.index, 300);
        EXPECT_EQ(rec.time, 1009u);
        EXPECT_EQ(std::string(rec.appName, 7), "Holding");
        EXPECT_EQ(std::string(rec.name, 10), "Old record");
        EXPECT_EQ(rec.sequence, 9u);
        EXPECT_EQ(rec.priority, 150);
        // The log check kept it: the newest record is the expected one.
        EXPECT_EQ(Get<uint32_t>(158, 0), 9u) << r.what;
        Stop();
        std::remove(root.host(std::string(kDir) + "AlarmLog.alm").c_str());
    }
}

TEST_F(RamsFilesTest, EditsMadeWhileTheEvaluationIsOffAreKept)
{
    StartAlarms();
    ASSERT_EQ(Set<uint8_t>(103, 15, 0), 1);
    Define(4, Def());
    Save();
    const std::string pages = File("AlmPages.cfg");
    // Eight bytes come before the definitions of 133 bytes each, so definition 4 begins at 8 + 4 *
    // 133 = 540. The edit must reach the file although the evaluation is off.
    ASSERT_EQ(pages.size(), 8 + 20u * 133);
    EXPECT_EQ(static_cast<uint8_t>(pages[8 + 4 * 133]), 1);
    // Edited again and enabled before the write: the edit stays too.
    ASSERT_EQ(Set<uint16_t>(108, 4, 4444), 2);
    // Turning the evaluation on must not bring back definitions from before the edit; the restart
    // below shows that the edit reached the file too.
    ASSERT_EQ(Set<uint8_t>(103, 15, 1), 1);
    EXPECT_EQ(Get<uint16_t>(108, 4), 4444);
    Save();
    Stop();
    StartAlarms();
    EXPECT_EQ(Get<uint16_t>(108, 4), 4444);
    EXPECT_EQ(Get<uint8_t>(107, 4), 1);
}

TEST_F(RamsFilesTest, TheCountGrowsAndShrinksKeepingDefinitions)
{
    StartAlarms();
    ASSERT_EQ(Set<uint32_t>(120, 6, 300), 4);
    Define(299, Def());
    // Growing by one keeps definition 299 with its number 1299 and adds an empty 300 behind it.
    ASSERT_EQ(Set<uint32_t>(120, 6, 301), 4);
    EXPECT_EQ(Get<uint16_t>(108, 299), 1299);
    EXPECT_EQ(Get<uint8_t>(107, 300), 0);
    // A count above 5000 is not refused: the write still answers 4 bytes and the count is held at
    // 5000.
    ASSERT_EQ(Set<uint32_t>(120, 6, 6000), 4);
    EXPECT_EQ(Get<uint32_t>(120, 6), 5000u);
    ASSERT_EQ(Set<uint32_t>(120, 6, 10), 4);
    uint8_t probe[65] = {};
    // Ten definitions end at index 9, so index 10 is the first past the end and the read answers 0
    // bytes.
    EXPECT_EQ(AppRegisterGet(kAlarm, 107, 10, probe, sizeof probe), 0);
    // Insert and delete by position.
    Define(2, Def());
    // Inserting at 2 puts an empty definition there and moves the old one to 3. It keeps its
    // number 1002, and deleting at 2 moves it back.
    ASSERT_EQ(Set<uint8_t>(103, 17, 2), 1);
    EXPECT_EQ(Get<uint32_t>(120, 6), 11u);
    EXPECT_EQ(Get<uint8_t>(107, 2), 0);
    EXPECT_EQ(Get<uint16_t>(108, 3), 1002);
    ASSERT_EQ(Set<uint8_t>(103, 18, 2), 1);
    EXPECT_EQ(Get<uint16_t>(108, 2), 1002);
}

TEST_F(RamsFilesTest, TheRegisterBlockCarriesCompactHeads)
{
    StartAlarms();
    Def d;
    // Chosen to be above 255: a compact head has a single byte for the index of the input.
    d.input = 300;
    Define(1, d);
    uint8_t block[8192] = {};
    const int n = AppRegisterGetBlock(kAlarm, 0, 0, block);
    // One count byte and 25 bytes for each head: 1 + 20 * 25 = 501.
    ASSERT_EQ(n, 1 + 20 * 25);
    EXPECT_EQ(block[0], 20);
    const auto c = FromBytes<AlarmDefinitionCompact>(std::string(reinterpret_cast<char*>(block), n), 1 + 25);
    EXPECT_EQ(c.input.app, 0);  // an index past 255 does not fit
    EXPECT_EQ(Get<Register>(110, 1).index, 300);
    // Written back with five heads.
    block[0] = 5;
    // Definition 1 begins at 1 + 25, and its input register is at 4 to 6 within the head. The read
    // above left the register's app at 0, so app, list and index are all written here.
    block[1 + 25 + 6] = 7;  // input index of definition 1
    block[1 + 25 + 4] = kHold;
    block[1 + 25 + 5] = kDoubles;
    ASSERT_EQ(AppRegisterSetBlock(kAlarm, 0, 0, block), 1 + 5 * 25);
    // The count byte sets the number of definitions, so a block of five cuts the twenty down to
    // five.
    EXPECT_EQ(Get<uint32_t>(120, 6), 5u);
    EXPECT_EQ(Get<Register>(110, 1).index, 7);
    EXPECT_EQ(Alarms()->Definitions()[1].setCounter, -1);
    // Refused while 256 or more definitions exist.
    ASSERT_EQ(Set<uint32_t>(120, 6, 256), 4);
    EXPECT_EQ(AppRegisterSetBlock(kAlarm, 0, 0, block), 0);
}

}  // namespace
}  // namespace qx::ramstest
