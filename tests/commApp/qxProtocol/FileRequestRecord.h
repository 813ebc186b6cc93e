// A file service request record as a host sends it (method 10).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "commApp/Protocol/qxProtocol/QxFileRequest.h"

namespace qx::test {

// Builds the raw bytes of a FileRequest with a matching length and complement, for tests to send
// whole or damage on purpose.
inline std::string FileRequestRecord(uint16_t operation, const std::string& path, uint32_t start = 0,
                                     uint32_t length = 0)
{
    FileRequest r{};
    r.length = sizeof r - 4;
    r.complement = static_cast<uint16_t>(~r.length);
    r.method = 10;
    r.operation = operation;
    // Copies at most one byte less than the array; the record starts zeroed, so even a cut path
    // stays terminated.
    std::memcpy(r.path, path.data(), std::min(path.size(), sizeof r.path - 1));
    r.start = start;
    r.readLength = length;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

}  // namespace qx::test
