// What the fuzz targets share: one temporary root folder per process (files
// the targets write or read back live there, never on the host outside it),
// and small helpers to lay a fuzzer's bytes into a file of that root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::fuzz {

// The root of this process (made under $TMPDIR or /tmp on first use, set as
// the platform root, removed at exit).
const std::string& FuzzRoot();

// Writes bytes to a device path under the root ("/qxData/x"), making its
// folders; true when every byte was written.
bool WriteRootFile(const std::string& devicePath, const uint8_t* data, size_t size);

// Removes a device path (file or folder tree) under the root.
void RemoveRootPath(const std::string& devicePath);

} // namespace qx::fuzz
