/*
 * Passes channel calls on to whatever port is set at that moment; with none set, each call does
 * nothing or gives a fixed answer, so a null port needs no check by the session.
 */
#include "commApp/Protocol/qxProtocol/QxChannel.h"

#include "qxPort/qxPort.h"

// A missing port reads as a failure (-2), not as a time-out (-1).
int CPortChannel::ReadByte() { return m_port ? m_port->ReadByte() : -2; }

int CPortChannel::ReadBlock(uint8_t* buf, uint32_t len) { return m_port ? m_port->ReadBlock(buf, len) : 0; }

int CPortChannel::Write(const uint8_t* data, uint32_t len) { return m_port ? m_port->Write(data, len) : 0; }

void CPortChannel::SetReadTimeout(uint32_t ms)
{
    if (m_port)
        m_port->SetReadTimeout(ms);
}

void CPortChannel::SetRts(bool on, uint32_t delayMs)
{
    if (m_port)
        m_port->SetRts(on, delayMs);
}

void CPortChannel::Purge(uint32_t flags)
{
    if (m_port)
        m_port->Purge(flags);
}

void CPortChannel::Delay(uint32_t ms)
{
    // A delay of 0 ends here and never reaches the port.
    if (m_port && ms)
        m_port->Delay(ms);
}

uint32_t CPortChannel::GetConnectionId() { return m_port ? m_port->GetConnectionId() : 0; }

uint32_t CPortChannel::TakeRequestBytes(uint8_t* buf, uint32_t max)
{
    return m_port ? m_port->TakeRequestBytes(buf, max) : 0;
}

void CPortChannel::ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len)
{
    if (m_port)
        m_port->ReturnRequestBytes(connection, buf, len);
}

bool CPortChannel::LeadByteOnReplies()
{
    // The null test must come first, as both queries go through the pointer.
    return m_port != nullptr && !m_port->IsNetwork() && !m_port->IsUsbLink();
}

bool CPortChannel::PurgeAfterError() { return m_port != nullptr && m_port->GetPortType() == PortTypeSerial; }
