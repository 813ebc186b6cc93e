/*
 * Plays a bus of modules through files under the test root, where a module is present as long as
 * its register image exists. Plug creates that image, Poke and Peek reach into it by byte offset,
 * and Pull removes it.
 */
#include "support/KmioBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qx::test {

// The upper four address bits choose the offset: 0x83 gives 8, hence 274.
uint16_t KmioIdRegisterOf(uint8_t address)
{
  switch (address >> 4) {
    case 0x2:
    case 0x4: return 80;
    case 0x8: return 274;
    default: return 32;
  }
}

uint32_t KmioPartNumberOf(uint8_t address)
{
  switch (address >> 4) {
    case 0x2:
    case 0x4: return 6417336;
    case 0x5: return 6417312;
    case 0x7: return 6417305;
    case 0x8: return 6417350;
    case 0xA: return 6417329;
    case 0xC: return 6417343;
    default: return 0;
  }
}

// Address 0x2A on bus 0 with "reg" gives /dev/kmio/bus0/2A.reg; root_.host turns this into the
// path for direct system calls.
std::string KmioBus::File(uint8_t address, const char* ext) const
{
  char p[64];
  std::snprintf(p, sizeof p, "/dev/kmio/bus%d/%02X.%s", bus_, address, ext);
  return p;
}

void KmioBus::Plug(uint8_t address, uint32_t partNumber, uint32_t revision) const
{
  std::string image(512, '\0');
  char id[32] = {};
  // Part 6417336 with revision 2 becomes "6417336 2"; the 13 bytes copied below leave five digits
  // for the revision, and NULs fill the rest.
  std::snprintf(id, sizeof id, "%07u %u", partNumber != 0 ? partNumber : KmioPartNumberOf(address), revision);
  std::memcpy(&image[KmioIdRegisterOf(address)], id, 13);
  // Written beside, then renamed: the bus never sees half an image.
  root_.write(File(address, "tmp"), image);
  std::rename(root_.host(File(address, "tmp")).c_str(), root_.host(File(address, "reg")).c_str());
}

void KmioBus::Pull(uint8_t address) const { std::remove(root_.host(File(address, "reg")).c_str()); }

bool KmioBus::Present(uint8_t address) const { return root_.exists(File(address, "reg")); }

void KmioBus::Poke(uint8_t address, uint16_t reg, const std::string& bytes) const
{
  // Without O_CREAT a poke at an absent module does nothing, and without O_TRUNC the other
  // registers keep their values.
  const int fd = ::open(root_.host(File(address, "reg")).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::pwrite(fd, bytes.data(), bytes.size(), reg) < 0) {
  }
  ::close(fd);
}

std::string KmioBus::Peek(uint8_t address, uint16_t reg, size_t n) const
{
  const std::string all = root_.read(File(address, "reg"));
  // The check keeps substr from throwing past the end; a read across the end comes back shorter
  // than n.
  return reg < all.size() ? all.substr(reg, n) : std::string();
}

void KmioBus::SetStatus(uint8_t address, uint8_t status) const
{
  root_.write(File(address, "status"), std::to_string(status) + "\n");
}

std::string KmioBus::Writes(uint8_t address) const { return root_.read(File(address, "writes")); }

std::string KmioBus::LedErrors() const { return root_.read("/dev/led/errors"); }

}  // namespace qx::test
