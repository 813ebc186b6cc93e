#include "commApp/remoteDtuIfcApp/vbFrameSetGet.h"

namespace {
constexpr unsigned kIndexBits = 9;
}

// The owner's lock for the span of one store or fetch.
class RemoteValueHolder::ValueScope {
public:
    explicit ValueScope(RemoteValueHolder* h) : h_(h) { h_->LockValues(); }
    ~ValueScope() { h_->UnlockValues(); }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

private:
    RemoteValueHolder* h_;
};

int RemoteValueHolder::SetUInt8(const Register* reg, const uint8_t* value)
{
    if (!reg || !value)
        return 0;
    // The unit answers 0 for a handshake register it has seen; that must
    // not overwrite the value still to be sent.
    if ((reg->array >> 4) == 0 && *value == 0 && (reg->index >> kIndexBits) == handshakeArray_)
        return 1;
    return Store(*reg, value);
}

int RemoteValueHolder::Store(Register reg, const void* value)
{
    ValueScope scope(this);
    RemoteValueStore* store = StoreForExport(static_cast<uint8_t>(reg.array >> 4));
    if (!store || !value)
        return 0;
    return store->Receive(reg.array, reg.index, value, CurrentPollPhase() == kSteadyPhase, &pending_);
}

int RemoteValueHolder::Fetch(const Register* reg, void* out, uint32_t capacity)
{
    if (!reg)
        return 0;
    ValueScope scope(this);
    RemoteValueStore* store = StoreForExport(static_cast<uint8_t>(reg->array >> 4));
    if (!store)
        return 0;
    // The typed getters have the width of their type; a register whose
    // type is wider (or narrower) is not served through the wrong one.
    if (CacheServedWidth(store->TypeOf(reg->array)) != capacity)
        return 0;
    return store->Read(reg->array, reg->index, out, capacity);
}
