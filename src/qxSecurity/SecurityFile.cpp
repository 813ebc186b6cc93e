/*
 * Converts the security file between its scrambled bytes and a header with users and their rights.
 * ParseSecurityFile unscrambles a copy, tests tag and CRC, then walks the variable-length user
 * records with bounds checks; BuildSecurityImage goes the other way and scrambles last.
 * UpgradeSecurityPlain works on bytes that are already unscrambled and leaves them so; its caller
 * handles the scrambling on both sides. The CRC is taken over unscrambled bytes, so it must be
 * computed before scrambling and tested after unscrambling. The functions share only constants,
 * with no state kept between calls.
 */
#include "qxSecurity/SecurityFile.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "qxCommon/ByteHelpers.h"

namespace {

constexpr char kTag[4] = {'Q', 'X', 'S', 'R'};
// The configuration software seeds its CRC with the same value.
constexpr uint16_t kCrcSeed = 0x6B2D;
// Offsets for code that works on raw bytes, such as the upgrade, where an old 143-byte header is
// too short to copy into SecurityFileHeader. They must match that struct; its static_asserts pin
// 33 and 39, but not 4 and 8.
constexpr uint32_t kTagOffset = 4;
constexpr uint32_t kVersionOffset = 8;
constexpr uint32_t kCrcOffset = 33;
constexpr uint32_t kUncoveredLengthOffset = 39;

// The scramble table: a fixed xorshift sequence, so that the table is the
// same in every build and in the configuration software.
constexpr std::array<uint8_t, kSecurityScrambleLength> MakeScrambleTable()
{
    // Each step advances a 32-bit state and keeps bits 11 to 18 of it. Changing the seed, a shift
    // or the step order changes the table, and existing files would no longer unscramble.
    std::array<uint8_t, kSecurityScrambleLength> t{};
    uint32_t x = 0x51585352u;
    for (auto& b : t) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return t;
}
constexpr std::array<uint8_t, kSecurityScrambleLength> kScramble = MakeScrambleTable();

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A fixed-width text field: up to its first NUL.
std::string FieldText(const char* field, uint32_t width)
{
    // A text that fills the whole field has no NUL, so the width then ends it.
    const char* end = static_cast<const char*>(std::memchr(field, 0, width));
    return std::string(field, end ? static_cast<size_t>(end - field) : width);
}

void PutField(char* field, const std::string& text)
{
    // Clearing first pads a short text with NULs, which FieldText needs to find its end. A text of
    // 32 bytes or more leaves no NUL.
    std::memset(field, 0, kSecurityFieldWidth);
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), kSecurityFieldWidth));
}

bool HasTag(const uint8_t* plain, uint32_t length)
{
    // The length test comes first, so buffers under 8 bytes, even empty ones, are never read.
    return length >= kTagOffset + sizeof kTag && std::memcmp(plain + kTagOffset, kTag, sizeof kTag) == 0;
}

}  // namespace

// The value 0xFF, which an upgrade writes for COM3 to COM8, gets the default text.
const char* PortOptionText(uint8_t option)
{
    switch (option) {
    case kPortOptionDisabled:
        return "Disabled";
    case kPortOptionEnabled:
        return "Enabled";
    case kPortOptionBySwitch:
        return "Enabled by Security Switch";
    default:
        return "Unknown Option";
    }
}

// Works in place and starts at table entry 0 on each call; byte 383 uses entry 0 again. A buffer
// must therefore be passed whole, or split only at multiples of 383.
void ScrambleSecurityBuffer(void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return;
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i)
        p[i] ^= kScramble[i % kSecurityScrambleLength];
}

bool SecurityFileCrc(const uint8_t* plain, uint32_t length, uint16_t* crc)
{
    // This minimum also keeps the subtraction of 105 below from wrapping and the header fields
    // readable.
    if (plain == nullptr || length < kSecurityHeaderSizeV2)
        return false;
    const uint32_t uncovered = GetU16(plain + kUncoveredLengthOffset);
    if (uncovered > length - kSecurityUncoveredStart)
        return false;
    // Run over the file in pieces, with zero bytes for the CRC field and
    // the uncovered region.
    static constexpr uint8_t kZeros[256] = {};
    auto zeros = [](uint16_t c, uint32_t n) {
        while (n > 0) {
            const uint32_t piece = std::min<uint32_t>(n, sizeof kZeros);
            c = Crc16(c, kZeros, static_cast<int>(piece));
            n -= piece;
        }
        return c;
    };
    // For a 149-byte file with an uncovered length of 10, the pieces are 33 file bytes, 2 zeros,
    // 70 file bytes (35 to 104), 10 zeros and 34 file bytes (115 to 148), 149 in all. The
    // uncovered length at offset 39 is itself covered.
    uint16_t c = Crc16(kCrcSeed, plain, kCrcOffset);
    c = zeros(c, 2);
    c = Crc16(c, plain + kCrcOffset + 2, static_cast<int>(kSecurityUncoveredStart - kCrcOffset - 2));
    c = zeros(c, uncovered);
    const uint32_t rest = kSecurityUncoveredStart + uncovered;
    c = Crc16(c, plain + rest, static_cast<int>(length - rest));
    if (crc)
        *crc = c;
    return true;
}

const char* SecurityFileStatusText(SecurityFileStatus status)
{
    switch (status) {
    case SecurityFileStatus::Ok:
        return "ok";
    case SecurityFileStatus::Empty:
        return "empty";
    case SecurityFileStatus::TooLarge:
        return "too large";
    case SecurityFileStatus::NoTag:
        return "no tag";
    case SecurityFileStatus::BadCrc:
        return "CRC error";
    case SecurityFileStatus::Malformed:
        return "malformed";
    }
    return "?";
}

SecurityFileStatus ParseSecurityFile(const uint8_t* scrambled, uint32_t length, SecurityFileContent* out)
{
    if (scrambled == nullptr || length == 0)
        return SecurityFileStatus::Empty;
    if (length > kSecurityMaxFileSize)
        return SecurityFileStatus::TooLarge;
    std::vector<uint8_t> plain(scrambled, scrambled + length);
    ScrambleSecurityBuffer(plain.data(), length);
    if (!HasTag(plain.data(), length))
        return SecurityFileStatus::NoTag;
    // The tag test proves only 8 bytes; the header copy below needs all 149.
    if (length < kSecurityHeaderSize)
        return SecurityFileStatus::Malformed;
    SecurityFileHeader h;
    std::memcpy(&h, plain.data(), sizeof h);
    uint16_t crc = 0;
    if (!SecurityFileCrc(plain.data(), length, &crc))
        return SecurityFileStatus::Malformed;
    if (crc != h.crc)
        return SecurityFileStatus::BadCrc;

    // Every number that places a read is checked against the size first.
    if (h.headerSize < kSecurityHeaderSize || h.headerSize > length)
        return SecurityFileStatus::Malformed;
    if (h.nameWidth == 0 || h.nameWidth > kSecurityFieldWidth || h.passwordWidth == 0 ||
        h.passwordWidth > kSecurityFieldWidth)
        return SecurityFileStatus::Malformed;
    // An offset of at least 68 keeps the whole SecurityUserHead inside the record before its
    // rights entries.
    if (h.rightsOffset < sizeof(SecurityUserHead) || h.rightsOffset > length)
        return SecurityFileStatus::Malformed;
    if (h.rightSize < sizeof(SecurityRight) || h.rightSize > length)
        return SecurityFileStatus::Malformed;

    std::vector<SecurityUser> users;
    // 64 bits, so that adding 32-bit values from the file cannot wrap. Each record moves it on by
    // at least 68 bytes, so a huge userCount soon runs past the file's end and is refused.
    uint64_t pos = h.headerSize;
    for (uint32_t u = 0; u < h.userCount; ++u) {
        if (pos + h.rightsOffset > length)
            return SecurityFileStatus::Malformed;
        SecurityUserHead head;
        std::memcpy(&head, &plain[pos], sizeof head);
        // Dividing avoids an overflowing product and bounds the resize below. With length 300, pos
        // 149 and offset 68, room is 83; at 7 bytes an entry 11 fit, and a count of 12 is
        // malformed.
        const uint64_t room = length - pos - h.rightsOffset;
        if (head.rightsCount > room / h.rightSize)
            return SecurityFileStatus::Malformed;
        SecurityUser user;
        user.name = FieldText(head.name, h.nameWidth);
        user.password = FieldText(head.password, h.passwordWidth);
        user.rights.resize(head.rightsCount);
        const uint64_t first = pos + h.rightsOffset;
        // Steps by the file's entry size but copies only the 7 known bytes, so longer entries load
        // with their extra bytes ignored.
        for (uint32_t r = 0; r < head.rightsCount; ++r)
            std::memcpy(&user.rights[r], &plain[first + static_cast<uint64_t>(r) * h.rightSize],
                        sizeof(SecurityRight));
        pos = first + static_cast<uint64_t>(head.rightsCount) * h.rightSize;
        users.push_back(std::move(user));
    }
    // No unscrambled copy of the passwords left behind in freed memory.
    for (volatile uint8_t& b : plain)
        b = 0;
    // With a null out the call only checks the file.
    if (out) {
        out->header = h;
        out->users = std::move(users);
    }
    return SecurityFileStatus::Ok;
}

std::vector<uint8_t> BuildSecurityImage(const SecurityFileContent& content)
{
    SecurityFileHeader h = content.header;
    h.headerSize = kSecurityHeaderSize;
    std::memcpy(h.tag, kTag, sizeof kTag);
    h.version = kSecurityVersion;
    h.nameWidth = kSecurityFieldWidth;
    h.passwordWidth = kSecurityFieldWidth;
    h.rightsOffset = sizeof(SecurityUserHead);
    h.rightSize = sizeof(SecurityRight);
    h.userCount = static_cast<uint32_t>(content.users.size());
    h.crc = 0;

    // Space for the header only; it is filled in after the users, because the limit on
    // uncoveredLength depends on the final size.
    std::vector<uint8_t> image(sizeof h);
    for (const SecurityUser& u : content.users) {
        SecurityUserHead head{};
        PutField(head.name, u.name);
        PutField(head.password, u.password);
        head.rightsCount = static_cast<uint32_t>(u.rights.size());
        const auto* hp = reinterpret_cast<const uint8_t*>(&head);
        image.insert(image.end(), hp, hp + sizeof head);
        for (const SecurityRight& r : u.rights) {
            const auto* rp = reinterpret_cast<const uint8_t*>(&r);
            image.insert(image.end(), rp, rp + sizeof r);
        }
    }
    // Without users the image has 149 bytes and room is 44, so an uncovered length of 60 becomes
    // 44. After this cut SecurityFileCrc cannot fail, which is why its result is not tested.
    const uint32_t room = static_cast<uint32_t>(image.size()) - kSecurityUncoveredStart;
    if (h.uncoveredLength > room)
        h.uncoveredLength = static_cast<uint16_t>(std::min<uint32_t>(room, 0xFFFF));
    std::memcpy(image.data(), &h, sizeof h);
    uint16_t crc = 0;
    SecurityFileCrc(image.data(), static_cast<uint32_t>(image.size()), &crc);
    PutU16(&image[kCrcOffset], crc);
    ScrambleSecurityBuffer(image.data(), static_cast<uint32_t>(image.size()));
    return image;
}

bool UpgradeSecurityPlain(std::vector<uint8_t>& plain, bool* upgraded)
{
    if (upgraded)
        *upgraded = false;
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(plain.size(), kSecurityMaxFileSize));
    if (plain.size() > kSecurityMaxFileSize)
        return false;
    // Without the tag it is no security file of any version: the loading
    // refuses it, there is nothing to upgrade.
    if (!HasTag(plain.data(), length) || length < kVersionOffset + 4)
        return true;
    if (GetU32(&plain[kVersionOffset]) >= kSecurityVersion)
        return true;
    // The old file must be whole and the configuration software's: an
    // upgrade gives it a new CRC, so a damaged file would come out valid.
    uint16_t crc = 0;
    // SecurityFileCrc runs first and refuses anything under 143 bytes, so the read of the stored
    // CRC stays in range.
    if (!SecurityFileCrc(plain.data(), length, &crc) || crc != GetU16(&plain[kCrcOffset]))
        return false;
    std::vector<uint8_t> v3;
    v3.reserve(plain.size() + kSecurityHeaderSize - kSecurityHeaderSizeV2);
    // The old header ends after the sixth port option (137 to 142), so the six new bytes land at
    // 143 to 148, where COM3 to COM8 belong. The user records move by 6 unchanged, since their
    // rights offset counts from the record's own start.
    v3.insert(v3.end(), plain.begin(), plain.begin() + kSecurityHeaderSizeV2);
    v3.insert(v3.end(), kSecurityHeaderSize - kSecurityHeaderSizeV2, 0xFF);
    v3.insert(v3.end(), plain.begin() + kSecurityHeaderSizeV2, plain.end());
    PutU32(&v3[0], kSecurityHeaderSize);
    PutU32(&v3[kVersionOffset], kSecurityVersion);
    if (!SecurityFileCrc(v3.data(), static_cast<uint32_t>(v3.size()), &crc))
        return false;
    PutU16(&v3[kCrcOffset], crc);
    // Swapped in only after every test has passed, so a false answer leaves plain as it was.
    plain.swap(v3);
    if (upgraded)
        *upgraded = true;
    return true;
}

// Collects the differences of all bytes instead of stopping at the first; the volatile reads keep
// the compiler from cutting the loop short. Both buffers must hold length bytes, and length 0
// counts as equal.
bool SecureEquals(const void* a, const void* b, uint32_t length)
{
    const auto* pa = static_cast<const volatile uint8_t*>(a);
    const auto* pb = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    for (uint32_t i = 0; i < length; ++i)
        diff = static_cast<uint8_t>(diff | (pa[i] ^ pb[i]));
    return diff == 0;
}
