// Simulated modules on the local I/O module bus of a temporary root: plugs
// and pulls module images (ROOT/dev/kmio/bus<N>/<AA>.reg), pokes readings
// at register offsets and reads what the program wrote and the LED record.
// The files are the ones the README's device table names, so a script can
// drive the same bus.
#pragma once

#include <cstdint>
#include <string>

#include "support/TempRoot.h"

namespace qx::test {

// Identification register of the module kind of an address: 80 digital
// (0x2_, 0x4_), 274 thermocouple / RTD (0x8_), else 32.
uint16_t KmioIdRegisterOf(uint8_t address);
// Part number a module of the address's kind reports (6417350 for 0x8_,
// the thermocouple), 0 for a kind without modules.
uint32_t KmioPartNumberOf(uint8_t address);

class KmioBus {
 public:
  explicit KmioBus(const TempRoot& root, int bus = 1) : root_(root), bus_(bus) {}

  // A 512-byte image with the 13 identification bytes at the kind's
  // register: the part number (partNumber 0: the kind's), a blank and the
  // revision digits from the ninth byte on.
  void Plug(uint8_t address, uint32_t partNumber = 0, uint32_t revision = 7) const;
  void Pull(uint8_t address) const;
  bool Present(uint8_t address) const;
  void Poke(uint8_t address, uint16_t reg, const std::string& bytes) const;
  std::string Peek(uint8_t address, uint16_t reg, size_t n) const;
  // The status byte the module sends before its next answers.
  void SetStatus(uint8_t address, uint8_t status) const;
  // Lines the program's writes left (one per write: "reg: XX XX ...").
  std::string Writes(uint8_t address) const;
  // Device error codes shown on the LED, one a line.
  std::string LedErrors() const;
  // Device path of a module file ("/dev/kmio/bus1/52.reg").
  std::string File(uint8_t address, const char* ext) const;

 private:
  const TempRoot& root_;
  int bus_;
};

}  // namespace qx::test
