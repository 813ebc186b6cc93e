// A request for a register of another unit, handed to a remote I/O app
// (type 114, which mirrors the apps of a remote unit) as the buffer of a
// read of its register 15.9999.
//
// The request carries addresses of the caller's buffers, so it lives only
// inside the process: the remote app answers the register as a Pointer
// register (no host reaches it) and checks the marker before it trusts the
// buffer.
//
// Two uses:
//   - app type: local address null, remote.app the slot on the remote unit,
//     no buffers; the answer (> 0) leaves the type of that app in appType;
//   - value: local address null, remote the register on the remote unit,
//     appType the type the caller expects there (the read is made only
//     while the remote app still has that type), readBuffer/readCapacity
//     the caller's buffer; the answer is the bytes read (> 0);
//   - I/O channel questions (kind other than value): remote the channel on
//     the remote unit (remote.app unused: the unit's I/O apps answer for
//     their channels), the answer (> 0) leaves in result the module state
//     (1: the channel lies on an I/O module), the channel's app type (in
//     appType), the register array of its attributes (result preset by the
//     caller) or the register index of one of its attributes (attribute
//     the attribute number within the module's registers).
#pragma once

#include <cstdint>

#include "qxCommon/RegisterTypes.h"

// The register of a remote I/O app that takes the request.
inline constexpr uint8_t kRemoteRequestArray = 15;
inline constexpr uint16_t kRemoteRequestIndex = 9999;
// The app type of the remote I/O apps.
inline constexpr uint8_t kRemoteIoAppType = 114;
// Tells a request apart from a plain buffer ("RRQ1").
inline constexpr uint32_t kRemoteRegRequestMarker = 0x31515252u;

// What a request asks.
enum class RemoteRequestKind : uint8_t {
    Value = 0,           // a register value, or with no buffer the app type
    ModuleState = 1,     // result: the channel's module state
    ChannelAppType = 2,  // appType: the type of the app that holds the channel
    ModuleType = 3,      // result: the array of the channel's attributes
    AttributeIndex = 4,  // result: the index of attribute on the remote unit
};

struct RemoteRegRequest {
    uint32_t marker = kRemoteRegRequestMarker;
    Register local{};          // null: the remote slot that remote.app names
    Register remote{};         // the register on the remote unit
    void* readBuffer = nullptr;
    const void* writeValue = nullptr;
    uint32_t readCapacity = 0;  // bytes readBuffer holds
    uint8_t appType = 255;      // in: the type expected; out: the remote app's type
    int32_t result = -1;        // the answer of the remote app, as the register read returns it
    RemoteRequestKind kind = RemoteRequestKind::Value;
    uint16_t attribute = 0;     // AttributeIndex: attribute + (channel & 31) x 16

    // The type of app remoteApp on the remote unit.
    static RemoteRegRequest TypeQuery(uint8_t remoteApp)
    {
        RemoteRegRequest r;
        r.remote = Register{remoteApp, 0, 0};
        return r;
    }
    // A read of app.array.index on the remote unit into buf.
    static RemoteRegRequest Read(Register reg, uint8_t expectedType, void* buf, uint32_t capacity)
    {
        RemoteRegRequest r;
        r.remote = reg;
        r.appType = expectedType;
        r.readBuffer = buf;
        r.readCapacity = capacity;
        return r;
    }
    // A question about the I/O channel array.index of the remote unit.
    static RemoteRegRequest Channel(RemoteRequestKind kind, uint8_t array, uint16_t index, int32_t preset = -1,
                                    uint16_t attribute = 0)
    {
        RemoteRegRequest r;
        r.remote = Register{0, array, index};
        r.kind = kind;
        r.result = preset;
        r.attribute = attribute;
        return r;
    }
};
