// IXL requests to the IEC runtime: request codes and the payload layouts.
//
// Every payload begins with a 12-byte prefix {u8 request code, 3 bytes,
// u8 status (set by the runtime: non-zero = carried out), 7 bytes}; all
// multi-byte fields are little-endian. The runtime reads and writes the
// same bytes, so the offsets below are a wire format: one place only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osal/Messaging.h"

namespace ixl {

constexpr uint8_t kIxlDomain = 21;
constexpr uint8_t kRegisterDomain = 23;

enum RequestCode : uint8_t {
    IXLREQ_INIT = 1,
    IXLREQ_CONN2MGR = 2,
    IXLREQ_DISCMGR = 3,
    IXLREQ_SHUTDOWN_CLIENT = 4,
    IXLREQ_RSRC_RESTART = 5,
    IXLREQ_RSRC_STOP = 6,
    IXLREQ_RSRC_RESTORE = 7,
    IXLREQ_RSRC_STORED_GET = 8,
    IXLREQ_KRNL_STATE_GET = 9,
    IXLREQ_RSRC_GET_ACTIVE = 10,
    IXLREQ_RSRC_LAUNCH = 11,
    IXLREQ_CONNECT = 12,
    IXLREQ_DISCONNECT = 13,
    IXLREQ_TERM_RSRC_KER = 14,
    IXLREQ_GET_IXL_VAR = 15,
    IXLREQ_SET_IXL_VAR = 16,
    IXLREQ_LOG_MGR_SETLEVEL = 17,
    IXLREQ_LOG_MGR_GETLEVEL = 18,
    IXLREQ_LOG_MGR_GETLOGGERS = 19,
    IXLREQ_LOG_RSC_SETLEVEL = 20,
    IXLREQ_LOG_RSC_GETLEVEL = 21,
    IXLREQ_LOG_RSC_GETLOGGERS = 22,
    IXLREQ_GET_COUNTERS = 23,
    IXLREQ_GET_IXL_ARR = 24,
};

// The code's name for reports; "Unknown request" outside 1..24.
const char* RequestName(int code);

// Prefix.
constexpr size_t kCodeAt = 0;
constexpr size_t kStatusAt = 4;
constexpr size_t kPrefixSize = 12;

// Payloads: size and field offsets.
struct _IXLInitMessage { static constexpr size_t kSize = 16, kClientId = 12; };
struct _IXLConnectToManagerMessage { static constexpr size_t kSize = 16, kClientId = 12; };
struct _IXLDisconnectFromManagerMessage { static constexpr size_t kSize = 12; };
struct _IXLResourceStartKernelMessage {
    static constexpr size_t kSize = 280, kClientId = 12, kPath = 16, kPathSize = 256, kOption = 272;
};
struct _IXLResourceRestartMessage { static constexpr size_t kSize = 12; };
struct _IXLResourceStopMessage { static constexpr size_t kSize = 12; };
struct _IXLResourceStoredGetMessage {
    static constexpr size_t kSize = 340, kName = 12, kNameSize = 256, kValue = 268, kCount = 272, kEntries = 274,
                            kMaxEntries = 33;
};
struct _IXLResourceRestoreMessage { static constexpr size_t kSize = 12; };
struct _IXLLogLevelMessage { static constexpr size_t kSize = 84, kLevel = 12, kLogger = 16, kLoggerSize = 65; };
struct _IXLLogLevelsMessage {
    static constexpr size_t kSize = 736, kCount = 12, kEntries = 16, kEntrySize = 72, kMaxEntries = 10,
                            kEntryLevel = 0, kEntryName = 4, kEntryNameSize = 68;
};
struct _IXLKernelStateGetMessage { static constexpr size_t kSize = 16, kState = 12; };
struct _IXLResourceActiveGetMessage {
    static constexpr size_t kSize = 84, kWanted = 16, kEntries = 18, kMaxEntries = 32;
};
struct _IXLResourceConnectMessage { static constexpr size_t kSize = 16, kResource = 12; };
struct _IXLResourceDisconnectMessage { static constexpr size_t kSize = 16, kResource = 12; };
struct _IXLTerminateResourceKernelMessage { static constexpr size_t kSize = 16, kResource = 12; };
struct _IXLGetSetVariableMessage {
    static constexpr size_t kSize = 192, kValueSize = 12, kDescriptor = 16, kDescriptorSize = 100, kValue = 120,
                            kValueMax = 72;
};
struct _IXLCounterMessage { static constexpr size_t kSize = 120, kCounters = 12, kCount = 26, kWanted = 116; };

static_assert(_IXLResourceStartKernelMessage::kOption + 8 == _IXLResourceStartKernelMessage::kSize);
static_assert(_IXLResourceStoredGetMessage::kEntries + 2 * _IXLResourceStoredGetMessage::kMaxEntries ==
              _IXLResourceStoredGetMessage::kSize);
static_assert(_IXLLogLevelMessage::kLogger + _IXLLogLevelMessage::kLoggerSize + 3 == _IXLLogLevelMessage::kSize);
static_assert(_IXLLogLevelsMessage::kEntries + _IXLLogLevelsMessage::kMaxEntries * _IXLLogLevelsMessage::kEntrySize ==
              _IXLLogLevelsMessage::kSize);
static_assert(_IXLResourceActiveGetMessage::kEntries + 2 * _IXLResourceActiveGetMessage::kMaxEntries + 2 ==
              _IXLResourceActiveGetMessage::kSize);
static_assert(_IXLGetSetVariableMessage::kValue + _IXLGetSetVariableMessage::kValueMax ==
              _IXLGetSetVariableMessage::kSize);
static_assert(_IXLCounterMessage::kCounters + 4 * _IXLCounterMessage::kCount == _IXLCounterMessage::kWanted);

// One IXL request and its reply: the domain message with typed access to
// the payload by offset (little-endian; reads past the payload give 0,
// writes past it are dropped).
class IXLMessageBase : public OSAL_messaging::OSAL_DomainMessageBase {
public:
    explicit IXLMessageBase(size_t payloadSize, uint8_t domain = kIxlDomain)
        : OSAL_DomainMessageBase(domain, payloadSize)
    {
    }
    uint8_t status() const { return U8(kStatusAt); }
    uint8_t U8(size_t at) const;
    uint16_t U16(size_t at) const;
    uint32_t U32(size_t at) const;
    int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }
    void PutU8(size_t at, uint8_t v);
    void PutU16(size_t at, uint16_t v);
    void PutU32(size_t at, uint32_t v);
    void PutI32(size_t at, int32_t v) { PutU32(at, static_cast<uint32_t>(v)); }
    // Copies at most field - 1 characters of text (the rest stays NUL);
    // with terminated false the whole field may be used.
    void PutText(size_t at, size_t field, const char* text, bool terminated = true);
    // The NUL-terminated text of a field (at most field characters).
    void Text(size_t at, size_t field, char* out, size_t outSize) const;
    void PutBytes(size_t at, const void* data, size_t n);
    void Bytes(size_t at, void* out, size_t n) const;
};

template <class T>
class IXLMessage : public IXLMessageBase {
public:
    explicit IXLMessage(uint8_t domain = kIxlDomain) : IXLMessageBase(T::kSize, domain) {}
};

}  // namespace ixl
