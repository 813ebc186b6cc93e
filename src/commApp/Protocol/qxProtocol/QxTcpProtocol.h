// The own protocol over a TCP server port (code 10, "Quorralix/TCP"):
// binary requests (mode 10) and the terminal (mode 3).
//
// It gathers an answer into one buffer written at RTS off, times out an
// idle terminal, announces itself by DNS-SD and can translate register
// addresses through "\Alias.arm" of its app directory.
//
// One object serves every connection the server port parks; what belongs
// to a peer (the request in hand, the session, the terminal's level and
// line, a logged-in user) is dropped when another connection's bytes come
// (the port's connection id changes), so nothing one peer proved carries
// over to another. A terminal over TCP never grants itself a level: a peer
// proves it with "CODE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "qxFile/qxFile.h"

#pragma pack(push, 1)
// "\Alias.arm": {3, any, 6}, then rows of 73 bytes.
struct AliasArmRow {
    Register asked;  // the address a host names
    Register used;   // the address read or written instead
    uint8_t rest[65];
};
#pragma pack(pop)
static_assert(sizeof(AliasArmRow) == 73);
constexpr uint32_t kAliasArmHead = 3;

// The rows of an "\Alias.arm" image; empty when it is not a valid one
// (75 bytes or less, or another first or third byte). Whole rows only.
std::vector<AliasArmRow> ParseAliasArm(const uint8_t* bytes, uint32_t size);

constexpr uint32_t kTcpOutputBuffer = 65536;
// Idle ticks (1000 ms read time-outs) a terminal may wait.
constexpr uint32_t kTerminalIdleTicks = 120;

class CqxTcpProtocol : public CqxProtocol {
public:
    CqxTcpProtocol(CcommApp* owner, OSAL_FILE configFile);
    ~CqxTcpProtocol() override;

    // ---- CProtocol ----
    bool ReleaseFiles() override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    void AnnounceService() override;
    void Tick() override;
    int WriteByte(uint8_t byte, bool verifyEcho = false) override;
    int Write(const uint8_t* data, uint32_t len) override;
    void SetRts(bool on, uint32_t delayMs) override;
    bool SetLinePower(bool on) override;

    // ---- CqxProtocol ----
    int AliasRegisterType(const Register& reg) override;
    int AliasRegisterSize(const Register& reg) override;
    int AliasRegisterGet(const Register& reg, void* out, uint32_t capacity) override;
    int AliasRegisterSet(const Register& reg, const void* in, uint32_t length) override;
    int SetMode(uint8_t mode) override;
    void EnterCommandMode() override;
    bool IsLocalPort() override;
    bool IsRemoteLine() override;
    bool IsNetworkProtocol() override;
    void RunTerminal() override;
    void RunPackets() override;
    void ReportByException(uint8_t retryLimit) override;
    uint8_t ReadRegisters(const uint8_t* head, SpoolBuffer& out) override;
    uint8_t WriteRegisters(const uint8_t* record, uint32_t length) override;
    bool SkipsStationCheck() override;
    bool CheckSupply() override;

    bool IsDirectOutput() const { return m_direct.load(); }
    uint32_t GetIdleTicks() const { return m_idleTicks.load(); }
    // Test seam: the idle ticks a terminal may wait (kTerminalIdleTicks).
    void SetIdleTickLimit(uint32_t ticks) { m_idleLimit.store(ticks); }
    size_t AliasRowCount() const { return m_alias.size(); }

protected:
    bool KeepsRefusedMode(uint8_t code) override;
    void ConnectionChanged() override;

private:
    // Reloads "\Alias.arm" when aliases are on and the app directory changed.
    void RefreshAliases();
    // The row for an address (null when none).
    const AliasArmRow* FindAlias(const Register& reg) const;
    // Writes out what the buffer holds.
    void FlushOutput();

    std::vector<uint8_t> m_out;
    std::atomic<bool> m_direct{false};
    std::atomic<uint32_t> m_idleLimit{kTerminalIdleTicks};
    bool m_skipStationCheck = true;
    std::vector<AliasArmRow> m_alias;
    DirWatch m_watch{nullptr};
    bool m_aliasLoaded = false;
};
