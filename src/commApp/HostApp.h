// The Host Interface app (type 19): three identification strings of the
// host system, kept in "\Host.cfg" (FileHeader3 + HostRecord).
#pragma once

#include <cstdint>

#include "qxBaseApp/qxApp.h"

#pragma pack(push, 1)
struct HostRecord {
    char name[32];
    char text[33];
    char partNumber[65];
};
#pragma pack(pop)
static_assert(sizeof(HostRecord) == 130);

class ChostApp : public CqxApp {
public:
    ChostApp(uint8_t slot, char* rowText65, char* options65);

    // Only array 0: 0.0 name, 0.1 text, 0.2 part-number text; a write
    // stores the field and writes the file at once.
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;

private:
    HostRecord m_record{};
};
