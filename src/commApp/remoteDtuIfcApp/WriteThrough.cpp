/*
 * Sends one local register value to the unit at once and returns the result of that exchange. The
 * local address is translated to the unit's, the value goes into the writer link's store, and a
 * one-definition write block is run on demand, followed by the further requests the detail asks
 * for. A caller may run PrepareWriteThrough first, under its lock, and then pass the same array,
 * index and value to DtuWriteThrough.
 */
#include "commApp/remoteDtuIfcApp/WriteThrough.h"

#include <cstdio>
#include <cstring>

#include "commApp/Protocol/Protocol.h"
#include "commApp/remoteDtuIfcApp/RemotePollSteps.h"

namespace {

// Undoes the marks of a write on every way out.
class WriteScope {
public:
    // The detail must not be null; DtuWriteThrough checks this before creating the scope. The
    // reader may be null, and then no priority is changed.
    WriteScope(AppPollDetail* d, CProtocol* reader) : d_(d), reader_(reader)
    {
        d_->BeginWrite();
        if (reader_ != nullptr) {
            previous_ = reader_->GetPriority();
            reader_->SetPriority(kWriteThroughPriority);
        }
    }
    ~WriteScope()
    {
        if (reader_ != nullptr)
            reader_->SetPriority(previous_);
        d_->EndWrite();
    }
    // A copy would end the write and restore the priority a second time.
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

private:
    AppPollDetail* d_;
    CProtocol* reader_;
    int previous_ = 0;
};

}  // namespace

void PrepareWriteThrough(WriteThroughContext* c, uint8_t array, uint16_t index, const void* value)
{
    // Set even when the translation fails, so that DtuWriteThrough relies on the stored outcome
    // and does not touch the detail's maps again.
    c->prepared = true;
    c->demands.clear();
    c->translated = c->detail != nullptr && c->detail->LocalToRemote(Register{c->ownApp, array, index}, &c->remote);
    if (c->detail != nullptr && c->translated)
        c->detail->CollectDemandRequests(array, index, value, &c->demands);
}

uint32_t DtuWriteThrough(const WriteThroughContext& c, uint8_t array, uint16_t index, const void* value,
                         std::string* report)
{
    if (c.detail == nullptr || value == nullptr)
        return vbINVALID;
    WriteScope scope(c.detail, c.reader);
    const Register local{c.ownApp, array, index};
    Register remote = c.remote;
    if (!(c.prepared ? c.translated : c.detail->LocalToRemote(local, &remote))) {
        if (report != nullptr) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "RDTU-%d.%d: no source register translation in %d for destination %d.%d.%d, arr=%04x, "
                          "index=%08x, bits=%d",
                          c.instance, c.detail->ExportNumber(), c.detail->ExportNumber(), c.ownApp, array, index,
                          array, index, kDetailIndexBits);
            *report = text;
        }
        return vbINVALID;
    }
    // A calibration written through the mirror is followed by the channel's
    // calibration record.
    std::vector<DemandRequest> further = c.demands;
    // A prepared context already brought its requests along in the copy above.
    if (!c.prepared)
        c.detail->CollectDemandRequests(array, index, value, &further);
    if (c.writer == nullptr)
        return vbINVALID;
    // The shared pointer keeps the link alive until the exchanges are done.
    std::shared_ptr<CWriterVbnProtocol> link = c.writer->Writer();
    if (!link)
        return vbINVALID;
    // A negative type means the store gives none for this array; it has to be caught before the
    // narrowing to eight bits below.
    const int type = c.detail->Store().TypeOf(array);
    if (type < 0)
        return vbINVALID;

    DtuRequestBlock block;
    block.SetName("*Inherit*");
    block.spec.kind = kDtuWrite;
    // The precisions limit the text to 15 + 1 + 16 = 32 characters plus the terminator.
    std::snprintf(block.spec.target, sizeof block.spec.target, "%.15s/%.16s", c.config.ipAddress, c.config.writerPort);
    std::memcpy(block.spec.security, c.config.writerSecurity, 4);
    block.spec.result = c.config.writeResult;
    block.Add(VbRegisterDef{local, remote, 1, static_cast<uint8_t>(type)});
    // Straight into the private store under the local address: the link's
    // own registers must never take a mirrored value.
    const VbRegisterDef stored{local, local, 1, static_cast<uint8_t>(type)};
    // The value must be stored before the exchange, since the request block carries addresses and
    // no value.
    if (link->WriteValue(stored, value, DtuValueWidth(stored.type)) == 0)
        return vbINVALID;
    VbRequestRecord& record = link->Inherited();
    if (!DtuBlockToRecord(block, &record))
        return vbINVALID;
    const uint32_t result = link->RunOnDemand(record);
    // These run whatever the first result was, and their own results are dropped. Target, security
    // and result register are taken over from the write; the kind comes from the request.
    for (const DemandRequest& r : further) {
        DtuRequestBlock extra;
        extra.SetName("*Inherit*");
        extra.spec = block.spec;
        extra.spec.kind = r.kind;
        extra.Add(r.def);
        if (DtuBlockToRecord(extra, &record))
            link->RunOnDemand(record);
    }
    // The record belongs to the link and outlives this call, so it is emptied to leave no finished
    // request in it.
    record = VbRequestRecord{};
    return result;
}
