// An immediate write of one mirrored register over the writer link: the
// local address translated to the unit's, the value put into the writer's
// private store and sent at once in one write exchange.
#pragma once

#include <cstdint>
#include <string>

#include "commApp/remoteDtuIfcApp/AppPollDetail.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "commApp/remoteDtuIfcApp/WriterCommApp.h"

class CProtocol;

// Priority of the reader's protocol thread while a write runs.
inline constexpr int kWriteThroughPriority = 29;

struct WriteThroughContext {
    AppPollDetail* detail = nullptr;
    CwriterCommApp* writer = nullptr;
    CProtocol* reader = nullptr;  // raised meanwhile when given
    DtuConfig config{};
    uint8_t ownApp = 0;
    int instance = 1;
};

// The frame result (vbSUCCESS = 0); vbINVALID without a translation of the
// local address (nothing is sent, *report says why) or without the writer.
uint32_t DtuWriteThrough(const WriteThroughContext& c, uint8_t array, uint16_t index, const void* value,
                         std::string* report);
