/*
 * Makes the decisions of the remote I/O poll cycle and leaves most of the acting to the caller:
 * the scan returns a plan, a failed request returns report texts and a reset verdict, and the
 * upstream check returns an action. Detail tables may have empty entries, which are skipped.
 * Between calls the event watch keeps the last record, the failure rules the last result, and the
 * upstream watch the last accepted value with its countdown. The last reset result exists once per
 * process, so the failure rules of one instance influence those of another.
 */
#include "commApp/remoteDtuIfcApp/RemotePollSteps.h"

#include <cstdio>
#include <cstring>

uint32_t ClearAiWordsOnLinkLoss(DetailTable details, bool linkLost)
{
    if (!linkLost)
        return 0;
    uint32_t n = 0;
    for (AppPollDetail* d : details) {
        if (d == nullptr)
            continue;
        d->Store().ClearAiWords();
        // Counts details, not words: a detail without analog inputs still adds one.
        ++n;
    }
    return n;
}

bool RouteCalibrationEvent(DetailTable details, const Register& remote, Register* local, uint8_t* exportNumber)
{
    for (AppPollDetail* d : details) {
        // The first detail on the event's slot decides. If it has no translation the search ends
        // with false, and both outputs stay as they were.
        if (d == nullptr || d->RemoteSlot() != remote.app)
            continue;
        Register r{};
        if (!d->RemoteToLocal(remote, &r))
            return false;
        if (local != nullptr)
            *local = r;
        if (exportNumber != nullptr)
            *exportNumber = d->ExportNumber();
        return true;
    }
    return false;
}

bool UnitEventWatch::IsNew(const uint8_t* record)
{
    if (record == nullptr)
        return false;
    // For the first record seen_ is still false, so nothing is compared and the record becomes the
    // baseline. Reset() brings that state back without having to clear last_.
    const bool fresh = seen_ && std::memcmp(last_, record, kRecordSize) != 0;
    std::memcpy(last_, record, kRecordSize);
    seen_ = true;
    return fresh;
}

bool DtuBlockToRecord(const DtuRequestBlock& block, VbRequestRecord* out)
{
    // A refused block leaves *out as it was, because the record is built in a local and moved out
    // at the end. The check has to come first: the definition count is narrowed to eight bits
    // below.
    if (out == nullptr || !ValidRequestBlock(&block))
        return false;
    VbRequestRecord r;
    VbRequestHeader& h = r.request.head;
    h.kind = kVbFileKind;
    h.version = kVbFileVersion;
    // strnlen bounds the copies, so a field that fills its array without a terminator is not read
    // past its end.
    std::memcpy(h.target, block.spec.target, strnlen(block.spec.target, kVbTargetLength));
    std::memcpy(h.code, block.spec.security, strnlen(block.spec.security, sizeof h.code));
    // Kinds other than kDtuWrite run as reads.
    h.blockKind = block.spec.kind == kDtuWrite ? kVbWrite : kVbRead;
    h.count = static_cast<uint8_t>(block.defs.size());
    h.trigger = kVbEveryCycle;
    h.status = block.spec.result;
    r.request.entries = block.defs;
    r.entriesSize = static_cast<uint16_t>(block.defs.size() * sizeof(vbRecord));
    r.name = std::string(block.name, strnlen(block.name, sizeof block.name));
    r.valid = true;
    *out = std::move(r);
    return true;
}

std::string DtuResultText(uint32_t result)
{
    switch (result) {
    case vbSUCCESS: return "Success";
    case vbLENERR: return "Length Error";
    case vbCRCERR: return "CRC Error";
    case vbNAKCODE: return "No Access Allowed";
    case vbINVALID: return "Invalid";
    case vbTIMEOUT: return "Timeout";
    default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "Unknown Error=%u", static_cast<unsigned>(result));
    return text;
}

std::string DtuResultName(uint32_t result)
{
    switch (result) {
    case vbSUCCESS: return "vbSUCCESS";
    case vbLENERR: return "vbLENERR";
    case vbCRCERR: return "vbCRCERR";
    case vbNAKCODE: return "vbNAKCODE";
    case vbINVALID: return "vbINVALID";
    case vbTIMEOUT: return "vbTIMEOUT";
    default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "unknown: %u", static_cast<unsigned>(result));
    return text;
}

std::atomic<uint32_t>& RequestFailureRules::LastResetResult()
{
    static std::atomic<uint32_t> last{0};
    return last;
}

RequestFailure RequestFailureRules::OnFailure(int instance, const DtuRequestBlock& block, uint32_t result,
                                              int pollPhase, bool haveProtocol, DetailTable details)
{
    RequestFailure out;
    const bool write = block.spec.kind == kDtuWrite;
    // last_ changes only in this method and starts at 0 (vbSUCCESS), so the first real failure is
    // reported and an equal one on the next call stays silent, except for vbNAKCODE.
    if (result != last_ || result == vbNAKCODE) {
        for (size_t i = 0; i < block.defs.size(); ++i) {
            const VbRegisterDef& d = block.defs[i];
            char text[256];
            std::snprintf(text, sizeof text,
                          "RDTU-%d: %s request[%d] failed %s(%d) Src=%hhu.%hhu.%hu Dst=%hhu.%hhu.%hu, Type=%d with %d "
                          "requests",
                          instance, write ? "write" : "read", static_cast<int>(i), DtuResultText(result).c_str(),
                          static_cast<int>(result), d.source.app, d.source.array, d.source.index, d.destination.app,
                          d.destination.array, d.destination.index, static_cast<int>(d.type),
                          static_cast<int>(d.count));
            out.reports.push_back(text);
        }
    }
    last_ = result;
    // Only what this request should have refreshed is marked not current.
    if (!write) {
        for (const VbRegisterDef& d : block.defs) {
            // The high four bits of the local array number select the detail: array 0x35 belongs
            // to details[3].
            AppPollDetail* detail = details[(d.destination.array >> 4) & 15];
            if (detail == nullptr || detail->Store().TypeOf(d.destination.array) != RegTypeAISTRUCT)
                continue;
            // A definition covers count consecutive registers: index 10 with count 3 clears the
            // words of 10, 11 and 12.
            for (uint32_t k = 0; k < d.count; ++k)
                detail->Store().ClearAiWord(d.destination.array, static_cast<uint16_t>(d.destination.index + k));
        }
    }
    // Leaving here keeps the reset memory unchanged, so a timeout does not make a later error look
    // new. Outside phase 1 a repeated result resets the connection again.
    if (result == vbTIMEOUT || !haveProtocol || (pollPhase == 1 && LastResetResult().load() == result))
        return out;
    out.resetConnection = true;
    LastResetResult().store(result);
    // The report names just the first definition; a default one stands in when the block is empty.
    const VbRegisterDef first = block.defs.empty() ? VbRegisterDef{} : block.defs[0];
    char text[200];
    std::snprintf(text, sizeof text, "RDTU-%d: resetting connection after %s error for op=%d of %d.%d.%d", instance,
                  DtuResultName(result).c_str(), static_cast<int>(first.type), first.source.app, first.source.array,
                  first.source.index);
    out.resetReport = text;
    return out;
}

bool IsMirroredAppType(uint8_t type)
{
    switch (type) {
    case 1: case 11: case 12: case 15: case 57: case 58: case 109: case 116: return true;
    default: return false;
    }
}

std::vector<ScanAction> PlanRemoteScan(int instance, const std::function<bool(uint8_t, uint16_t, uint8_t*)>& readByte,
                                       int (&slots)[kMaxExports], std::vector<std::string>* reports)
{
    constexpr uint8_t kFlags = 26, kExports = 27, kTypes = 19;
    std::vector<ScanAction> plan;
    auto say = [&](const char* format, auto... args) {
        if (reports == nullptr)
            return;
        char text[160];
        std::snprintf(text, sizeof text, format, args...);
        reports->push_back(text);
    };
    // A flag that cannot be read counts as not set, so a holder without a value gives way to the
    // new slot.
    auto flagSet = [&](int slot) {
        uint8_t v = 0;
        return readByte(kFlags, static_cast<uint16_t>(slot + 1), &v) && v != 0;
    };
    for (uint32_t k = 0; k < kRemoteSlots; ++k) {
        const uint16_t index = static_cast<uint16_t>(k + 1);
        uint8_t flag = 0;
        // No value is not the same as a cleared flag: the slot's detail is left alone until the
        // unit really reports 0.
        if (!readByte(kFlags, index, &flag))
            continue;
        if (flag == 0) {
            // The whole table is searched because slots is keyed by export number, not by remote
            // slot. Entry 0 is left out, as the System app is not managed by this scan.
            for (uint8_t e = 0; e < kMaxExports; ++e) {
                if (slots[e] == static_cast<int>(k) && e != 0) {
                    plan.push_back({ScanAction::Remove, e, static_cast<uint8_t>(k), 0});
                    slots[e] = -1;
                }
            }
            continue;
        }
        uint8_t exportNumber = 0;
        if (!readByte(kExports, index, &exportNumber)) {
            say("RDTU-%d: Did not get a byte sized value for app.0.%d", instance, static_cast<int>(index));
            continue;
        }
        if (exportNumber >= kMaxExports) {
            // 255 is skipped without a report; other numbers outside the table are reported on
            // each scan that meets them.
            if (exportNumber != 255)
                say("RDTU-%d: Unexpected remote app %d at app slot %d", instance, static_cast<int>(exportNumber),
                    static_cast<int>(k));
            continue;
        }
        uint8_t type = 0;
        if (!readByte(kTypes, index, &type) || !IsMirroredAppType(type))
            continue;
        // Export number 0 is always the unit's System app.
        if (exportNumber == 0)
            continue;
        const int holder = slots[exportNumber];
        // The export number is already taken. A holder that is still exported keeps it and the
        // newcomer is reported; the same slot needs no action; a holder no longer exported is
        // removed first. Example: slots[3] is 9, slot 7 now claims export 3 and the flag of slot 9
        // is 0, so the plan gets Remove 3 from slot 9, then Configure 3 on slot 7.
        if (holder >= 0) {
            if (holder != static_cast<int>(k) && flagSet(holder)) {
                say("RDTU-%d: duplicate use of RemoteDTU app #%d, one in appslot %d, the other in %d", instance,
                    static_cast<int>(exportNumber), holder, static_cast<int>(k));
                continue;
            }
            if (holder == static_cast<int>(k))
                continue;
            plan.push_back({ScanAction::Remove, exportNumber, static_cast<uint8_t>(holder), 0});
            slots[exportNumber] = -1;
        }
        plan.push_back({ScanAction::Configure, exportNumber, static_cast<uint8_t>(k), type});
        // Updating the table at once matters later in the same pass: in the example above, slot 9
        // comes up with flag 0 and no longer matches slots[3], so the new detail is not removed.
        slots[exportNumber] = static_cast<int>(k);
    }
    return plan;
}

UpstreamWatch::Action UpstreamWatch::Check(uint32_t value, bool haveIoDetail)
{
    // Seeing the accepted value again restarts the countdown, so short glitches do not add up.
    if (value == last_) {
        debounce_ = kDebounce;
        return Action::None;
    }
    // Starting from 5, five differing checks count down to 0 and the sixth passes. The count
    // concerns checks that differ from last_; the value of the sixth is the one acted on.
    if (debounce_-- > 0)
        return Action::None;
    debounce_ = kDebounce;
    // last_ stays unchanged here, so the change is still pending and comes through after another
    // six checks.
    if (!haveIoDetail)
        return Action::None;
    last_ = value;
    // Values other than 1 mean restored. As last_ starts at 0xFFFFFFFF, an initial 0 also yields
    // Restored once debounced.
    return value == 1 ? Action::Lost : Action::Restored;
}
