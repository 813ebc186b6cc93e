// The identity and approval section of a setup record ('R' and the setup
// download) and the identity record of the current values ('Q') as
// docs/meter-runs.md lays them out, with checks of their bytes against
// the registers of the run they came from. The registers are read by the
// caller (in the process, or by a host over the own protocol).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace qx::approvaltest {

// The value bytes of register array.index of the run (a text up to its
// NUL or the whole answer); empty when the register does not answer.
using RegisterReader = std::function<std::string(uint8_t array, uint16_t index)>;

enum class Width : uint8_t { Byte = 1, Float = 4, Text = 65 };

struct SectionRegister {
    uint16_t at;
    uint8_t array;
    uint16_t index;
    Width width;
};

// The section's fields that are one register each, as it reads.
inline constexpr SectionRegister kSectionRegisters[] = {
    {75, 0, 108, Width::Byte},   {77, 3, 123, Width::Float},  {81, 5, 5, Width::Text},
    {146, 5, 6, Width::Text},    {211, 0, 109, Width::Byte},  {212, 0, 110, Width::Byte},
    {213, 0, 115, Width::Byte},  {214, 0, 113, Width::Byte},  {215, 3, 124, Width::Float},
    {219, 3, 120, Width::Float}, {223, 3, 126, Width::Float}, {227, 3, 127, Width::Float},
    {231, 3, 119, Width::Float}, {235, 0, 112, Width::Byte},  {236, 3, 135, Width::Float},
    {240, 3, 136, Width::Float}, {244, 3, 137, Width::Float}, {248, 3, 138, Width::Float},
    {252, 3, 139, Width::Float}, {256, 3, 140, Width::Float}, {265, 0, 154, Width::Byte},
};
inline constexpr uint32_t kSectionSize = 266;

inline std::string UpToNul(const std::string& s)
{
    const size_t n = s.find('\0');
    return n == std::string::npos ? s : s.substr(0, n);
}

inline std::string Bytes(const std::string& record, size_t at, size_t n)
{
    return at + n <= record.size() ? record.substr(at, n) : std::string();
}

// The identifier field (12 bytes): the ten characters of 5.0, then 0, 0.
inline void ExpectIdentifier(const std::string& field12, const RegisterReader& reg)
{
    ASSERT_EQ(field12.size(), 12u);
    const std::string name = UpToNul(reg(5, 0));
    EXPECT_EQ(field12.substr(0, 10), name.substr(0, 10));
    EXPECT_EQ(field12.substr(10), std::string(2, '\0'));
}

// The section (the bytes of the record from its start; size of it the
// layout holds) against the run's registers; units the units mode the
// run reports at 76 (2 without selectable units).
inline void ExpectSectionHoldsRegisters(const std::string& section, uint32_t size, uint8_t marker,
                                        const RegisterReader& reg, uint8_t units = 2)
{
    ASSERT_GE(section.size(), size);
    EXPECT_EQ(static_cast<uint8_t>(section[61]), marker);
    EXPECT_EQ(static_cast<uint8_t>(section[62]), 3);
    ExpectIdentifier(section.substr(63, 12), reg);
    EXPECT_EQ(static_cast<uint8_t>(section[76]), units);
    for (const SectionRegister& f : kSectionRegisters) {
        const size_t n = static_cast<size_t>(f.width);
        if (f.at + n > size)
            continue;
        SCOPED_TRACE(std::to_string(f.array) + "." + std::to_string(f.index) + " at " + std::to_string(f.at));
        const std::string value = reg(f.array, f.index);
        if (f.width == Width::Text)
            EXPECT_EQ(UpToNul(section.substr(f.at, n)), UpToNul(value));
        else
            EXPECT_EQ(section.substr(f.at, n), value);
    }
    if (size >= kSectionSize) {
        EXPECT_EQ(section.substr(260, 5), std::string(5, '\0'));
    }
}

// The identity record of 'Q' (its bytes 259-313): c7Plus the run's C7+
// of the calc (its own register, or the entered one it took).
inline void ExpectIdentityRecordHoldsRegisters(const std::string& q, const RegisterReader& reg,
                                               const std::string& c7Plus)
{
    ASSERT_GE(q.size(), 314u);
    ExpectIdentifier(q.substr(259, 12), reg);
    EXPECT_EQ(q.substr(271, 8), reg(42, 20)) << "corrected volume";
    EXPECT_EQ(q.substr(279, 8), reg(42, 32)) << "energy";
    EXPECT_EQ(q.substr(287, 4), reg(10, 21)) << "3.119 of the calc";
    EXPECT_EQ(q.substr(291, 4), reg(10, 22)) << "C6+ of the calc";
    EXPECT_EQ(q.substr(295, 4), c7Plus) << "C7+ of the calc";
    EXPECT_EQ(q.substr(299, 4), reg(10, 27)) << "C9+ of the calc";
    EXPECT_EQ(q.substr(303, 4), reg(10, 25)) << "3.124 of the calc";
    const struct {
        size_t at;
        uint16_t index;
    } bytes[] = {{307, 109}, {308, 110}, {309, 113}, {310, 112}, {311, 154}};
    for (const auto& b : bytes)
        EXPECT_EQ(q.substr(b.at, 1), reg(0, b.index)) << "0." << b.index;
    EXPECT_EQ(q.substr(312, 2), std::string(2, '\0'));
}

}  // namespace qx::approvaltest
