// The security file "\Shared\qxsrf.cfg": users, their rights and the
// security option of each port, as the configuration software writes it.
//
// The file is scrambled as a whole (ScrambleSecurityBuffer). Unscrambled it
// is a 149-byte header (SecurityFileHeader), then one record per user: a
// 68-byte head (SecurityUserHead) whose fields the header's widths cut,
// then the user's rights entries (SecurityRight, each of the header's entry
// size) from the header's rights offset inside the record. The next record
// follows the last entry. Little-endian throughout. docs/security-file.md
// describes it for people.
//
// Everything that reads or writes the bytes of the file is here; the
// security module (Security.h) and the qxsecurity tool both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"

constexpr uint32_t kSecurityHeaderSize = 149;
// Header of the files before version 3 (no options for COM3 to COM8).
constexpr uint32_t kSecurityHeaderSizeV2 = 143;
constexpr uint32_t kSecurityVersion = 3;
constexpr uint32_t kSecurityScrambleLength = 383;
// Start of the region the CRC does not cover (its length is in the header).
constexpr uint32_t kSecurityUncoveredStart = 105;
// Name and password fields of a user record: 32 bytes each at most.
constexpr uint32_t kSecurityFieldWidth = 32;
// A larger file is not a security file: never read into memory whole.
constexpr uint32_t kSecurityMaxFileSize = 1024 * 1024;

// Port options: the security mode the own protocol of a port gets.
constexpr uint32_t kSecurityPortCount = 12;
enum SecurityPort : uint8_t {
    kPortCom0 = 0,
    kPortCom1 = 1,
    kPortCom2 = 2,
    kPortBluetooth = 3,
    kPortUsb1 = 4,
    kPortNetwork = 5,
    kPortCom3 = 6,  // COM3 .. COM8 follow
    kPortCom8 = 11,
};
constexpr uint8_t kPortOptionDisabled = 0;
constexpr uint8_t kPortOptionEnabled = 1;
constexpr uint8_t kPortOptionBySwitch = 2;
// "Disabled", "Enabled", "Enabled by Security Switch", else "Unknown Option".
const char* PortOptionText(uint8_t option);

// Kinds of rights entries.
constexpr uint8_t kRightKindType = 0;      // id: an app type, a group or a special right
constexpr uint8_t kRightKindRegister = 1;  // bytes 0-3: a register address
constexpr uint8_t kRightKindApp = 2;       // byte 0: an app number
// Levels of requests and entries: an entry allows a level up to its own.
constexpr uint16_t kSecurityRead = 1;
constexpr uint16_t kSecurityWrite = 2;
// Kind-0 ids besides app types.
constexpr uint16_t kRightGroupMeasurement = 300;  // measurement apps
constexpr uint16_t kRightGroup41 = 301;           // type 41
constexpr uint16_t kRightGroupComm = 302;         // communication apps
constexpr uint16_t kRightSecurityAdmin = 555;     // the security file and the ports' security modes
// Every app: without it (or an entry for the app, its type or its group) a
// user has no access to an app.
constexpr uint16_t kRightAllApps = 999;

#pragma pack(push, 1)
struct SecurityFileHeader {
    uint32_t headerSize;      // 149, also the offset of the first user record
    char tag[4];              // "QXSR"
    uint32_t version;         // 3
    uint32_t nameWidth;       // bytes of a user's name field (at most 32)
    uint32_t passwordWidth;   // bytes of a user's password field (at most 32)
    uint32_t rightsOffset;    // offset of the rights entries in a user record
    uint32_t rightSize;       // bytes of one rights entry (at least 7)
    uint32_t userCount;
    uint8_t reserved32;
    uint16_t crc;             // the security key
    uint8_t reserved35[4];
    uint16_t uncoveredLength; // bytes from offset 105 the CRC does not cover
    uint8_t reserved41[96];
    uint8_t portOptions[kSecurityPortCount];  // by SecurityPort
};
static_assert(sizeof(SecurityFileHeader) == kSecurityHeaderSize);
static_assert(offsetof(SecurityFileHeader, crc) == 33);
static_assert(offsetof(SecurityFileHeader, uncoveredLength) == 39);
static_assert(offsetof(SecurityFileHeader, portOptions) == 137);

// The fixed part of a user record.
struct SecurityUserHead {
    char name[kSecurityFieldWidth];
    char password[kSecurityFieldWidth];
    uint32_t rightsCount;
};
static_assert(sizeof(SecurityUserHead) == 68);

// A rights entry (the first 7 bytes of each; an entry may be longer).
struct SecurityRight {
    uint8_t bytes[4];  // kind 0: u16 id at 0; kind 1: {app, array, u16 index}; kind 2: app number at 0
    uint16_t level;
    uint8_t kind;

    uint16_t Id() const { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
    uint8_t App() const { return bytes[0]; }
    Register Reg() const { return Register{bytes[0], bytes[1], static_cast<uint16_t>(bytes[2] | (bytes[3] << 8))}; }

    static SecurityRight OfType(uint16_t id, uint16_t level)
    {
        return SecurityRight{{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0}, level, kRightKindType};
    }
    static SecurityRight OfApp(uint8_t app, uint16_t level)
    {
        return SecurityRight{{app, 0, 0, 0}, level, kRightKindApp};
    }
    static SecurityRight OfRegister(const Register& reg, uint16_t level)
    {
        return SecurityRight{{reg.app, reg.array, static_cast<uint8_t>(reg.index), static_cast<uint8_t>(reg.index >> 8)},
                             level, kRightKindRegister};
    }
};
static_assert(sizeof(SecurityRight) == 7);
#pragma pack(pop)

// A user of the loaded file. The password stays in memory for the log-in
// comparison only: it is never logged or shown.
struct SecurityUser {
    std::string name;
    std::string password;
    std::vector<SecurityRight> rights;
};

// A whole file: the header (tag, version, widths, counts and CRC are set
// by BuildSecurityImage) and the users.
struct SecurityFileContent {
    SecurityFileHeader header{};
    std::vector<SecurityUser> users;
};

// XORs byte i with entry i mod 383 of the program's scramble table; the
// same call unscrambles. Also for the log-in fields of the own protocol.
void ScrambleSecurityBuffer(void* buffer, uint32_t length);

// CRC-16 (polynomial 0xA001 from the program's seed) of an unscrambled
// file with the CRC field and the uncovered region taken as zero bytes.
// False when the file is shorter than a header or the region lies past its
// end.
bool SecurityFileCrc(const uint8_t* plain, uint32_t length, uint16_t* crc);

enum class SecurityFileStatus {
    Ok,
    Empty,      // no bytes
    TooLarge,   // above kSecurityMaxFileSize
    NoTag,      // no "QXSR" at offset 4
    BadCrc,
    Malformed,  // a width, count or offset that does not fit the file
};
const char* SecurityFileStatusText(SecurityFileStatus status);

// Unscrambles a copy of the file's bytes and checks it: tag, CRC, then every
// width, count and offset against the file's size before a byte is read.
// Ok fills out (which is left alone otherwise).
SecurityFileStatus ParseSecurityFile(const uint8_t* scrambled, uint32_t length, SecurityFileContent* out);

// The scrambled bytes of a version-3 file: header size, tag, version,
// widths (32, 32), rights offset 68, entry size 7, the user count and the
// CRC are set here; port options and the uncovered length come from
// content.header. Names and passwords longer than 32 bytes are cut.
std::vector<uint8_t> BuildSecurityImage(const SecurityFileContent& content);

// Version upgrade of an unscrambled file: a file below version 3 that
// passes its tag and CRC tests becomes version 3: its first 143 bytes, six
// bytes 0xFF (the options of COM3 to COM8), the rest; header size 149,
// version 3 and the new CRC. Answers false (plain unchanged) for an old
// file that fails its CRC test or is too short; true when the file needs
// no upgrade (version 3 or later, or no tag at all) or was upgraded;
// *upgraded tells whether it was rewritten.
bool UpgradeSecurityPlain(std::vector<uint8_t>& plain, bool* upgraded);

// Equal bytes, in a time that does not depend on where they differ.
bool SecureEquals(const void* a, const void* b, uint32_t length);
