/*
 * Builds the Modbus protocol object for an app's request block and swaps it when the protocol code
 * changes, keeping its settings across the swap. SetProtocol copies the old object's configuration
 * into m_cfg, and Create hands that copy to the new object through Make. m_have and m_usedFallback
 * carry state between the two calls, so SetProtocol must set both before the base class makes the
 * change.
 */
#include "commApp/CorDataApp/CorProtocol.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"

namespace {

template <class Base>
class CorProtocol : public Base {
public:
    CorProtocol(CcommApp* owner, const MbhBlockSpec* spec) : Base(owner, spec) {}
    void SetSettings(const uint8_t* bytes74)
    {
        // The buffer must hold at least sizeof m_cfg bytes.
        std::lock_guard<std::mutex> g(this->m_cfgLock);
        std::memcpy(&this->m_cfg, bytes74, sizeof this->m_cfg);
        this->m_cfg.folder[sizeof this->m_cfg.folder - 1] = 0;
    }
    // Without a stored configuration: no delays, no retries, no poll
    // delay, floats low word first with one-based register numbers.
    void SetFallback()
    {
        std::lock_guard<std::mutex> g(this->m_cfgLock);
        this->m_cfg.rtsOnDelayMs = 0;
        this->m_cfg.rtsOffDelayMs = 0;
        this->m_cfg.retries = 0;
        this->m_cfg.trailingFF = 0;
        this->m_cfg.pollDelayMs = 0;
        this->m_cfg.registerFormat = kMbFormatOneBased | kMbFormatMB16Swap;
    }
};

template <class Base>
CmbhProtocol* Make(CcommApp* owner, const MbhBlockSpec& spec, bool have, const uint8_t* cfg, bool* usedFallback)
{
    // Carried settings win. Otherwise LoadConfig runs without an open file, and the fallback
    // applies only when that fails.
    auto* p = new CorProtocol<Base>(owner, &spec);
    if (have) {
        p->SetSettings(cfg);
    } else if (!p->LoadConfig(OSAL_INVALID_FILE)) {
        p->SetFallback();
        *usedFallback = true;
    }
    return p;
}

}  // namespace

bool CorProtocolCarry::Accepted(uint8_t code)
{
    return code == ProtocolModbusHostAscii || code == ProtocolModbusHostRtu || code == ProtocolModbusTcpClient;
}

CProtocol* CorProtocolCarry::Create(CcommApp* owner, uint8_t code, const MbhBlockSpec& spec)
{
    if (!Accepted(code))
        return nullptr;
    if (code == ProtocolModbusTcpClient)
        return Make<CmbClientProtocol>(owner, spec, m_have, m_cfg, &m_usedFallback);
    return Make<CmbhProtocol>(owner, spec, m_have, m_cfg, &m_usedFallback);
}

bool CorProtocolCarry::SetProtocol(CcommApp* app, uint8_t code, OSAL_FILE configFile)
{
    std::shared_ptr<CProtocol> old = app->GetProtocol();
    if (old && code == app->CopySettings().protocol) {
        old->Start();
        return true;
    }
    {
        AppLockHold lock(app);
        m_have = false;
        // A null or non-Modbus old object leaves m_have false. The cast also matches the TCP
        // client, whose class derives from CmbhProtocol.
        if (auto* h = dynamic_cast<CmbhProtocol*>(old.get())) {
            const MbhConfig c = h->GetConfig();
            std::memcpy(m_cfg, &c, sizeof m_cfg);
            m_have = true;
        }
        m_usedFallback = false;
    }
    old.reset();
    if (!Accepted(code))
        code = ProtocolNone;
    // The qualified name bypasses virtual dispatch; an app override that forwards to this method
    // would otherwise be entered again.
    const bool ok = app->CcommApp::SetProtocol(code, configFile);
    std::shared_ptr<CProtocol> now = app->GetProtocol();
    if (now) {
        if (m_usedFallback && !ScheduleWriteCfg(app, 3000))
            PrintDebugString("Failed to schedule write\n");
        now->Start();
    }
    return ok;
}
