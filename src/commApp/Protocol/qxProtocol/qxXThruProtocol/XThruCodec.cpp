/*
 * Converts between the two framings in memory: a checked request loses its 6-byte head and gains a
 * CRC, and an answer found among the serial bytes loses its CRC and gains a head again.
 * XThruMbapToRtu fills the record whose unit id and header fields are needed to find and wrap the
 * answer, so it has to run first. The table and the defaults supply settings, and XThruGapMs the
 * silence that ends an answer.
 */
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/XThruCodec.h"

#include "commApp/Protocol/mbProtocol/MbCodec.h"

const XThruDeviceRow XThruDeviceTable[kXThruDeviceRows] = {
    {"Other", 2, 1, 600, 600, 3000, 1, 1, 3, 8, 2, 1, 10, 5, 2},
    {"Liquid Coriolis", 2, 1, 600, 600, 3000, 5, 1, 3, 8, 2, 1, 10, 5, 2},
    {"Coriolis", 2, 1, 600, 600, 3000, 1, 1, 3, 8, 2, 1, 10, 5, 2},
    {"Brintor", 2, 1, 600, 600, 5400, 1, 1, 3, 7, 1, 1, 10, 10, 2},
    {"ZPN", 2, 1, 600, 600, 3000, 1, 1, 3, 8, 0, 1, 5, 5, 2},
    {"Therms", 2, 1, 600, 600, 5000, 1000, 1, 3, 7, 1, 1, 10, 10, 2},
    {"Wireless IO", 2, 1, 600, 600, 3000, 1, 1, 3, 8, 0, 1, 10, 5, 2},
};

XThruSettings XThruDefaults()
{
    // The row's requestTimeout and responseDelay have no field in the settings record and are not
    // carried over here.
    const XThruDeviceRow& r = XThruDeviceTable[0];
    XThruSettings s{};
    s.size = sizeof s;
    s.saved16 = r.saved16;
    s.configArg = r.configArg;
    s.saved18 = r.saved18;
    s.port = -1;
    s.interfaceMode = r.interfaceMode;
    s.baudCode = r.baudCode;
    s.dataBits = r.dataBits;
    s.parity = r.parity;
    s.stopBits = r.stopBits;
    s.rtsOnMs = r.rtsOnMs;
    s.rtsOffMs = r.rtsOffMs;
    s.firstByteMs = r.firstByteMs;
    s.mode = r.mode;
    s.saved31 = 5;
    s.saved51 = 1;
    s.device = 0;
    return s;
}

bool XThruHeadLength(const uint8_t head[kXThruMbapHead], uint16_t* length)
{
    const MbapFields f = MbapRead(head);
    // The length counts the unit id and all after it, so 2 is unit and function alone and 263 is
    // the largest accepted.
    if (f.protocol != 0 || f.length < 2 || f.length >= kXThruLengthLimit)
        return false;
    *length = f.length;
    return true;
}

bool XThruMbapToRtu(const uint8_t* request, uint32_t n, XThruMbap* kept, std::vector<uint8_t>* rtu)
{
    if (request == nullptr || n < kXThruMinRequest)
        return false;
    uint16_t length = 0;
    if (!XThruHeadLength(request, &length) || n != kXThruMbapHead + length)
        return false;
    const MbapFields f = MbapRead(request);
    kept->transaction = f.transaction;
    kept->protocol = f.protocol;
    kept->length = f.length;
    kept->unit = request[kXThruMbapHead];
    rtu->assign(request + kXThruMbapHead, request + n);
    // Makes room for the CRC: a 12-byte request with length 6 becomes an 8-byte frame.
    rtu->resize(length + 2u);
    MbRtuAppendCrc(rtu->data(), length);
    return true;
}

XThruAnswer XThruFindAnswer(const uint8_t* data, uint32_t n, uint8_t unit)
{
    XThruAnswer a;
    for (uint32_t i = 0; i + kXThruMinAnswer <= n; ++i) {
        if (data[i] != unit)
            continue;
        const uint32_t length = MbRtuAnswerLength(data + i, n - i);
        if (length == kRtuLengthUnknown) {
            // No length of its own: the shortest frame its CRC closes (a
            // longer one would take a byte after it, whose zero still
            // closes the CRC, with the CRC's low byte as data).
            for (uint32_t k = kXThruMinAnswer; k <= n - i; ++k) {
                if (MbRtuCrcOk(data + i, k)) {
                    a.offset = static_cast<int>(i);
                    a.length = k;
                    return a;
                }
            }
            a.crcSeen = true;
            continue;
        }
        // Cut short by the end of what came: no candidate here.
        if (length == kRtuLengthMore || length < kXThruMinAnswer || length > n - i)
            continue;
        if (MbRtuCrcOk(data + i, length)) {
            a.offset = static_cast<int>(i);
            a.length = length;
            return a;
        }
        // The search goes on, since a noise byte may happen to equal the unit id.
        a.crcSeen = true;
    }
    return a;
}

std::vector<uint8_t> XThruRtuToMbap(const XThruMbap& kept, const uint8_t* answer, uint32_t n)
{
    // A 7-byte answer has a body of 5, so the header says 5 and 11 bytes go out.
    const uint32_t body = n >= 2 ? n - 2 : 0;
    std::vector<uint8_t> out(kXThruMbapHead + body);
    MbapFields f{};
    f.transaction = kept.transaction;
    f.protocol = kept.protocol;
    f.length = static_cast<uint16_t>(body);
    MbapWrite(out.data(), f);
    for (uint32_t i = 0; i < body; ++i)
        out[kXThruMbapHead + i] = answer[i];
    return out;
}

uint32_t XThruGapMs(uint32_t baudCode)
{
    static const uint32_t kBauds[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    const uint32_t baud = kBauds[baudCode < 8 ? baudCode : 3];
    // Code 3 gives 42000 / 9600 = 4 ms. At 57600 and 115200 the division gives 0, and the added 1
    // keeps the time-out from being 0. A code above 7 counts as 9600.
    return 42000 / baud + (baud > 19200 ? 1 : 0);
}
