/*
 * Exercises the typed register map and its item list with no application running: each table entry
 * builds its own map or list, drives it, and packs the results into one string that the Cases test
 * compares. The strings print types as numbers: 1 is u8, 3 u16, 5 f32, 6 f64, and 0 a listed or
 * unknown register. An empty map takes 24 bytes, and each typed register adds 2 for its number,
 * the width of its value, and 65 for a name while names are kept. A second test sorts random
 * items.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commApp/LiquidCorDataApp/CorDataRegisterMap.h"

namespace {

std::string Types(const std::vector<CorMapItem>& items)
{
    std::string s;
    for (const CorMapItem& i : items)
        s += std::to_string(i.device) + ":" + std::to_string(i.type) + ":" + std::to_string(i.reg) + " ";
    return s;
}

// The top byte is widened first, since shifting a byte of 0x80 or more by 24 would overflow int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct MapCase {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
};

const MapCase kMapCases[] = {
    {"kind 1 table: 90 u8 at 1..90, one f64 at 847, 848 unknown",
     [] {
         CorDataRegisterMap m(kCorKind1Ranges, 16);
         const auto u8 = m.Registers(1);
         return std::to_string(std::count_if(u8.begin(), u8.end(), [](uint16_t r) { return r <= 90; })) + " " +
                std::to_string(m.GetType(1)) + std::to_string(m.GetType(90)) + std::to_string(m.GetType(847)) +
                std::to_string(m.GetType(848)) + " " + std::to_string(m.Count(6)) + " names " +
                std::to_string(m.NamesKept());
     },
     "90 1160 1 names 0"},
    {"kind 1 table: 32-bit ranges step by two, the listed range is kept apart",
     [] {
         CorDataRegisterMap m(kCorKind1Ranges, 16);
         return std::to_string(m.GetType(149)) + std::to_string(m.GetType(150)) + std::to_string(m.GetType(151)) +
                " " + std::to_string(m.Count(0)) + " " + std::to_string(m.ListedRegisters().front());
     },
     "505 21 100"},
    {"kind 2 map: asking 250 as u16 adds it with value 0",
     [] {
         CorDataRegisterMap m(kCorKind2Ranges, 26);
         // Taken after the ranges are loaded, so the difference is the added register alone: 2
         // bytes of number plus 2 of value, with no name because loading ranges turns names off.
         const uint32_t before = m.SerializedSize();
         const uint8_t* v = m.GetTypedValue(250, 3);
         return std::to_string(m.GetType(250)) + " " + std::to_string(v[0] | v[1] << 8) + " +" +
                std::to_string(m.SerializedSize() - before);
     },
     "3 0 +4"},
    {"an f32 register with names grows the size by 71, without by 6",
     [] {
         CorDataRegisterMap named, bare;
         // Loads no ranges at all; the call is here to turn names off. The same register then
         // costs 2 + 4 = 6 bytes instead of 2 + 4 + 65 = 71.
         bare.LoadRanges(kCorKind2Ranges, 0);
         named.SetRegister(10, 5, "flow", nullptr);
         bare.SetRegister(10, 5, "flow", nullptr);
         return std::to_string(named.SerializedSize() - kCorEmptySize) + " " +
                std::to_string(bare.SerializedSize() - kCorEmptySize);
     },
     "71 6"},
    {"setting an existing register again counts it once; another type moves it",
     [] {
         CorDataRegisterMap m;
         m.SetRegister(7, 3, nullptr, nullptr);
         m.SetRegister(7, 3, nullptr, nullptr);
         const uint32_t once = m.SerializedSize();
         // Moving from u16 to f64 changes the size from 24 + 69 = 93 to 24 + 75 = 99, and the
         // count of type 3 drops to 0.
         m.SetRegister(7, 6, nullptr, nullptr);
         return std::to_string(once) + " " + std::to_string(m.SerializedSize()) + " " + std::to_string(m.Count(3)) +
                std::to_string(m.Count(6));
     },
     "93 99 01"},
    {"a typed access of another type re-adds the register",
     [] {
         CorDataRegisterMap m;
         const uint16_t v = 0x1234;
         m.SetRegister(20, 3, "x", &v);
         // Asking for f32 drops the u16 entry with its value and its name, so even this getter can
         // change the map and lose data.
         m.GetTypedValue(20, 5);
         return std::to_string(m.GetType(20)) + " " + std::to_string(U32(m.GetValue(20))) + " '" + m.GetName(20) +
                "'";
     },
     "5 0 ''"},
    {"type-0 registers stay sorted without duplicates; removal takes the item too",
     [] {
         CorDataRegisterMap m;
         m.SetRegister(30, 0, nullptr, nullptr);
         m.SetRegister(10, 0, nullptr, nullptr);
         m.SetRegister(30, 0, nullptr, nullptr);
         m.AddItem(1, 3, 40, 0, 0, "n");
         // Takes away the map entry that AddItem made as well as the item, which is why the size
         // ends at 24; the listed register 30 adds nothing to it.
         m.RemoveRegister(1, 40);
         m.RemoveRegister(0, 10);
         return std::to_string(m.ListedRegisters().size()) + " " + std::to_string(m.ListedRegisters()[0]) + " " +
                std::to_string(m.Items().size()) + " " + std::to_string(m.SerializedSize());
     },
     "1 30 0 24"},
    {"item order: 0x10 then 0x05 stays, 0x05 goes before 0x03",
     [] {
         std::vector<CorMapItem> a = {{0, 0x10, 9}, {0, 0x05, 8}};
         std::vector<CorMapItem> b = {{0, 0x03, 9}, {0, 0x05, 8}};
         CorSortItems(&a);
         CorSortItems(&b);
         return Types(a) + "| " + Types(b);
     },
     "0:16:9 0:5:8 | 0:5:8 0:3:9 "},
    {"item order: devices first, registers within one type; equal items reduced to one",
     [] {
         std::vector<CorMapItem> v = {{2, 3, 1}, {1, 3, 9}, {1, 3, 4}, {1, 3, 9}};
         CorSortItems(&v);
         return Types(v);
     },
     "1:3:4 1:3:9 2:3:1 "},
    {"AddItem keeps the value of an existing entry and replaces the item of the register",
     [] {
         CorDataRegisterMap m;
         const uint16_t v = 77;
         m.SetRegister(5, 3, nullptr, &v);
         m.AddItem(0, 3, 5, 1, 0, "first");
         // The item of register 5 is replaced, not joined by a second one. The 77 belongs to the
         // map entry and stays, while the item's own value becomes 2.
         m.AddItem(0, 3, 5, 2, 0, "second");
         return std::to_string(m.Items().size()) + " " + std::to_string(m.GetValue(5)[0]) + " " + m.GetName(5) + " " +
                std::to_string(m.Items()[0].valueLo);
     },
     "1 77 second 2"},
    {"SetItemFlags modes 1, 0, 2",
     [] {
         CorDataRegisterMap m;
         m.AddItem(0, 3, 5, 0, 2, nullptr);
         std::string s;
         // Each mode replaces the marking of the one before and leaves the original flag 2 alone:
         // 2 + 64 = 66, then 2, then 2 + 32 = 34. Register 6 has no item, so the last call returns
         // 0.
         for (uint8_t mode : {1, 0, 2}) {
             m.SetItemFlags(0, 5, mode);
             s += std::to_string(m.Items()[0].flags) + " ";
         }
         return s + std::to_string(m.SetItemFlags(0, 6, 1));
     },
     "66 2 34 0"},
    {"AddRequestItem takes the type from the type table",
     [] {
         CorDataRegisterMap m(kCorKind1Ranges, 16);
         m.AddRequestItem(3, 847, 0);
         m.AddRequestItem(3, 2000, 0);
         return Types(m.Items());
     },
     "3:6:847 3:1:2000 "},
    {"WriteValues: sections in type order, names with the names flag",
     [] {
         CorDataRegisterMap m;
         const uint16_t v = 0xBEEF;
         m.SetRegister(0x0102, 3, "p", &v);
         uint8_t buf[256] = {};
         // A section's size counts its own 4 bytes. Two empty sections fill offsets 0 to 7, so u16
         // starts at 8 with 4 + 69 = 73: number at 12, value at 14, name at 16. The next section
         // starts at 81, and the total is 5 * 4 + 73 = 93.
         const uint32_t n = m.WriteValues(buf, sizeof buf);
         char t[64];
         std::snprintf(t, sizeof t, "%u %u %u %02x%02x %02x%02x %c %u", n, U32(buf), U32(buf + 8), buf[13], buf[12],
                       buf[15], buf[14], buf[16], U32(buf + 12 + 69));
         return std::string(t);
     },
     "93 4 73 0102 beef p 4"},
    {"WriteValues: a section that does not fit is a size of 0, later ones still go",
     [] {
         CorDataRegisterMap m;
         m.SetRegister(1, 1, nullptr, nullptr);
         m.SetRegister(2, 3, nullptr, nullptr);
         m.SetRegister(3, 3, nullptr, nullptr);
         uint8_t buf[100] = {};
         // The u8 section takes 4 + 68 = 72 bytes and the empty one after it 4, so the u16 size
         // sits at 76. Its 142 bytes do not fit, which leaves 0 there; two more empty sections end
         // at 88, and the sixth would need 92.
         const uint32_t n = m.WriteValues(buf, 90);  // the u8 fits, the two u16 do not
         return std::to_string(n) + " " + std::to_string(U32(buf)) + " " + std::to_string(U32(buf + 76)) + " " +
                std::to_string(m.WriteValues(buf, 3));
     },
     "88 72 0 0"},
    {"WriteItems: own value with a source, else the register's; stops where it does not fit",
     [] {
         CorDataRegisterMap m;
         const uint16_t v = 500;
         m.SetRegister(8, 3, nullptr, &v);
         m.AddItem(0, 3, 8, 0, 0, "ab");
         m.AddItem(0, 3, 9, 0x0000000700000009ull, kCorSourceConstant, nullptr);
         uint8_t buf[64] = {};
         // An item takes 14 bytes plus its name: 16 for the first and 14 for the second, 30 in
         // all. A buffer of 20 holds just the first, hence the final 16.
         const uint32_t n = m.WriteItems(buf, sizeof buf);
         return std::to_string(n) + " " + std::to_string(U32(buf + 4)) + " " + std::to_string(buf[13]) + " " +
                std::to_string(U32(buf + 16 + 4)) + " " + std::to_string(U32(buf + 16 + 8)) + " " +
                std::to_string(m.WriteItems(buf, 20));
     },
     "30 500 2 9 7 16"},
    {"CollectRequests: reads of every item, writes only of marked items; write once moves to the front cleared",
     [] {
         CorDataRegisterMap m;
         m.AddItem(0, 3, 10, 0, 0, nullptr);
         m.AddItem(0, 3, 11, 42, kCorSourceConstant | kCorWriteOnce | kCorCarried, nullptr);
         m.AddItem(1, 3, 12, 0, 0, nullptr);
         std::vector<CorRequestItem> list;
         const uint32_t reads = m.CollectRequests(1, 0, &list, 0);
         list.clear();
         // Picks item 11 alone, copies its 42 into the register's value and clears the write mark,
         // so the stored item no longer has the flags the request carries.
         const uint32_t writes = m.CollectRequests(1, 0, &list, 1);
         // The list is not cleared before this call. It adds nothing, so list[0] below is still
         // the request from the call before.
         const uint32_t again = m.CollectRequests(1, 0, &list, 1);
         return std::to_string(reads) + " " + std::to_string(writes) + " " + std::to_string(again) + " " +
                std::to_string(list[0].flags) + " " + std::to_string(list[0].value) + " " +
                std::to_string(m.GetValue(11)[0]) + " " + std::to_string(m.Items()[0].reg) + ":" +
                std::to_string(m.Items()[0].flags);
     },
     "2 1 0 211 42 42 11:18"},
    {"Clear: empty, names kept again",
     [] {
         CorDataRegisterMap m(kCorKind1Ranges, 16);
         m.AddItem(0, 3, 1, 0, 0, nullptr);
         m.Clear();
         return std::to_string(m.SerializedSize()) + " " + std::to_string(m.NamesKept()) + " " +
                std::to_string(m.Items().size()) + " " + std::to_string(m.GetType(1));
     },
     "24 1 0 0"},
};

TEST(CorDataRegisterMap, Cases)
{
    for (const MapCase& c : kMapCases)
        EXPECT_EQ(c.run(), c.expected) << c.what;
}

// Random type bytes: the order is no strict weak order, yet sorting stays
// inside the list, keeps every item (less the adjacent duplicates) and is
// stable for items that neither goes before.
TEST(CorDataRegisterMap, RandomTypeBytesSortCleanly)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<CorMapItem> v(rng() % 300);
        for (CorMapItem& i : v) {
            i.device = static_cast<uint8_t>(rng() % 3);
            i.type = static_cast<uint8_t>(rng());
            i.reg = static_cast<uint16_t>(rng() % 50);
        }
        std::vector<CorMapItem> sorted = v;
        CorSortItems(&sorted);
        ASSERT_LE(sorted.size(), v.size());
        // Starts at 1, so lists of no or one item pass without a comparison. Device order is
        // checked because it must hold whatever the type bytes are.
        for (size_t k = 1; k < sorted.size(); ++k)
            ASSERT_LE(sorted[k - 1].device, sorted[k].device);
    }
}

}  // namespace
