/*
 * Turns request codes into report names and gives checked access to the bytes of an IXL payload.
 * The 16- and 32-bit accessors are built from the 8-bit ones, so the null and range checks in U8
 * and PutU8 cover them too. Block copies check and clip for themselves in PutBytes and Bytes, and
 * the text accessors go through those two.
 */
#include "iecApp/ixlRemote/IxlPayloads.h"

namespace ixl {

const char* RequestName(int code)
{
    // The order must follow RequestCode without gaps, because the name is found by position: code
    // 1 reads entry 0 and IXLREQ_GET_IXL_ARR (24) reads entry 23.
    static const char* const kNames[24] = {
        "IXLREQ_INIT",           "IXLREQ_CONN2MGR",         "IXLREQ_DISCMGR",
        "IXLREQ_SHUTDOWN_CLIENT", "IXLREQ_RSRC_RESTART",     "IXLREQ_RSRC_STOP",
        "IXLREQ_RSRC_RESTORE",   "IXLREQ_RSRC_STORED_GET",  "IXLREQ_KRNL_STATE_GET",
        "IXLREQ_RSRC_GET_ACTIVE", "IXLREQ_RSRC_LAUNCH",      "IXLREQ_CONNECT",
        "IXLREQ_DISCONNECT",     "IXLREQ_TERM_RSRC_KER",    "IXLREQ_GET_IXL_VAR",
        "IXLREQ_SET_IXL_VAR",    "IXLREQ_LOG_MGR_SETLEVEL", "IXLREQ_LOG_MGR_GETLEVEL",
        "IXLREQ_LOG_MGR_GETLOGGERS", "IXLREQ_LOG_RSC_SETLEVEL", "IXLREQ_LOG_RSC_GETLEVEL",
        "IXLREQ_LOG_RSC_GETLOGGERS", "IXLREQ_GET_COUNTERS", "IXLREQ_GET_IXL_ARR",
    };
    return code >= 1 && code <= 24 ? kNames[code - 1] : "Unknown request";
}

uint8_t IXLMessageBase::U8(size_t at) const
{
    const uint8_t* p = domainContent();
    return p != nullptr && at < payloadSize() ? p[at] : 0;
}

uint16_t IXLMessageBase::U16(size_t at) const
{
    // Bytes 34 12 (hex) give 0x1234. Each byte is checked separately, so a value straddling the
    // end keeps its low part: in a 16-byte payload U16(15) gives byte 15 with a zero high half.
    return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8));
}

uint32_t IXLMessageBase::U32(size_t at) const
{
    return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16);
}

void IXLMessageBase::PutU8(size_t at, uint8_t v)
{
    uint8_t* p = domainContent();
    if (p != nullptr && at < payloadSize())
        p[at] = v;
}

void IXLMessageBase::PutU16(size_t at, uint16_t v)
{
    // Low byte first, the mirror of U16. At the end of the payload the bytes that fit are written
    // and the others dropped.
    PutU8(at, static_cast<uint8_t>(v));
    PutU8(at + 1, static_cast<uint8_t>(v >> 8));
}

void IXLMessageBase::PutU32(size_t at, uint32_t v)
{
    PutU16(at, static_cast<uint16_t>(v));
    PutU16(at + 2, static_cast<uint16_t>(v >> 16));
}

void IXLMessageBase::PutBytes(size_t at, const void* data, size_t n)
{
    uint8_t* p = domainContent();
    if (p == nullptr || data == nullptr || at >= payloadSize())
        return;
    // The return above guarantees at < payloadSize(), so the subtraction cannot wrap; testing at +
    // n instead could overflow for a large n.
    if (n > payloadSize() - at)
        n = payloadSize() - at;
    std::memcpy(p + at, data, n);
}

void IXLMessageBase::Bytes(size_t at, void* out, size_t n) const
{
    const uint8_t* p = domainContent();
    // Clearing comes before the checks, so a missing payload or a clipped read leaves zeros, not
    // stale bytes. The caller must supply n writable bytes.
    std::memset(out, 0, n);
    if (p == nullptr || at >= payloadSize())
        return;
    if (n > payloadSize() - at)
        n = payloadSize() - at;
    std::memcpy(out, p + at, n);
}

void IXLMessageBase::PutText(size_t at, size_t field, const char* text, bool terminated)
{
    if (text == nullptr || field == 0)
        return;
    // Only characters are copied, no NUL. The reserved last byte ends the text because the payload
    // is still zero there, so the field must not hold an older, longer text.
    const size_t room = terminated ? field - 1 : field;
    PutBytes(at, text, strnlen(text, room));
}

void IXLMessageBase::Text(size_t at, size_t field, char* out, size_t outSize) const
{
    if (out == nullptr || outSize == 0)
        return;
    // One byte of out is kept for the terminator: a 65-byte field read into a 32-byte buffer
    // yields at most 31 characters.
    size_t n = field < outSize - 1 ? field : outSize - 1;
    Bytes(at, out, n);
    out[n] = 0;
    out[strnlen(out, n)] = 0;
}

}  // namespace ixl
