// An immediate write of one mirrored register over the writer link: the
// local address translated to the unit's, the value put into the writer's
// private store and sent at once in one write exchange.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // Taken by the caller under its data lock (the poll thread changes the
    // detail's maps and calibration groups); otherwise looked up here.
    bool prepared = false;
    bool translated = false;
    Register remote{};
    std::vector<DemandRequest> demands;
};

// The translation and further requests of a write, for a prepared context.
void PrepareWriteThrough(WriteThroughContext* c, uint8_t array, uint16_t index, const void* value);

// The frame result (vbSUCCESS = 0); vbINVALID without a translation of the
// local address (nothing is sent, *report says why) or without the writer.
uint32_t DtuWriteThrough(const WriteThroughContext& c, uint8_t array, uint16_t index, const void* value,
                         std::string* report);
