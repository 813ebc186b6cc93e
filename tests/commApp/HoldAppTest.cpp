// Holding registers: the standalone app's defaults, the register map and
// its rules, the array files, links to other apps' registers and the lock
// rules of linked access.
#include <thread>

#include "CommFixture.h"

namespace {

using namespace qx::test;

// Drives the holding app in slot 4 through the register interface a host uses, then checks what it
// answers, what it logs and which bytes it leaves under /qxData/Holding. A value sits at array and
// index, and the high array numbers describe the map: 50 + array holds references, 100 + array
// element names, 251 to 255 presence, names, kinds, flags and counts. Tests of loading write their
// files before StartHolding, because the app reads them as it starts. Tests of saving call SaveNow
// before they look at a file. The last test leaves the holding app out and links two communication
// apps instead.
class HoldAppTest : public CommTest {
protected:
    // System app, three communication apps, the holding app in slot 4.
    void StartHolding(const std::vector<Row>& more = {})
    {
        // The holding row must stay first: the table's own rows fill the slots before 4, so rows
        // given in more land behind it and the tests can go on addressing app 4.
        std::vector<Row> rows = {{10, ""}};
        rows.insert(rows.end(), more.begin(), more.end());
        StartCommTable(rows);
        ASSERT_NE(dynamic_cast<CholdApp*>(GetApp(4)), nullptr);
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Holding/") + name); }
    static int SetU8(uint8_t app, uint8_t array, uint16_t index, uint8_t v) { return HostSetU8(app, array, index, v); }
    static int SetFloat(uint8_t app, uint8_t array, uint16_t index, float v)
    {
        return AppRegisterSet(app, array, index, &v, sizeof v, RegOrigin::Host);
    }
    static float GetFloat(uint8_t app, uint8_t array, uint16_t index)
    {
        float v = -1;
        // Anything but a full four-byte answer becomes -999, so a refused read can't be mistaken
        // for a stored 0.
        return AppRegisterGet(app, array, index, &v, sizeof v, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static int SetRef(uint8_t app, uint8_t array, uint16_t index, Register r)
    {
        return AppRegisterSet(app, array, index, &r, sizeof r, RegOrigin::Host);
    }
};

TEST_F(HoldAppTest, ANewAppHasElevenArraysNamedAfterTheKindsAndSavesThem)
{
    StartHolding();
    // Elements each kind starts with, in the order of the kind numbers. Only kinds 0, 1, 3 and 5
    // get ten; the others exist as arrays without elements.
    const uint16_t counts[] = {10, 10, 0, 10, 0, 10, 0, 0, 0, 0, 0};
    // Index 255 of array 255 holds the number of arrays, while the lower indexes hold the element
    // count of the array with that number.
    EXPECT_EQ(HostU16(4, 255, 255), 11);
    for (uint8_t k = 0; k < kHoldKinds; ++k) {
        EXPECT_EQ(HostText(4, 252, k), HoldArrayKind[k].name) << int(k);
        EXPECT_EQ(HostU8(4, 253, k), k);
        EXPECT_EQ(HostU16(4, 255, k), counts[k]);
        EXPECT_EQ(AppRegisterGetType(4, k), HoldArrayKind[k].type);
        EXPECT_EQ(AppRegisterGetSize(4, k), HoldArrayKind[k].size);
    }
    // Array 251 tells whether an array exists: with eleven arrays, 10 is the last one and 11 is
    // the first that is missing.
    EXPECT_EQ(HostU8(4, 251, 10), 1);
    EXPECT_EQ(HostU8(4, 251, 11), 0);
    EXPECT_STREQ(GetApp(4)->GetAppDir(), "\\Holding");
    SaveNow(4);
    const std::string cfg = File("Holding.cfg");
    ASSERT_EQ(cfg.size(), 3u + 76u);
    // The three bytes are the file header: type 10, then version 2 with its low byte first. The 76
    // bytes of HoldSettings follow directly.
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x0A\x02\x00", 3));
    HoldSettings s{};
    std::memcpy(&s, cfg.data() + 3, sizeof s);
    EXPECT_EQ(s.arrayCount, 11);
    EXPECT_EQ(s.constant10, 10);
    EXPECT_EQ(s.constant2, 2);
    for (uint8_t k = 0; k < kHoldKinds; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "Hold%02X.hr", k);
        // A file is a 72-byte head, then for each element its value and a 65-byte name, then a
        // 7-byte block header. Ten floats give 72 + 10 * (4 + 65) + 7 = 769 bytes. An array
        // without elements ends after its head, with no block header.
        const size_t size = counts[k] == 0 ? 72 : 72 + counts[k] * (HoldArrayKind[k].size + 65) + 7;
        EXPECT_EQ(File(name).size(), size) << name;
    }
}

TEST_F(HoldAppTest, TheMapKeepsItsLimitsAndRules)
{
    StartHolding();
    // A count beyond the limit is cut to the limit, not refused: the write still answers its 2
    // bytes, so only reading back shows that 60 became 50.
    ASSERT_EQ(HostSetU16(4, 255, 255, 60), 2);
    EXPECT_EQ(HostU16(4, 255, 255), 50);
    ASSERT_EQ(HostSetU16(4, 255, 3, 2500), 2);
    EXPECT_EQ(HostU16(4, 255, 3), 2000);
    // Kind change: names kept, values zeroed.
    ASSERT_EQ(SetFloat(4, 0, 1, 2.5f), 4);
    ASSERT_EQ(HostSetText(4, 100, 1, "Pressure"), 65);
    // Kind 1 is Int16, so array 0 turns from Float to Int16 here. The 2.5 is written first to
    // prove that the value is cleared and not converted.
    ASSERT_EQ(SetU8(4, 253, 0, 1), 1);
    EXPECT_EQ(HostText(4, 100, 1), "Pressure");
    EXPECT_EQ(HostU16(4, 0, 1), 0);
    // Kinds run from 0 to 10; the first number past them is refused with 0 instead of being cut to
    // the range.
    EXPECT_EQ(SetU8(4, 253, 0, 11), 0);
    // Flag rules.
    ASSERT_EQ(SetU8(4, 254, 3, 4), 1);
    // Flags are completed on writing: bit value 4 alone reads back as 7, because it brings 1 and 2
    // with it.
    EXPECT_EQ(HostU8(4, 254, 3), 7);
    // An answer of 1 means the write was accepted, not that the flags were kept: array 7 still
    // reads 0 afterwards.
    ASSERT_EQ(SetU8(4, 254, 7, 6), 1);
    EXPECT_EQ(HostU8(4, 254, 7), 0);
    // Default names of unnamed elements and arrays.
    EXPECT_EQ(HostText(4, 101, 3), " Int16-3");
    // An empty array name brings the default name back, and that default carries the flags: once
    // read-only is set, it ends in RO.
    ASSERT_EQ(HostSetText(4, 252, 1, ""), 65);
    ASSERT_EQ(SetU8(4, 254, 1, kHoldReadOnly), 1);
    EXPECT_EQ(HostText(4, 252, 1), " Int16-RO");
    EXPECT_EQ(HostSetU16(4, 1, 0, 9), 0);  // read-only
    // An empty element name is kept as one blank.
    ASSERT_EQ(HostSetText(4, 100, 2, ""), 65);
    EXPECT_EQ(HostText(4, 100, 2), " ");
    // Missing arrays and elements.
    EXPECT_EQ(HostU16(4, 255, 49), 0);
    EXPECT_EQ(GetFloat(4, 0, 10), -999.0f);
    EXPECT_EQ(SetFloat(4, 0, 10, 1.0f), 0);
    EXPECT_EQ(SetU8(4, 251, 0, 1), 0);
    EXPECT_EQ(HostText(4, 100, 10), "<none>");
}

TEST_F(HoldAppTest, ArraysComeBackAfterARestartAsTheirFlagsSay)
{
    StartHolding();
    // Arrays 0 and 5 form the contrast: 0 is marked as saved, 5 is not. Both get a value and a
    // name, so the restart shows which parts depend on the flag.
    ASSERT_EQ(SetU8(4, 254, 0, kHoldSaved), 1);
    ASSERT_EQ(SetFloat(4, 0, 4, 12.5f), 4);
    ASSERT_EQ(HostSetText(4, 100, 4, "Saved"), 65);
    const uint8_t b = 77;
    ASSERT_EQ(AppRegisterSet(4, 5, 2, &b, 1, RegOrigin::Host), 1);  // Byte array, not saved
    ASSERT_EQ(HostSetText(4, 105, 2, "Names only"), 65);
    // Shrinking removes the files of the arrays that went.
    ASSERT_EQ(HostSetU16(4, 255, 255, 6), 2);
    SaveNow(4);
    EXPECT_TRUE(root.exists("/qxData/Holding/Hold05.hr"));
    EXPECT_FALSE(root.exists("/qxData/Holding/Hold06.hr"));
    EXPECT_FALSE(root.exists("/qxData/Holding/Hold0A.hr"));
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(HostU16(4, 255, 255), 6);
    EXPECT_EQ(GetFloat(4, 0, 4), 12.5f);
    EXPECT_EQ(HostText(4, 100, 4), "Saved");
    // Without the saved flag the 77 is lost and the element starts at 0, yet its name returns.
    EXPECT_EQ(HostU8(4, 5, 2), 0);
    EXPECT_EQ(HostText(4, 105, 2), "Names only");
}

TEST_F(HoldAppTest, CorruptFilesAreDefaultedAndReportedOnce)
{
    root.write("/qxData/Holding/Holding.cfg", std::string("\x0A\x02\x00", 3) + [] {
        HoldSettings s{};
        s.arrayCount = 3;
        return std::string(reinterpret_cast<const char*>(&s), sizeof s);
    }());
    // Eight bytes with a valid header but far less than the 72-byte head, so kind and count can't
    // be read.
    root.write("/qxData/Holding/Hold00.hr", std::string("\x0A\x02\x00short", 8));
    HoldArrayHead head{};
    head.header = FileHeader3{10, 2};
    // A complete head whose kind lies outside 0 to 10, which tests the check of the contents apart
    // from the check of the length.
    head.kind = 12;
    head.count = 4;
    root.write("/qxData/Holding/Hold01.hr", std::string(reinterpret_cast<const char*>(&head), sizeof head));
    // Another app's file is left alone: named, not defaulted.
    head.header.type = 9;
    head.kind = 0;
    root.write("/qxData/Holding/Hold02.hr", std::string(reinterpret_cast<const char*>(&head), sizeof head));
    // Empties the log first, so that the count below sees only what this start reports.
    DrainSystemLog();
    StartHolding();
    const std::string log = DrainSystemLog();
    size_t n = 0;
    // Counts the summary line; stepping at by one lets the search go on behind the last match.
    // Three damaged files must give one summary, while each file is still named in a line of its
    // own.
    for (size_t at = 0; (at = log.find("App# 4 ERROR - defaulted corrupt holding registers", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 1u) << log;
    for (const char* name : {"Hold00.hr", "Hold01.hr", "Hold02.hr"})
        EXPECT_NE(log.find(std::string("Damaged file \\qxData\\Holding\\") + name), std::string::npos) << name << log;
    EXPECT_EQ(HostText(4, 252, 0), "Float");
    EXPECT_EQ(HostText(4, 252, 1), "Float");
    EXPECT_EQ(HostU16(4, 255, 1), 0);
    EXPECT_EQ(HostU16(4, 255, 2), 0);
    SaveNow(4);
    // The defaulted array is a Float array without elements, so its file is the bare 72-byte head.
    // Hold02.hr must still begin with type 9, which shows that saving didn't overwrite it.
    EXPECT_EQ(File("Hold00.hr").size(), 72u);
    EXPECT_EQ(File("Hold02.hr").substr(0, 1), "\x09");
}

TEST_F(HoldAppTest, ACountBeyondTheFileKeepsTheWholeElementsAndNeverGrowsTheFile)
{
    HoldSettings s{};
    s.arrayCount = 1;
    root.write("/qxData/Holding/Holding.cfg",
               std::string("\x0A\x02\x00", 3) + std::string(reinterpret_cast<const char*>(&s), sizeof s));
    // A head whose count says 2000 Int16 elements before three whole ones
    // and a torn fourth.
    HoldArrayHead head{};
    head.header = FileHeader3{10, 2};
    head.kind = 1;
    head.flags = kHoldSaved;
    head.count = 2000;
    std::string elements;
    // Each element takes 2 bytes of value and 65 of name, 67 in all. The leftover added behind the
    // third is shorter than that and must not count as an element.
    for (int16_t v : {11, 22, 33}) {
        elements.append(reinterpret_cast<const char*>(&v), 2);
        elements.append(65, '\0');
    }
    const std::string file = std::string(reinterpret_cast<const char*>(&head), sizeof head) + elements + "\x2C\x00";
    root.write("/qxData/Holding/Hold00.hr", file);
    DrainSystemLog();
    StartHolding();
    const std::string log = DrainSystemLog();
    EXPECT_NE(log.find("Damaged file \\qxData\\Holding\\Hold00.hr (length): 3 elements kept"), std::string::npos)
        << log;
    // The count comes from the bytes present: three whole elements fit, so 2000 becomes 3. Reading
    // 33 at index 2 shows that the last whole one survived.
    EXPECT_EQ(HostU16(4, 255, 0), 3);
    int16_t v = 0;
    ASSERT_EQ(AppRegisterGet(4, 0, 2, &v, sizeof v, RegOrigin::Host), 2);
    EXPECT_EQ(v, 33);
    // Written back as the file of the three elements it holds (its block
    // header behind them), not of 2000.
    SaveNow(4);
    // 72 + 3 * 67 + 7 = 280 bytes.
    EXPECT_EQ(File("Hold00.hr").size(), sizeof head + 3 * (2 + 65) + 7);
}

TEST_F(HoldAppTest, ALinkedArrayFileGivesWholeReferencesOnly)
{
    HoldSettings s{};
    s.arrayCount = 2;
    root.write("/qxData/Holding/Holding.cfg",
               std::string("\x0A\x02\x00", 3) + std::string(reinterpret_cast<const char*>(&s), sizeof s));
    HoldArrayHead head{};
    head.header = FileHeader3{10, 2};
    head.flags = kHoldSaved | kHoldLinked;
    head.count = 2;
    // The length field counts the block header itself: 13 is 7 for the header and 6 for references
    // of 4 bytes each. The first is whole and reads as app 5, array 0, index 1; of the second only
    // two bytes exist, so it must come back as the null reference.
    const std::string block("\x0A\x03\x00\x0D\x00\x00\x00", 7);  // 7 + 6: one and a half references
    root.write("/qxData/Holding/Hold00.hr", std::string(reinterpret_cast<const char*>(&head), sizeof head) +
                                                std::string(2 * (4 + 65), '\0') + block +
                                                std::string("\x05\x00\x01\x00\x06\x00", 6));
    // A linked array without elements, its block behind it.
    head.count = 0;
    root.write("/qxData/Holding/Hold01.hr",
               std::string(reinterpret_cast<const char*>(&head), sizeof head) + std::string("\x0A\x03\x00\x07\x00\x00\x00", 7));
    StartHolding();
    Register r{};
    ASSERT_EQ(AppRegisterGet(4, 50, 0, &r, sizeof r, RegOrigin::Host), 4);
    EXPECT_EQ(r, (Register{5, 0, 1}));
    ASSERT_EQ(AppRegisterGet(4, 50, 1, &r, sizeof r, RegOrigin::Host), 4);
    EXPECT_EQ(r, kNullRegister);
    // A block of length 7 is only its header. It belongs to an array of count 0 and must not
    // create elements.
    EXPECT_EQ(HostU16(4, 255, 1), 0);
}

TEST_F(HoldAppTest, ALinkedArrayFollowsAnotherAppsRegisterBothWays)
{
    StartHolding();
    // Array 0 (Float) linked to the response delay of communication app 1
    // (a 16-bit register: converted both ways).
    ASSERT_EQ(SetU8(4, 254, 0, kHoldLinked), 1);
    // Linking brings the saved flag with it, which is why the references reach the file further
    // down.
    EXPECT_EQ(HostU8(4, 254, 0), kHoldLinked | kHoldSaved);
    ASSERT_EQ(SetRef(4, 50, 0, Register{1, 1, 10}), 4);
    ASSERT_EQ(HostSetU16(1, 1, 10, 250), 2);
    EXPECT_EQ(GetFloat(4, 0, 0), 250.0f);
    EXPECT_EQ(SetFloat(4, 0, 0, 75.0f), 4);  // the write-through's answer
    EXPECT_EQ(HostU16(1, 1, 10), 75);
    // A null reference keeps the element local.
    EXPECT_EQ(SetFloat(4, 0, 1, 3.0f), 4);
    EXPECT_EQ(GetFloat(4, 0, 1), 3.0f);
    // Write only on change: an unchanged value is not written through.
    ASSERT_EQ(SetU8(4, 254, 0, kHoldWriteOnChange), 1);
    ASSERT_EQ(HostSetU16(1, 1, 10, 9), 2);
    EXPECT_EQ(SetFloat(4, 0, 0, 75.0f), 4);
    EXPECT_EQ(HostU16(1, 1, 10), 9);
    // References are saved behind the elements and come back.
    SaveNow(4);
    const std::string file = File("Hold00.hr");
    // Ten references of 4 bytes follow the block header: 72 + 690 + 7 + 40 = 809. The length in
    // that header is 7 + 40 = 47.
    ASSERT_EQ(file.size(), 72u + 10 * 69 + 7 + 40);
    FileHeader7 h7{};
    std::memcpy(&h7, file.data() + 72 + 10 * 69, sizeof h7);
    EXPECT_EQ(h7.type, 10);
    EXPECT_EQ(h7.version, 3);
    EXPECT_EQ(h7.length, 47u);
    Register first{};
    std::memcpy(&first, file.data() + 72 + 10 * 69 + 7, sizeof first);
    EXPECT_EQ(first, (Register{1, 1, 10}));
    // A reference read back; none for unlinked arrays or Register arrays.
    Register back{};
    EXPECT_EQ(AppRegisterGet(4, 50, 0, &back, sizeof back, RegOrigin::Host), 4);
    EXPECT_EQ(back, (Register{1, 1, 10}));
    EXPECT_EQ(SetRef(4, 51, 0, Register{1, 1, 10}), 0);
}

TEST_F(HoldAppTest, LinksThatComeBackToThemselvesEndAtTheDepthLimit)
{
    StartHolding();
    ASSERT_EQ(SetU8(4, 254, 0, kHoldLinked), 1);
    // Elements 0 and 1 point at each other and element 2 at itself. Following such links without a
    // limit would not end, so each read and write below has to come back with a usable value.
    ASSERT_EQ(SetRef(4, 50, 0, Register{4, 0, 1}), 4);
    ASSERT_EQ(SetRef(4, 50, 1, Register{4, 0, 0}), 4);
    ASSERT_EQ(SetRef(4, 50, 2, Register{4, 0, 2}), 4);
    EXPECT_EQ(GetFloat(4, 0, 0), 0.0f);
    EXPECT_GT(SetFloat(4, 0, 0, 5.0f), 0);
    EXPECT_EQ(GetFloat(4, 0, 1), 5.0f);
    EXPECT_GT(SetFloat(4, 0, 2, 6.0f), 0);
    EXPECT_EQ(GetFloat(4, 0, 2), 6.0f);
}

TEST_F(HoldAppTest, TwoCommunicationAppsLinkedToEachOtherNeverDeadlock)
{
    StartCommTable({{3, "Dir = \\Comm-4"}, {3, "Dir = \\Comm-5"}});
    // For communication apps the same map sits elsewhere: 144 holds the counts, 143 the flags, 150
    // the references and 100 the values. The array and its elements must exist before they can be
    // linked.
    for (uint8_t app : {4, 5}) {
        ASSERT_EQ(HostSetU16(app, 144, 255, 1), 2);
        ASSERT_EQ(HostSetU16(app, 144, 0, 4), 2);
        ASSERT_EQ(HostSetU8(app, 143, 0, kHoldLinked), 1);
    }
    // 4.100.i follows 5.100.i and the other way round.
    for (uint16_t i = 0; i < 4; ++i) {
        ASSERT_EQ(SetRef(4, 150, i, Register{5, 100, i}), 4);
        ASSERT_EQ(SetRef(5, 150, i, Register{4, 100, i}), 4);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> done[2] = {0, 0};
    // Each thread enters through its own app and reaches into the other, so the two apps are
    // entered in opposite order, 4 then 5 and 5 then 4. Even steps write elements 0 and 2, odd
    // steps read 1 and 3. Results are ignored, since only progress matters here.
    auto worker = [&](uint8_t self, int k) {
        uint32_t n = 0;
        while (!stop.load()) {
            const uint16_t i = static_cast<uint16_t>(n % 4);
            if (n % 2 == 0)
                SetFloat(self, 100, i, static_cast<float>(n));
            else
                GetFloat(self, 100, i);
            // The file thread writes the configuration of both meanwhile.
            if (n % 50 == 0)
                ScheduleWriteCfg(GetApp(self), 0);
            done[k].store(++n);
        }
    };
    std::thread a(worker, 4, 0), b(worker, 5, 1);
    // Each counter must pass 400 by itself; a sum would hide one thread standing still while the
    // other runs on.
    const bool bothMoved = WaitFor([&] { return done[0].load() > 400 && done[1].load() > 400; }, 20000);
    stop.store(true);
    a.join();
    b.join();
    EXPECT_TRUE(bothMoved) << done[0].load() << " " << done[1].load();
}

}  // namespace
