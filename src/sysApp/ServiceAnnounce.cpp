/*
 * Fills the fixed announcement record and passes it, or a withdrawal that carries just the app
 * number, to the network-service device. PublishService takes the host name from the System app
 * and lets BuildServiceRecord lay out the fields before it looks for the device. Both requests
 * look the device up anew and give 1 when there is none.
 */
#include "sysApp/ServiceAnnounce.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "osal/osal_device.h"
#include "sysApp/sysOSAL.h"

namespace {

void CopyField(char* field, size_t max, const char* text)
{
    if (text == nullptr)
        return;
    // No terminator is written; a short text ends in zeros because BuildServiceRecord clears the
    // whole record first.
    const size_t n = std::min(std::strlen(text), max);
    std::memcpy(field, text, n);
}

OSAL_DRIVER NetServiceDevice()
{
    auto* sys = dynamic_cast<CsysOSAL*>(GetSysApp());
    return sys != nullptr ? sys->GetNetServiceDevice() : nullptr;
}

}  // namespace

void BuildServiceRecord(ServiceRecord* out, const char* instanceName, uint8_t appNumber, const char* hostName,
                        const char* port, const char* serviceType, const char* const* txt)
{
    std::memset(out, 0, sizeof *out);
    out->appNumber = appNumber;
    CopyField(out->instanceName, 32, instanceName);
    CopyField(out->hostName, sizeof out->hostName, hostName);
    CopyField(out->serviceType, sizeof out->serviceType, serviceType);
    CopyField(out->port, sizeof out->port, port);
    std::string block;
    for (const char* const* t = txt; t != nullptr && *t != nullptr; ++t) {
        // Eight entries make 520 characters, above the limit of 519, so a ninth is not taken.
        if (block.size() > sizeof out->txt - 1)
            break;
        // A longer text would move every later entry off its 65 x k start.
        block.append(*t, std::min<size_t>(std::strlen(*t), kServiceTxtWidth));
        // A text of 10 characters gets 55 blanks and one of 65 gets none; an empty text takes up
        // no entry.
        const size_t rest = block.size() % kServiceTxtWidth;
        if (rest != 0)
            block.append(kServiceTxtWidth - rest, ' ');
    }
    CopyField(out->txt, sizeof out->txt, block.c_str());
}

int PublishService(const char* instanceName, uint8_t appNumber, const char* port, const char* serviceType,
                   const char* const* txt)
{
    char host[65] = {};
    CsysApp* sys = GetSysApp();
    // Without a host name the record is still built and sent, with that field empty.
    if (sys == nullptr || sys->GetHostName(host) <= 0)
        host[0] = 0;
    host[64] = 0;
    ServiceRecord record;
    BuildServiceRecord(&record, instanceName, appNumber, host, port, serviceType, txt);
    OSAL_DRIVER device = NetServiceDevice();
    if (device == nullptr)
        return 1;
    return OSAL_ioctl(device, kCtlServiceAnnounce, &record, sizeof record, nullptr, 0, nullptr);
}

int WithdrawServiceAnnouncement(uint8_t appNumber)
{
    OSAL_DRIVER device = NetServiceDevice();
    if (device == nullptr)
        return 1;
    return OSAL_ioctl(device, kCtlServiceWithdraw, &appNumber, 1, nullptr, 0, nullptr);
}
