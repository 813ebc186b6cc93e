#include "iosApp/zpnApp/ZpnHost.h"

#include <algorithm>
#include <cstdio>

#include "commApp/Protocol/mbProtocol/MbCodec.h"

bool CzpnHostProtocol::SendRequest(const uint8_t* frame, uint32_t len, bool first)
{
    const bool sent = CmbhProtocol::SendRequest(frame, len, first);
    std::lock_guard<std::mutex> g(m_trafficLock);
    m_lastRequest.assign(m_wire.begin(), m_wire.end());
    m_lastAnswer.clear();
    return sent;
}

int CzpnHostProtocol::ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t expected)
{
    const int n = CmbhProtocol::ReceiveResponse(answer, capacity, expected);
    std::string line;
    if (n > 0 && static_cast<uint32_t>(n) <= kMbFrameMax) {
        // The base hands over the frame without its check; it was checked,
        // so framing it again gives the bytes that came.
        if (IsAscii()) {
            char text[kMbAsciiMax + 8];
            const uint32_t k = MbAsciiEncode(answer, static_cast<uint32_t>(n), text, sizeof text);
            line.assign(text, k);
        } else {
            uint8_t bytes[kMbFrameMax + 2];
            std::copy(answer, answer + n, bytes);
            const uint32_t k = MbRtuAppendCrc(bytes, static_cast<uint32_t>(n));
            line.assign(reinterpret_cast<const char*>(bytes), k);
        }
    }
    std::lock_guard<std::mutex> g(m_trafficLock);
    m_lastAnswer = line;
    return n;
}

void CzpnHostProtocol::LastTraffic(std::string* request, std::string* answer) const
{
    std::lock_guard<std::mutex> g(m_trafficLock);
    *request = m_lastRequest;
    *answer = m_lastAnswer;
}

std::string ZpnTrafficLine(bool request, const std::string& bytes, bool ascii)
{
    std::string line = request ? "<-- " : "--> ";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (ascii) {
            if (b == '\r')
                line += "[0D]";
            else if (b == '\n')
                line += "[0A]";
            else if (i + 1 < bytes.size())
                line += static_cast<char>(b);
        } else {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            line += hex;
        }
    }
    return line + "\r\n";
}
