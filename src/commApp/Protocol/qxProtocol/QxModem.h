// The modem dialogue of a remote line of the own protocol (interface 64):
// the answers a modem gives to a dial and the baud code each selects, and
// how an answer is told from the bytes that came.
#pragma once

#include <cstdint>
#include <string>

// One modem answer: its text (letters and digits, at most 15) and the baud
// code + 1 it selects, 0 keeping the line's baud code.
#pragma pack(push, 1)
struct ConnectRow {
    char text[15];
    uint8_t baudPlusOne;
};
#pragma pack(pop)
static_assert(sizeof(ConnectRow) == 16);

constexpr uint32_t kConnectRowCount = 20;
// In the order they are searched.
extern const ConnectRow kConnectRows[kConnectRowCount];

// The row whose text begins with answer (the first one), or null; an empty
// answer matches nothing.
const ConnectRow* MatchConnectAnswer(const std::string& answer);
// What is kept of a modem's bytes: bit 7 cleared, letters and digits only.
std::string CleanModemAnswer(const std::string& raw);
// An initialisation or dial string as it is sent: every "^M" becomes CR LF.
std::string ExpandModemText(const char* text);

// How long the hang-up waits around its escape and after switching the
// line off (the modem's guard time). Test seam: 0 restores the default.
constexpr uint32_t kModemGuardMs = 2000;
uint32_t ModemGuardMs();
void SetModemGuardMs(uint32_t ms);
