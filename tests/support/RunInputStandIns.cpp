/*
 * Serves register reads for three kinds of app from float tables that a test fills beforehand. A
 * stored register reports itself as a four-byte float; for one not stored, type and size come from
 * CqxApp while the read returns 0 bytes. The transmitter class also records unit writes, and the
 * remote class answers request structures in place from its list of module channels. Each table
 * has its own lock, apart from the lock over unit writes or channels. Registration has to come
 * before the factory is asked for these types.
 */
#include "support/RunInputStandIns.h"

#include <cstring>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppFactory.h"

namespace qx::test {

namespace {

constexpr uint8_t kIoType = 1;
constexpr uint8_t kTransmitterType = 12;
constexpr uint8_t kLocalAnalogArray = 4;
constexpr uint8_t kTransmitterChannels = 205;
constexpr uint8_t kTransmitterAttributes = 209;
constexpr uint8_t kTransmitterUnits = 253;

bool IsRequest(uint8_t array, uint16_t index)
{
    return array == kRemoteRequestArray && index == kRemoteRequestIndex;
}

// Returns the bytes copied: 4, or 0 when there is no buffer or it is too small. A larger buffer
// still gets only 4. The copy is bytewise because out carries no promise of float alignment.
int PutFloat(void* out, const RegAccess& access, float v)
{
    if (out == nullptr || access.size < sizeof v)
        return 0;
    std::memcpy(out, &v, sizeof v);
    return sizeof v;
}

}  // namespace

// ---- RunInputRegisters ----------------------------------------------------------------------------

void RunInputRegisters::Set(uint8_t array, uint16_t index, float v)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_values[{array, index}] = v;
}

// On a miss *v stays untouched, so the return value is what tells an absent register from a stored
// 0.
bool RunInputRegisters::Get(uint8_t array, uint16_t index, float* v) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    const auto it = m_values.find({array, index});
    if (it == m_values.end())
        return false;
    *v = it->second;
    return true;
}

bool RunInputRegisters::Has(uint8_t array, uint16_t index) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_values.count({array, index}) != 0;
}

// ---- RunInputIoApp --------------------------------------------------------------------------------

RunInputIoApp::RunInputIoApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
{
    m_type = kIoType;
}

int RunInputIoApp::RegisterType(uint8_t array, uint16_t index)
{
    // Tested before the table, so storing a value in this array does not turn its type into float.
    if (array == kLocalAnalogArray)
        return RegTypeAISTRUCT;
    return values.Has(array, index) ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
}

int RunInputIoApp::RegisterSize(uint8_t array, uint16_t index)
{
    return values.Has(array, index) ? 4 : CqxApp::RegisterSize(array, index);
}

int RunInputIoApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    float v = 0.0f;
    return values.Get(array, index, &v) ? PutFloat(out, access, v) : 0;
}

void RunInputIoApp::SetModuleAttribute(uint8_t array, uint16_t channel, uint16_t attribute, float v)
{
    // Channel 2, attribute 5 lands at (2 + 1) * 16 + 5 = 53. With attributes up to 15, channel
    // 4094 is the last that fits 16 bits (65535); the next would wrap to 0.
    values.Set(array, static_cast<uint16_t>((channel + 1u) * 16u + attribute), v);
}

// ---- RunInputTransmitterApp -----------------------------------------------------------------------

RunInputTransmitterApp::RunInputTransmitterApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
{
    m_type = kTransmitterType;
}

int RunInputTransmitterApp::RegisterType(uint8_t array, uint16_t index)
{
    if (array == kTransmitterUnits)
        return RegTypeSTRUCT;
    return values.Has(array, index) ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
}

int RunInputTransmitterApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == kTransmitterUnits)
        return 5;
    return values.Has(array, index) ? 4 : CqxApp::RegisterSize(array, index);
}

int RunInputTransmitterApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    float v = 0.0f;
    return values.Get(array, index, &v) ? PutFloat(out, access, v) : 0;
}

// Takes writes to the unit array alone; other arrays return 0 and leave the float table as it was.
// The length is kept as given, not checked against the 5 bytes RegisterSize reports.
int RunInputTransmitterApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array != kTransmitterUnits || in == nullptr || access.size == 0)
        return 0;
    const auto* b = static_cast<const uint8_t*>(in);
    std::lock_guard<std::mutex> l(m_mutex);
    // Appending keeps repeated identical writes visible as separate entries, and copying lets them
    // outlive the caller's buffer.
    m_unitWrites[index].emplace_back(b, b + access.size);
    return static_cast<int>(access.size);
}

std::vector<std::vector<uint8_t>> RunInputTransmitterApp::UnitWrites(uint16_t channel) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    const auto it = m_unitWrites.find(channel);
    return it != m_unitWrites.end() ? it->second : std::vector<std::vector<uint8_t>>{};
}

// ---- RunInputRemoteApp ----------------------------------------------------------------------------

RunInputRemoteApp::RunInputRemoteApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
{
    m_type = kRemoteIoAppType;
}

int RunInputRemoteApp::RegisterType(uint8_t array, uint16_t index)
{
    // The request register comes ahead of the table, so a float stored at the same place cannot
    // hide it.
    if (IsRequest(array, index))
        return RegTypePointer;
    return values.Has(array, index) ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
}

int RunInputRemoteApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (IsRequest(array, index))
        return static_cast<int>(sizeof(RemoteRegRequest));
    return values.Has(array, index) ? 4 : CqxApp::RegisterSize(array, index);
}

// For the request register, out is input and output at once: the question is read from it and the
// answer written over it. Other registers are plain float reads.
int RunInputRemoteApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (!IsRequest(array, index)) {
        float v = 0.0f;
        return values.Get(array, index, &v) ? PutFloat(out, access, v) : 0;
    }
    RemoteRegRequest r;
    if (out == nullptr || access.FromHost() || access.size < sizeof r)
        return 0;
    // Works on a copy, so a refused request leaves the caller's buffer unchanged. The size check
    // above must come first, as this reads a whole structure.
    std::memcpy(&r, out, sizeof r);
    if (r.marker != kRemoteRegRequestMarker || !IsRegisterNull(&r.local))
        return 0;
    std::lock_guard<std::mutex> l(m_mutex);
    // Counted before the channel lookup, so questions about unknown channels or of unknown kinds
    // count too; those failing the marker or local-register check do not.
    ++m_requests;
    const auto it = m_channels.find({r.remote.array, r.remote.index});
    const bool known = it != m_channels.end();
    switch (r.kind) {
    // An unknown channel is a valid answer here, result 0; the other kinds refuse it by returning
    // 0 bytes.
    case RemoteRequestKind::ModuleState: r.result = known ? 1 : 0; break;
    case RemoteRequestKind::ChannelAppType:
        if (!known)
            return 0;
        r.appType = it->second.appType;
        r.result = 1;
        break;
    case RemoteRequestKind::ModuleType:
        if (!known)
            return 0;
        r.result = it->second.attributeArray;
        break;
    case RemoteRequestKind::AttributeIndex:
        if (!known)
            return 0;
        // The channel's offset is not added here, so the request must carry it: 35 asks for
        // attribute 3 of channel index 2 and gives 1035, where SetAttribute stored it.
        r.result = kRemoteAttributeBase + r.attribute;
        break;
    default: return 0;
    }
    std::memcpy(out, &r, sizeof r);
    return static_cast<int>(sizeof r);
}

void RunInputRemoteApp::AddModuleChannel(uint8_t array, uint16_t index, uint8_t appType, uint8_t attributeArray)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_channels[{array, index}] = Channel{appType, attributeArray};
}

// Call AddModuleChannel first when the attributes lie in another array; an unregistered channel's
// values go under its own array.
void RunInputRemoteApp::SetAttribute(uint8_t array, uint16_t index, uint16_t attribute, float v)
{
    uint8_t attributeArray = array;
    {
        // The inner scope frees this lock before values takes its own, so the two are not held
        // together.
        std::lock_guard<std::mutex> l(m_mutex);
        const auto it = m_channels.find({array, index});
        if (it != m_channels.end())
            attributeArray = it->second.attributeArray;
    }
    // Only the position within a group of 32 counts: indices 2 and 34 both add 32, so they share
    // registers if their attribute arrays are equal.
    values.Set(attributeArray, static_cast<uint16_t>(kRemoteAttributeBase + attribute + (index & 31u) * 16u), v);
}

int RunInputRemoteApp::Requests() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_requests;
}

// ---- Registration ---------------------------------------------------------------------------------

void RegisterRunInputStandIns()
{
    // The lambdas ignore the type argument, since each constructor sets m_type itself.
    RegisterAppClass(kIoType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new RunInputIoApp(slot, row, options);
    });
    RegisterAppClass(kTransmitterType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new RunInputTransmitterApp(slot, row, options);
    });
    RegisterAppClass(kRemoteIoAppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new RunInputRemoteApp(slot, row, options);
    });
}

void UnregisterRunInputStandIns()
{
    // This list must match the types registered above, or a class would stay behind.
    for (uint8_t type : {kIoType, kTransmitterType, kRemoteIoAppType})
        RegisterAppClass(type, nullptr);
}

}  // namespace qx::test
