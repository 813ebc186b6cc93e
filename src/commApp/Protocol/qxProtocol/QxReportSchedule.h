// When a remote line of the own protocol is powered and listening (the
// report schedule), and the pseudo-random numbers the reports draw their
// back-off from.
#pragma once

#include <cstdint>

// What the schedule depends on (protocol registers 0.9, 2.0-2.3 and the
// listen period of the answer-delay selector).
struct ReportSchedule {
    uint8_t mode = 0;           // 0 listen periods, 2 slots in the window, others the window
    uint32_t listenSec = 0;     // mode 0
    uint32_t windowStart = 0;   // seconds after midnight, both ends included
    uint32_t windowEnd = 0;
    uint32_t slotInterval = 0;  // mode 2
    uint32_t slotLength = 0;
};

// Whether the line is to listen at local time now. last: the time mode 0
// last opened (updated when it opens again). A start after the end wraps
// past midnight. In mode 2 a slot interval of 0 forms one slot, at the
// window start: the line still listens once a day, so a host can always
// mend the setting.
bool InReportWindow(const ReportSchedule& schedule, uint32_t now, uint32_t* last);

// The listen period of a remote line by its answer-delay selector: 4, 2,
// 1, 0 seconds for selectors 0-3, 0 above.
uint32_t ListenPeriodFor(uint8_t selector);

// The reports' pseudo-random numbers (rand() by default). Test seam: null
// restores the default.
int QxRandom();
void SetQxRandomSource(int (*source)());
