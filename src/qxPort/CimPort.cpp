#include "qxPort/CimPort.h"

CCimPort::CCimPort()
{
    SetPortType(PortTypeCim);
    SetNameText("");
}

bool CCimPort::Open(const char* name)
{
    SetNameText(name);
    return false;
}

bool CCimPort::IsReady() { return false; }
void CCimPort::Close() {}
void CCimPort::SetReadTimeout(uint32_t ms) { readTimeout_ = ms; }
void CCimPort::SetWriteTimeout(uint32_t ms) { writeTimeout_ = ms; }
