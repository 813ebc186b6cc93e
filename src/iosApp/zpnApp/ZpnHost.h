// The lines of the range log that quote a serial Modbus host's last
// request and answer.
#pragma once

#include <string>

// One line of the range log for bytes of the line: "<-- " or "--> ", then
// for ASCII framing the characters (CR as "[0D]", LF as "[0A]", a last
// byte that is neither left out), else two upper-case hexadecimal digits
// per byte, and CR LF.
std::string ZpnTrafficLine(bool request, const std::string& bytes, bool ascii);
