// Steps of the remote I/O app's poll cycle that stand on their own: the
// analog-input words while the link is lost, the route of a unit's
// calibration event to a local address, the request blocks as the frame
// protocol runs them, and the texts of request results.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/remoteDtuIfcApp/AppPollDetail.h"

using DetailTable = AppPollDetail* const (&)[kMaxExports];

// The word of every mirrored analog-input value says whether it is current:
// cleared on every detail while the link is lost, left as received while it
// is up (steady-state values stay valid). Answers the details touched.
uint32_t ClearAiWordsOnLinkLoss(DetailTable details, bool linkLost);

// The local address of a register the unit names in a calibration event:
// through the detail that mirrors the event's app (its remote slot) and its
// remote-to-local map. False (the event is dropped) when no detail mirrors
// that slot or the register has no translation.
bool RouteCalibrationEvent(DetailTable details, const Register& remote, Register* local, uint8_t* exportNumber);

// The unit's last calibration event (its System 0.47.0) is read on every
// cycle, so the same record comes again and again: only one that differs
// from the record read before is a new event. The first record read after
// a reset is where the unit stands, not an event (its meter runs logged it
// when it happened).
class UnitEventWatch {
public:
    static constexpr uint32_t kRecordSize = kVbCalibrationRecordSize;
    bool IsNew(const uint8_t* record);
    void Reset() { seen_ = false; }

private:
    uint8_t last_[kRecordSize] = {};
    bool seen_ = false;
};

// A request block as the frame protocol's record: read blocks (reads,
// configuration, calibration) or write blocks, run every cycle they are
// listed, the result into the block's result register. False for a block
// the link cannot carry (no definitions, more than 255, a count out of
// 1..255).
bool DtuBlockToRecord(const DtuRequestBlock& block, VbRequestRecord* out);

// "Success", "Length Error", ... for reports of failed requests.
std::string DtuResultText(uint32_t result);
// "vbSUCCESS", "vbLENERR", ... for reports of connection resets.
std::string DtuResultName(uint32_t result);

// What a failed request leads to.
struct RequestFailure {
    std::vector<std::string> reports;  // one per definition, when reported
    bool resetConnection = false;
    std::string resetReport;
};

// The failure rules of the app's requests: each definition is reported
// when the result differs from the previous request's, and every time for
// vbNAKCODE; the analog-input words of the failed block's destinations (and
// only those) are cleared; the connection is reset unless the result is
// vbTIMEOUT, there is no protocol, or (in poll phase 1) the same result
// caused the last reset already (one memory for the process).
class RequestFailureRules {
public:
    RequestFailure OnFailure(int instance, const DtuRequestBlock& block, uint32_t result, int pollPhase,
                             bool haveProtocol, DetailTable details);
    uint32_t LastResult() const { return last_; }
    // The result that caused the last reset, shared by all apps.
    static std::atomic<uint32_t>& LastResetResult();

private:
    uint32_t last_ = 0;
};

// Discovery of the unit's exported apps (run on every cycle from phase 2
// on): which details go and which are made. readByte (remote System array,
// index) reads the unit's mirrored byte registers (26 exported flag, 27
// export number, 19 app type; index = slot + 1); false when there is no
// value. slots[e] holds the remote slot of the detail of export number e,
// or -1; it is updated as the actions are planned.
struct ScanAction {
    enum Kind { Remove, Configure } kind;
    uint8_t exportNumber;
    uint8_t slot;
    uint8_t appType;
};
inline constexpr uint32_t kRemoteSlots = 254;
// The app types a unit's export may have to be mirrored.
bool IsMirroredAppType(uint8_t type);
std::vector<ScanAction> PlanRemoteScan(int instance, const std::function<bool(uint8_t, uint16_t, uint8_t*)>& readByte,
                                       int (&slots)[kMaxExports], std::vector<std::string>* reports);

// The local I/O app's upstream-communication flag (244.108, 1 = lost),
// debounced: a value other than the last one acts only after it was seen on
// six checks in a row, and only while an I/O Interface detail exists (else
// it is seen again later). Lost: the unit stops being petted (118.100 goes);
// restored: it is petted again.
class UpstreamWatch {
public:
    static constexpr int kDebounce = 5;
    enum class Action { None, Lost, Restored };

    Action Check(uint32_t value, bool haveIoDetail);
    uint32_t Last() const { return last_; }

private:
    uint32_t last_ = 0xFFFFFFFFu;
    int debounce_ = kDebounce;
};
