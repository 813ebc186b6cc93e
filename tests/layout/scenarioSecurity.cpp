// The security file as the device's own writer builds it (scrambled, with
// its CRC), and an old-version file upgraded in place.
#include <cstring>

#include "LayoutScenario.h"
#include "qxSecurity/SecurityFile.h"

namespace qx::layout {

// Builds a security file image from filled-in content, checks that it parses, then derives a
// version 2 file from it and has that upgraded. The old file is made by unscrambling the image,
// cutting the header down, and patching size, version and CRC in that order. Both results are
// dumped, the first as built and the second in plain form.
bool WriteSecurityFiles()
{
    SecurityFileContent c;
    c.header.uncoveredLength = 8;
    for (uint32_t p = 0; p < kSecurityPortCount; ++p)
        c.header.portOptions[p] = static_cast<uint8_t>(p % 3);
    c.users.push_back({"operator", "op-pass", {SecurityRight::OfType(kRightAllApps, kSecurityRead)}});
    c.users.push_back({"engineer", "a-long-password-that-is-cut-at-32-bytes",
                       {SecurityRight::OfType(kRightSecurityAdmin, kSecurityWrite), SecurityRight::OfApp(7, kSecurityWrite),
                        SecurityRight::OfRegister(Register{3, 2, 0}, kSecurityRead)}});
    const std::vector<uint8_t> image = BuildSecurityImage(c);
    SecurityFileContent back;
    if (ParseSecurityFile(image.data(), static_cast<uint32_t>(image.size()), &back) != SecurityFileStatus::Ok)
        return Fail("the built security file does not parse");

    // Version 2 (143-byte header) of the same file, upgraded to version 3.
    std::vector<uint8_t> plain = image;
    // Run over the scrambled image, the same routine gives the plain bytes back.
    ScrambleSecurityBuffer(plain.data(), static_cast<uint32_t>(plain.size()));
    std::vector<uint8_t> old = plain;
    // Drops the header bytes that version 2 lacks, so what follows moves up directly behind the
    // shorter header.
    old.erase(old.begin() + kSecurityHeaderSizeV2, old.begin() + kSecurityHeaderSize);
    const uint32_t v2 = 2, size2 = kSecurityHeaderSizeV2;
    std::memcpy(&old[0], &size2, 4);
    std::memcpy(&old[8], &v2, 4);
    uint16_t crc = 0;
    // Must come after the size and version patches, since the CRC is taken over the edited buffer.
    if (!SecurityFileCrc(old.data(), static_cast<uint32_t>(old.size()), &crc))
        return Fail("no CRC for the old security file");
    std::memcpy(&old[offsetof(SecurityFileHeader, crc)], &crc, 2);
    bool upgraded = false;
    // Both results are needed: a successful call that upgraded nothing also counts as a failure.
    if (!UpgradeSecurityPlain(old, &upgraded) || !upgraded)
        return Fail("the old security file was not upgraded");
    return WriteDump("layout/qxsrf.cfg", image) && WriteDump("layout/qxsrf-upgraded.plain", old);
}

}  // namespace qx::layout
