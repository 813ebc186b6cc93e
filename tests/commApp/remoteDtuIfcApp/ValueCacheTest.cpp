// Mirrored register values: first values, commits of a cycle, local
// writes, the analog-input word and the typed frame interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/remoteDtuIfcApp/vbFrameSetGet.h"

namespace {

// Virtual arrays of the store used here, one per cache type.
RemoteValueStore MakeStore()
{
    RemoteValueStore s;
    // The position in this list becomes the virtual array number, and the tests use those numbers
    // as literals (6 float, 8 text, 9 analog-input struct, 12 STRUCT). Add new types at the end,
    // or those literals and kTypes point at other types.
    const int types[] = {RegTypeUCHAR, RegTypeSCHAR, RegTypeSINT,   RegTypeUINT,     RegTypeSLONG,    RegTypeULONG,
                         RegTypeFLOAT, RegTypeDOUBLE, RegTypeSTRING, RegTypeAISTRUCT, RegTypeREGISTER, RegTypeBOOL,
                         RegTypeSTRUCT};
    for (uint8_t va = 0; va < sizeof types / sizeof types[0]; ++va)
        s.SetType(va, types[va]);
    return s;
}

struct TypeCase {
    // Byte count that Receive, Read and ClientWrite return on success; 0 means nothing was stored
    // or served.
    uint8_t array;
    int width;
};
// Text takes 65 bytes, 64 characters and a terminator; the analog-input struct takes 6, its float
// and 2 bytes for the other fields. Array 12 is left out because Receive answers 0 for it.
const TypeCase kTypes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 8}, {8, 65}, {9, 6}, {10, 4}, {11, 1}};

TEST(RemoteValueStore, NeverReceivedEntriesAnswerNothing)
{
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.array);
        RemoteValueStore s = MakeStore();
        uint8_t value[kRegValueMax] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t out[kRegValueMax] = {};
        EXPECT_EQ(s.Read(c.array, 100, out, sizeof out), 0);
        // Only a received value makes an entry writable: this write is refused with 0, the same
        // one after Receive returns the full width.
        EXPECT_EQ(s.ClientWrite(c.array, 100, value), 0);
        // With the commit deferral off, no pending list is needed and null may be passed.
        EXPECT_EQ(s.Receive(c.array, 100, value, false, nullptr), c.width);
        EXPECT_EQ(s.Read(c.array, 100, out, sizeof out), c.width);
        EXPECT_EQ(s.ClientWrite(c.array, 100, value), c.width);
    }
    RemoteValueStore s = MakeStore();
    uint8_t value[kRegValueMax] = {};
    EXPECT_EQ(s.Receive(12, 1, value, false, nullptr), 0);  // STRUCT has no cache
}

TEST(RemoteValueStore, LaterValueOfACycleWins)
{
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.array);
        RemoteValueStore s = MakeStore();
        std::vector<ValueHolder*> pending;
        // Only the first byte differs, so out[0] tells the three values apart at every width, from
        // 1 byte to the 65 of a text.
        uint8_t first[kRegValueMax] = {1}, second[kRegValueMax] = {2}, third[kRegValueMax] = {3};
        s.Receive(c.array, 7, first, false, &pending);
        EXPECT_TRUE(pending.empty());  // before the steady state values show at once
        s.Receive(c.array, 7, second, true, &pending);
        s.Receive(c.array, 7, third, true, &pending);
        uint8_t out[kRegValueMax] = {};
        ASSERT_EQ(s.Read(c.array, 7, out, sizeof out), c.width);
        EXPECT_EQ(out[0], 1);  // not committed yet
        // The same entry is queued once per deferred Receive, so CommitPending has to cope with a
        // repeated pointer and still end with the latest value.
        ASSERT_EQ(pending.size(), 2u);
        CommitPending(&pending);
        EXPECT_TRUE(pending.empty());
        s.Read(c.array, 7, out, sizeof out);
        EXPECT_EQ(out[0], 3);
        EXPECT_EQ(s.DirtyCount(), 0u);
    }
}

TEST(RemoteValueStore, EqualFloatLeavesTheEntryClean)
{
    RemoteValueStore s = MakeStore();
    std::vector<ValueHolder*> pending;
    const float v = 1.5f;
    s.Receive(6, 1, &v, true, &pending);  // invalid: dirty whatever the value
    EXPECT_EQ(s.DirtyCount(), 1u);
    CommitPending(&pending);
    // The entry is now valid and holds 1.5, so the equal value does not mark it dirty. Without the
    // commit before it the count would still be 1 from the first Receive.
    s.Receive(6, 1, &v, true, &pending);
    EXPECT_EQ(s.DirtyCount(), 0u);
    float out = 0;
    EXPECT_EQ(s.Read(6, 1, &out, sizeof out), 4);
    EXPECT_EQ(out, 1.5f);
}

TEST(RemoteValueStore, TextsAreServedCutTo64Characters)
{
    RemoteValueStore s = MakeStore();
    char in[kRegValueMax];
    std::memset(in, 'x', sizeof in);  // no terminator at all
    s.Receive(8, 3, in, false, nullptr);
    char out[kRegValueMax];
    // Filled with non-zero bytes so that the terminator strlen finds at 64 must have been written
    // by Read.
    std::memset(out, 'y', sizeof out);
    ASSERT_EQ(s.Read(8, 3, out, sizeof out), 65);
    EXPECT_EQ(std::strlen(out), 64u);
    EXPECT_EQ(s.Read(8, 3, out, 64), 0);  // a buffer too small gets nothing
}

TEST(RemoteValueStore, SixteenBitValuesKeepTheirSign)
{
    RemoteValueStore s = MakeStore();
    // As bits this is 0xFFFE; if only the low byte were kept, out would read 254.
    const int16_t v = -2;
    s.Receive(2, 1, &v, false, nullptr);
    int16_t out = 0;
    ASSERT_EQ(s.Read(2, 1, &out, sizeof out), 2);
    EXPECT_EQ(out, -2);
}

TEST(RemoteValueStore, ClearingTheAnalogWordMakesTheEntryDirtyAndValid)
{
    RemoteValueStore s = MakeStore();
    const AIStruct v{2.5f, 7, 9};
    s.Receive(9, 4, &v, false, nullptr);
    std::vector<ValueHolder*> pending;
    // The deferred Receive and its commit bring the dirty count to 0, so the 1 counted further
    // down comes from ClearAiWord alone.
    s.Receive(9, 4, &v, true, &pending);
    CommitPending(&pending);
    EXPECT_EQ(s.DirtyCount(), 0u);
    // Zeroes flag and second but keeps the float, and Read shows it without a commit.
    EXPECT_TRUE(s.ClearAiWord(9, 4));
    EXPECT_FALSE(s.ClearAiWord(6, 4));  // not an analog-input array
    AIStruct out{};
    ASSERT_EQ(s.Read(9, 4, &out, sizeof out), 6);
    EXPECT_EQ(out.value, 2.5f);
    EXPECT_EQ(out.flag, 0);
    EXPECT_EQ(out.second, 0);
    EXPECT_EQ(s.DirtyCount(), 1u);
    // The count is of dirty entries, not of changes: clearing an entry that is already dirty
    // leaves it at 1.
    s.ClearAiWords();
    EXPECT_EQ(s.DirtyCount(), 1u);
}

TEST(RemoteValueStore, RemovedEntryLeavesThePendingList)
{
    RemoteValueStore s = MakeStore();
    std::vector<ValueHolder*> pending;
    const uint8_t v = 1;
    s.Receive(0, 1, &v, true, &pending);
    s.Receive(0, 2, &v, true, &pending);
    // The pending list holds raw pointers to entries, so Remove must be given it to take out its
    // own; otherwise CommitPending would follow a pointer to a destroyed entry.
    ASSERT_TRUE(s.Remove(0, 1, &pending));
    EXPECT_EQ(pending.size(), 1u);
    CommitPending(&pending);  // nothing left pointing at the removed entry
    EXPECT_FALSE(s.Exists(0, 1));
    EXPECT_FALSE(s.Remove(0, 1, &pending));
}

TEST(RegisterHashMap, HashesAsIndexArrayApp)
{
    // The first field goes in the top byte, the second in the next and the index in the low 16
    // bits: 1 << 24 | 2 << 16 | 3.
    EXPECT_EQ(RegisterHash{}(Register{1, 2, 3}), 0x01020003u);
    RegisterHashMap<int> m(111);
    m[Register{1, 2, 3}] = 4;
    EXPECT_EQ(m.count(Register{1, 2, 3}), 1u);
    EXPECT_EQ(m.count(Register{1, 3, 2}), 0u);
}

// A holder over one store per export number, phase set by the test.
class TestHolder : public RemoteValueHolder {
public:
    RemoteValueStore stores[2];
    // Returned by CurrentPollPhase: at 0 a set value shows at once, at 3 it waits for
    // SynchronizeDataValues.
    int phase = 0;
    int SetCalibrationEvent(Register, const uint8_t*) override { return 0; }
    void OnConnected() override {}
    int GetRegisterSize(uint8_t, uint8_t) override { return 0; }
    int GetRegisterType(uint8_t, uint8_t) override { return 0; }
    uint8_t GetAppNumber() override { return 5; }
    int GetCalibrationRecord(uint8_t*) override { return 0; }
    void OnResult(DtuRequestBlock*, uint32_t) override {}

protected:
    // Export numbers from 2 up have no store; the null makes the setter return 0.
    RemoteValueStore* StoreForExport(uint8_t e) override { return e < 2 ? &stores[e] : nullptr; }
    int CurrentPollPhase() const override { return phase; }
};

TEST(RemoteValueHolder, StoresByPhaseAndCommitsTheCycle)
{
    TestHolder h;
    h.stores[1].SetType(2, RegTypeFLOAT);
    // Local array 0x12 is export 1 in the high four bits and virtual array 2 in the low four,
    // hence the type set on stores[1].
    const Register reg{5, 0x12, 77};
    const float a = 1.0f, b = 2.0f;
    float out = 0;
    EXPECT_EQ(h.GetFloat(&reg, &out), 0);
    EXPECT_EQ(h.SetFloat(reg, &a), 4);  // phase 0: visible at once
    EXPECT_EQ(h.GetFloat(&reg, &out), 4);
    EXPECT_EQ(out, 1.0f);
    h.phase = 3;
    EXPECT_EQ(h.SetFloat(reg, &b), 4);
    h.GetFloat(&reg, &out);
    EXPECT_EQ(out, 1.0f);
    h.SynchronizeDataValues();
    h.GetFloat(&reg, &out);
    EXPECT_EQ(out, 2.0f);
    // no detail for export number 2; a typed getter of another width
    const Register none{5, 0x22, 1};
    EXPECT_EQ(h.SetFloat(none, &a), 0);
    uint8_t byte = 0;
    // The register holds a float, so a one-byte read gets 0 and not a part of the value.
    EXPECT_EQ(h.GetUInt8(&reg, &byte), 0);
}

TEST(RemoteValueHolder, ReceivedZeroDoesNotOverwriteTheHandshake)
{
    TestHolder h;
    h.stores[0].SetType(9, RegTypeUCHAR);
    // Array 9 has a zero high half, so it lands in stores[0]. The index packs remote array 29 and
    // remote index 3: 29 * 512 + 3 = 14851.
    const Register handshake{5, 9, (29 << 9) | 3};
    const Register other{5, 9, (26 << 9) | 3};
    const uint8_t four = 4, zero = 0;
    h.stores[0].Force(9, handshake.index, &four);
    // The zero is dropped yet the call still returns the width 1. The phase is 0, where a stored
    // value would show at once, so the 4 read back is not just a commit still to come.
    EXPECT_EQ(h.SetUInt8(&handshake, &zero), 1);
    uint8_t out = 0;
    ASSERT_EQ(h.GetUInt8(&handshake, &out), 1);
    EXPECT_EQ(out, 4);
    // The same zero at remote array 26 is stored as usual, so the exception does not cover the
    // whole virtual array.
    EXPECT_EQ(h.SetUInt8(&other, &zero), 1);
    ASSERT_EQ(h.GetUInt8(&other, &out), 1);
    EXPECT_EQ(out, 0);
}

}  // namespace
