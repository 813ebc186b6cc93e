/*
 * Tells what a modem answered by stripping its bytes to letters and digits and looking the rest up
 * as a prefix in a fixed table, and turns stored modem strings into the bytes to send.
 */
#include "commApp/Protocol/qxProtocol/QxModem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

const ConnectRow kConnectRows[kConnectRowCount] = {
    {"CONNECT", 0},      {"1", 0},           {"5", 1},     {"CONNECT1200", 1},  {"10", 2},
    {"CONNECT2400", 2},  {"11", 3},          {"CONNECT4800", 3}, {"12", 4}, {"CONNECT9600", 4},
    {"13", 0},           {"CONNECT14400", 0}, {"14", 5},    {"CONNECT19200", 5}, {"15", 0},
    {"CONNECT28800", 0}, {"28", 6},          {"CONNECT38400", 6}, {"CONNECT57600", 7}, {"CONNECT115200", 8},
};

namespace {

std::atomic<uint32_t> g_guardMs{kModemGuardMs};

}  // namespace

uint32_t ModemGuardMs() { return g_guardMs.load(); }
void SetModemGuardMs(uint32_t ms) { g_guardMs.store(ms != 0 ? ms : kModemGuardMs); }

const ConnectRow* MatchConnectAnswer(const std::string& answer)
{
    if (answer.empty() || answer.size() > sizeof(ConnectRow::text))
        return nullptr;
    for (const ConnectRow& row : kConnectRows) {
        const size_t n = strnlen(row.text, sizeof row.text);
        // The answer only has to be a prefix of the row's text, so table order settles ambiguous
        // ones: "CONNECT1" stops at CONNECT1200, ahead of CONNECT14400.
        if (answer.size() <= n && std::memcmp(row.text, answer.data(), answer.size()) == 0)
            return &row;
    }
    return nullptr;
}

std::string CleanModemAnswer(const std::string& raw)
{
    std::string out;
    for (char ch : raw) {
        // With bit 7 cleared, a character sent with a parity bit compares as plain ASCII.
        const unsigned char c = static_cast<unsigned char>(ch) & 0x7F;
        if (std::isalnum(c))
            out += static_cast<char>(c);
    }
    return out;
}

std::string ExpandModemText(const char* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (const char* p = text; *p != 0; ++p) {
        // "ATZ^M" becomes ATZ, CR, LF; a ^ before another character is copied. p[1] is at worst
        // the terminator.
        if (p[0] == '^' && p[1] == 'M') {
            out += "\r\n";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

