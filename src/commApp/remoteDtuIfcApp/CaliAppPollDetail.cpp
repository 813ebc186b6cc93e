/*
 * Turns writes to the mirrored calibration registers of a remote app into demand writes of the
 * channel's calibration record to the unit. A poll detail searches its module definitions for the
 * scaled, calibration data and flag entries, and with all three in hand creates the Calibrated
 * object of its kind. CollectDemandRequests yields nothing until that object exists, and
 * IsImmediateWrite retries the search while it is missing. Calibrated splits a local register into
 * module, channel and position, then builds the matching addresses from them. The definitions must
 * outlive the details, since the groups are kept as plain pointers to their entries.
 */
#include "commApp/remoteDtuIfcApp/CaliAppPollDetail.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"

namespace {

// An entry's name is "<Name>[n]": its base name matches when it is name.
bool NamedAs(const RegisterEntry& e, const char* name)
{
    const size_t len = std::strlen(name);
    // The character after the match must end the base name, otherwise "Cal Flag" would also accept
    // "Cal Flags". Reading e.name[len] stays in bounds because an equal prefix means the name has
    // at least len characters.
    return std::strncmp(e.name, name, len) == 0 && (e.name[len] == '[' || e.name[len] == 0);
}

// The module list ends with a null pointer and each register list with an entry whose name is
// empty. Modules without requests are skipped.
template <typename Fn>
void ForEachEntry(ModuleEntry* const* modules, const ModuleEntry* fallback, Fn&& fn)
{
    auto visit = [&](const ModuleEntry* m) {
        if (m == nullptr || m->requests == nullptr)
            return;
        for (const RegisterEntry* list : m->requests->entries)
            for (const RegisterEntry* e = list; e && e->name[0]; ++e)
                fn(*e);
    };
    // Only a null list selects the fallback; a list that is present but empty visits nothing.
    if (modules == nullptr) {
        visit(fallback);
        return;
    }
    for (ModuleEntry* const* m = modules; *m; ++m)
        visit(*m);
}

constexpr uint8_t kRtdFirstArray = 0x81, kRtdLastArray = 0x8F;
constexpr uint16_t kRtdCalOffset = 140;

}  // namespace

// ---- Calibrated ---------------------------------------------------------------------------------

Calibrated::Calibrated(uint8_t app, uint8_t exportNumber, uint8_t remoteSlot, const CalibrationGroups& groups,
                       uint32_t window)
    : app_(app), exportNumber_(exportNumber), remoteSlot_(remoteSlot), groups_(groups), window_(window)
{
}

// Takes apart what Build packs: local.index holds the destination array above kDetailIndexBits and
// the index below. With destination array 10 and array multiplier 2, local array 14 gives module
// 2, while 13 is refused because 3 is no multiple of 2. The offset gets no upper limit here, so
// callers must check it against the size of their group.
bool Calibrated::Locate(const RegisterEntry& e, const Register& local, uint32_t* module, uint32_t* offset) const
{
    if (local.app != app_ || local.array != ((exportNumber_ << 4) | (e.virtualArray & 15)))
        return false;
    // Signed 64-bit differences let a register before the entry show up as negative instead of
    // wrapping to a huge offset.
    const int64_t arrayOffset = int64_t{local.index >> kDetailIndexBits} - e.destination.array;
    const int64_t rel = int64_t{local.index & ((1u << kDetailIndexBits) - 1)} - e.destination.index;
    if (rel < 0)
        return false;
    uint32_t m = 0;
    if (e.arrMultiplier != 0) {
        if (arrayOffset < 0 || arrayOffset % e.arrMultiplier != 0)
            return false;
        m = static_cast<uint32_t>(arrayOffset / e.arrMultiplier);
    } else if (arrayOffset != 0) {
        // Without an array multiplier the module stays 0 here; modules laid out by index are told
        // apart by the caller from the offset.
        return false;
    }
    *module = m;
    *offset = static_cast<uint32_t>(rel);
    return true;
}

// Module and channel must already be checked, since the sums are narrowed to the register's fields
// as they are. A null entry gives a zeroed Register.
CalibrationRegisterSet Calibrated::Build(uint32_t module, uint32_t channel, uint32_t position) const
{
    auto local = [&](const RegisterEntry* e, uint32_t add) {
        if (e == nullptr)
            return Register{};
        const uint32_t array = e->destination.array + module * static_cast<uint32_t>(e->arrMultiplier);
        const uint32_t index = e->destination.index + module * static_cast<uint32_t>(e->indexMultiplier) + add;
        return Register{app_, static_cast<uint8_t>((exportNumber_ << 4) | (e->virtualArray & 15)),
                        static_cast<uint16_t>((array << kDetailIndexBits) | index)};
    };
    CalibrationRegisterSet s;
    s.module = module;
    s.channel = channel;
    s.position = position;
    s.scaled = local(groups_.scaled, channel);
    // A channel owns 16 calibration registers, so channel 3 starts 48 after the module's first.
    s.calData = local(groups_.calData, kCalRegistersPerChannel * channel);
    s.flags = local(groups_.flags, channel);
    // The unit's address comes from the entry's source, not its destination, moved by the same
    // module multipliers. For channel 2 of module 0 the record lies at source index + 14 + 32,
    // that is + 46.
    if (const RegisterEntry* c = groups_.calData)
        s.remoteRecord = Register{
            remoteSlot_, static_cast<uint8_t>(c->source.array + module * static_cast<uint32_t>(c->arrMultiplier)),
            static_cast<uint16_t>(c->source.index + module * static_cast<uint32_t>(c->indexMultiplier) +
                                  kCalRecordPosition + kCalRegistersPerChannel * channel)};
    return s;
}

bool AICalibrated::FromScaled(const Register& local, CalibrationRegisterSet* out) const
{
    uint32_t m = 0, rel = 0;
    // The group has one register per channel, so the offset is the channel itself. out is written
    // only on success, which lets a caller try one group after another with the same set.
    if (!groups_.scaled || !Locate(*groups_.scaled, local, &m, &rel) || rel >= kChannels || rel >= Window(*groups_.scaled))
        return false;
    *out = Build(m, rel, 0);
    return true;
}

bool AICalibrated::FromCalData(const Register& local, CalibrationRegisterSet* out) const
{
    // The offset counts registers, 16 to a channel: 35 is channel 2, position 3. Offsets from 128
    // on are refused even if the entry's count is larger.
    uint32_t m = 0, rel = 0;
    if (!groups_.calData || !Locate(*groups_.calData, local, &m, &rel) || rel >= groups_.calData->count ||
        rel >= kChannels * kCalRegistersPerChannel)
        return false;
    *out = Build(m, (rel & 127) / kCalRegistersPerChannel, rel % kCalRegistersPerChannel);
    return true;
}

bool AICalibrated::FromFlags(const Register& local, CalibrationRegisterSet* out) const
{
    uint32_t m = 0, rel = 0;
    if (!groups_.flags || !Locate(*groups_.flags, local, &m, &rel) || rel >= kChannels || rel >= Window(*groups_.flags))
        return false;
    *out = Build(m, rel, 0);
    return true;
}

// Shared by the scaled and flag groups, which have one register per channel. With index multiplier
// 24, offset 50 is channel 2 of the second module after the one Locate gave. Without an index
// multiplier the whole offset is the channel.
bool IndexedCalibrated::FromChannelGroup(const RegisterEntry* e, const Register& local,
                                         CalibrationRegisterSet* out) const
{
    uint32_t m = 0, rel = 0;
    if (e == nullptr || !Locate(*e, local, &m, &rel))
        return false;
    uint32_t channel = rel;
    if (e->indexMultiplier > 0) {
        m += rel / static_cast<uint32_t>(e->indexMultiplier);
        channel = rel % static_cast<uint32_t>(e->indexMultiplier);
    }
    // Checked after the division, so that registers between two modules are refused: with window 7
    // and multiplier 10, offset 8 belongs to no channel.
    if (channel >= Window(*e) || channel >= e->count)
        return false;
    *out = Build(m, channel, 0);
    return true;
}

bool IndexedCalibrated::FromScaled(const Register& local, CalibrationRegisterSet* out) const
{
    return FromChannelGroup(groups_.scaled, local, out);
}

bool IndexedCalibrated::FromFlags(const Register& local, CalibrationRegisterSet* out) const
{
    return FromChannelGroup(groups_.flags, local, out);
}

bool IndexedCalibrated::FromCalData(const Register& local, CalibrationRegisterSet* out) const
{
    const RegisterEntry* e = groups_.calData;
    uint32_t m = 0, rel = 0;
    if (e == nullptr || !Locate(*e, local, &m, &rel))
        return false;
    // With index multiplier 64, offset 85 is register 21 of the next module, which is channel 1,
    // position 5. The limit is the entry's count and not the window, because the window counts
    // channels while this offset counts registers.
    uint32_t within = rel;
    if (e->indexMultiplier > 0) {
        m += rel / static_cast<uint32_t>(e->indexMultiplier);
        within = rel % static_cast<uint32_t>(e->indexMultiplier);
    }
    if (within >= e->count)
        return false;
    *out = Build(m, within / kCalRegistersPerChannel, within % kCalRegistersPerChannel);
    return true;
}

// ---- CaliAppPollDetail --------------------------------------------------------------------------

uint32_t CaliAppPollDetail::NowSeconds() const
{
    return static_cast<uint32_t>(std::time(nullptr));
}

void CaliAppPollDetail::ProcessModules(ModuleEntry* const* modules)
{
    // Set before the base runs, so that a search started from within the base call already uses
    // the new list. Only the pointer is kept, so the list must stay valid for later searches.
    modules_ = modules;
    AppPollDetail::ProcessModules(modules);
}

bool CaliAppPollDetail::FindCalibrationSet()
{
    // The first complete set is final: a later ProcessModules does not replace it.
    if (found_)
        return true;
    CalibrationGroups g;
    // The first match of each group wins, and an entry fills at most one group.
    ForEachEntry(modules_, requestModule_, [&](const RegisterEntry& e) {
        if (!g.scaled && IsScaledEntry(e))
            g.scaled = &e;
        else if (!g.calData && IsCalDataEntry(e))
            g.calData = &e;
        else if (!g.flags && IsFlagsEntry(e))
            g.flags = &e;
    });
    // A partial result is dropped with g, and the next call searches from the start.
    if (g.scaled && g.calData && g.flags) {
        calibrated_ = NewCalibrated(g);
        found_ = 1;
        return true;
    }
    if (backoff_.ShouldReport(NowSeconds()))
        Report(__LINE__, "RDTU-%d.%d: ##### did not find all regset entries: req=%p, creq=%p, dreq=%p",
               owner_ ? owner_->Instance() : 0, exportNumber_, static_cast<const void*>(g.scaled),
               static_cast<const void*>(g.calData), static_cast<const void*>(g.flags));
    return false;
}

bool CaliAppPollDetail::IsImmediateWrite(uint8_t array, uint16_t index)
{
    // The search is done here so that calibrated_ is ready when the written value reaches
    // CollectDemandRequests. Its outcome does not change the answer, which stays with the base.
    if (!found_ && !FindCalibrationSet())
        Report(__LINE__, "RDTU-%d.%d: did not find calibration arrays in XML for demand writes",
               owner_ ? owner_->Instance() : 0, exportNumber_);
    return AppPollDetail::IsImmediateWrite(array, index);
}

void CaliAppPollDetail::CollectDemandRequests(uint8_t array, uint16_t index, const void* value,
                                              std::vector<DemandRequest>* out)
{
    if (!calibrated_ || out == nullptr)
        return;
    const Register local{owner_ ? owner_->GetAppNumber() : uint8_t{0}, array, index};
    CalibrationRegisterSet set;
    bool wanted = false;
    // In the calibration data group the position alone decides, so a null value is accepted here
    // but not for a flag.
    if (calibrated_->FromCalData(local, &set)) {
        // The commands that end a calibration step: zero shift, set zero
        // shift, commit.
        wanted = set.position == 0 || set.position == 6 || set.position == 15;
    } else if (calibrated_->FromFlags(local, &set) && value != nullptr) {
        // The buffer is zeroed and the copy limited to its size, so a narrow value leaves defined
        // bytes behind it and a wide one cannot overrun it.
        const int type = store_.TypeOf(array);
        uint8_t buf[kRegValueMax] = {};
        const uint32_t width = CacheServedWidth(type);
        std::memcpy(buf, value, width < sizeof buf ? width : sizeof buf);
        const int32_t mode = RegisterValueAsInt(type, buf);
        // Whole values are compared, not bits: 96 (32 + 64) triggers nothing.
        wanted = mode == 128 || mode == 32 || mode == 64;
    }
    if (!wanted)
        return;
    // Whichever register triggered it, the request sends one whole record starting at the
    // channel's first calibration register. A write to position 6 of channel 2 therefore reads
    // from + 32 in the local group, not + 38.
    DemandRequest r;
    r.kind = kDtuWrite;
    r.def.source = set.calData;
    r.def.destination = set.remoteRecord;
    r.def.count = 1;
    r.def.type = kDtuCalibrationRecordType;
    out->push_back(r);
}

// ---- The kinds ----------------------------------------------------------------------------------

bool IOSAppPollDetail::IsScaledEntry(const RegisterEntry& e) const
{
    // If a definition holds both names, the one listed first becomes the scaled group.
    return NamedAs(e, "Scaled Values") || NamedAs(e, "Scaled RTD");
}

bool IOSAppPollDetail::IsCalDataEntry(const RegisterEntry& e) const
{
    return NamedAs(e, "Calibration Data");
}

bool IOSAppPollDetail::IsFlagsEntry(const RegisterEntry& e) const
{
    return NamedAs(e, "Cal Flag") || NamedAs(e, "RTD Cal Flag");
}

std::unique_ptr<Calibrated> IOSAppPollDetail::NewCalibrated(const CalibrationGroups& groups) const
{
    // Window 0 makes the entry's own count the limit, next to the fixed 8 channels of
    // AICalibrated.
    return std::make_unique<AICalibrated>(owner_ ? owner_->GetAppNumber() : uint8_t{0}, exportNumber_, remoteSlot_,
                                          groups, 0);
}

bool IOSAppPollDetail::ModuleAllowed(const char* name, std::string* registeredName) const
{
    static const char* const kNames[] = {"AI", "AO", "DIDO", "VC", "RTD", "CIM"};
    // The one module whose registered name differs from its definition name. Names are compared
    // exactly, case included, and registeredName is left alone when the module is refused.
    if (!std::strcmp(name, "DIDO2")) {
        *registeredName = "DIDOII";
        return true;
    }
    for (const char* n : kNames)
        if (!std::strcmp(name, n)) {
            *registeredName = name;
            return true;
        }
    return false;
}

bool IOSAppPollDetail::PetAddress(Register* local) const
{
    bool found = false;
    // The null list confines the search to this detail's own request module, whatever
    // ProcessModules was given.
    ForEachEntry(nullptr, requestModule_, [&](const RegisterEntry& e) {
        if (found || !NamedAs(e, "Kmio Watchdog Pet"))
            return;
        const uint8_t array = static_cast<uint8_t>((exportNumber_ << 4) | (e.virtualArray & 15));
        const uint32_t index = (static_cast<uint32_t>(e.destination.array) << kDetailIndexBits) | e.destination.index;
        // Array and index share one 16-bit number, so a value too large for its part would spill
        // into the other or be cut off. Such an entry is skipped, and a later one of the same name
        // may still serve.
        if (e.destination.array >= (1 << kDetailArrayBits) || e.destination.index >= (1 << kDetailIndexBits))
            return;
        *local = Register{owner_ ? owner_->GetAppNumber() : uint8_t{0}, array, static_cast<uint16_t>(index)};
        found = true;
    });
    return found;
}

bool IOSAppPollDetail::PetWatchdog()
{
    Register local{};
    if (!PetAddress(&local))
        return false;
    const uint32_t one = 1;
    return store_.Force(local.array, local.index, &one) > 0;
}

// An event on one RTD register is spread to the three registers of its channel, since they change
// together. Index 143 means channel 3 and gives 143, 3 and 7; index 6 means channel 2 and gives
// 142, 2 and 6. Only odd arrays from 0x81 to 0x8F are treated so; the base handles the rest.
void IOSAppPollDetail::EventTargets(const Register& remote, std::vector<Register>* out, std::string* report)
{
    const bool rtd = remote.array >= kRtdFirstArray && remote.array <= kRtdLastArray && (remote.array & 1) != 0;
    if (!rtd) {
        AppPollDetail::EventTargets(remote, out, report);
        return;
    }
    uint16_t channel = 0;
    if (remote.index > kRtdCalOffset) {
        channel = static_cast<uint16_t>(remote.index - kRtdCalOffset);
    } else if (remote.index < 8) {
        // Indexes 0 to 3 and 4 to 7 are two readings of the same four channels, so 1 and 5 both
        // mean channel 1.
        channel = remote.index % 4;
    } else {
        // Zeroed first, so the report prints defined numbers even when no local address is found.
        // The event itself still goes to the base.
        Register local{};
        RemoteToLocal(remote, &local);
        if (report != nullptr) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "KMIO-%d.%d: unexpected RTD calibration event register %hhu.%hhu.%hu -> %hhu.%hhu.%hu",
                          owner_ ? owner_->Instance() : 0, exportNumber_, remote.app, remote.array, remote.index,
                          local.app, local.array, local.index);
            *report = text;
        }
        AppPollDetail::EventTargets(remote, out, report);
        return;
    }
    // The channel's value, its RTD value and its second reading.
    for (const uint32_t index : {channel + 0u + kRtdCalOffset, channel + 0u, channel + 4u}) {
        // A register without a local counterpart is left out; the others are still delivered.
        Register local{};
        if (index <= 0xFFFF &&
            RemoteToLocal(Register{remote.app, remote.array, static_cast<uint16_t>(index)}, &local))
            out->push_back(local);
    }
}

bool ZPNAppPollDetail::IsScaledEntry(const RegisterEntry& e) const
{
    // This kind is recognised by array numbers instead of names. The character stands for its
    // code, so '-' is array 45.
    return e.source.array == 205 && e.destination.array == '-';
}

bool ZPNAppPollDetail::IsCalDataEntry(const RegisterEntry& e) const
{
    return e.source.array == 209;
}

bool ZPNAppPollDetail::IsFlagsEntry(const RegisterEntry& e) const
{
    // The source index limit keeps out entries that start beyond the modules' flags: with a span
    // of 4 and a count of 24 the entry must start below 96.
    return e.source.array == 212 && e.destination.array == '4' && e.source.index < moduleSpan_ * e.count;
}

std::unique_ptr<Calibrated> ZPNAppPollDetail::NewCalibrated(const CalibrationGroups& groups) const
{
    // The window limits scaled and flag channels to 0 to 23; calibration data goes by its entry's
    // count.
    return std::make_unique<ZPNCalibrated>(owner_ ? owner_->GetAppNumber() : uint8_t{0}, exportNumber_, remoteSlot_,
                                           groups, kWindow);
}

bool WLIOAppPollDetail::IsScaledEntry(const RegisterEntry& e) const
{
    return e.source.array == 205 && e.destination.array == 'F';
}

bool WLIOAppPollDetail::IsCalDataEntry(const RegisterEntry& e) const
{
    // Unlike the ZPN kind, the destination array must match too, so other entries read from source
    // array 209 are passed over.
    return e.source.array == 209 && e.destination.array == 'J';
}

bool WLIOAppPollDetail::IsFlagsEntry(const RegisterEntry& e) const
{
    return e.source.array == 212 && e.destination.array == 'M';
}

std::unique_ptr<Calibrated> WLIOAppPollDetail::NewCalibrated(const CalibrationGroups& groups) const
{
    // With window 7, channel 7 is refused even if the entry's count is larger.
    return std::make_unique<WLIOCalibrated>(owner_ ? owner_->GetAppNumber() : uint8_t{0}, exportNumber_, remoteSlot_,
                                            groups, kWindow);
}

// ---- By app type --------------------------------------------------------------------------------

std::unique_ptr<AppPollDetail> MakeAppPollDetail(PollDetailOwner* owner, uint8_t remoteSlot, uint8_t exportNumber,
                                                 uint8_t appType, const ModuleEntry* requestModule)
{
    // Types 1, 12 and 57 get a calibrating detail. A caller must test for null before use, as
    // types not listed here create nothing.
    switch (appType) {
    case 0:
        return std::make_unique<AppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                               "qx.io.rem.detail.sys");
    case 1:
        return std::make_unique<IOSAppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                                  "qx.io.rem.detail.ios");
    case 11:
        return std::make_unique<AppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                               "qx.io.rem.detail.tmaster");
    case 12:
        return std::make_unique<ZPNAppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                                  "qx.io.rem.detail.zpn");
    case 15:
        return std::make_unique<AppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                               "qx.io.rem.detail.tank");
    case 57:
        return std::make_unique<WLIOAppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                                   "qx.io.rem.detail.wlio");
    case 58:
        return std::make_unique<AppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                               "qx.io.rem.detail.liqcor");
    case 109:
        return std::make_unique<AppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                               "qx.io.rem.detail.cordata");
    case 116:
        return std::make_unique<DataTransferAppPollDetail>(owner, remoteSlot, exportNumber, appType, requestModule,
                                                           "qx.io.rem.detail.datatransfer");
    default:
        return nullptr;
    }
}
