/*
 * Turns the raw bytes of one Modbus message into a printable log line, byte by byte.
 */
#include "iosApp/zpnApp/ZpnHost.h"

#include <cstdio>


std::string ZpnTrafficLine(bool request, const std::string& bytes, bool ascii)
{
    std::string line = request ? "<-- " : "--> ";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (ascii) {
            if (b == '\r')
                line += "[0D]";
            else if (b == '\n')
                line += "[0A]";
            else if (i + 1 < bytes.size())
                line += static_cast<char>(b);
        } else {
            // Two digits and the null; the unsigned byte keeps F0 from growing to FFFFFFF0.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            line += hex;
        }
    }
    return line + "\r\n";
}
