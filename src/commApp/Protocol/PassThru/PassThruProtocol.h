// Port-to-port pass-through (protocol code 51): bytes that arrive on either
// of two serial ports leave on the other as they arrive, in chunks of at
// most 64 bytes and with no further buffering; an idle direction never
// holds the other up. The first port is the communication app's
// (register 3.3), the second is named by the protocol's own setting
// (register 3.5); both use the app's line settings.
//
// Section of the app's configuration file: PassThruSection (73 bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "commApp/Protocol/Protocol.h"
#include "qxPort/qxSerialPort.h"

#pragma pack(push, 1)
struct PassThruSection {
    uint32_t tag;       // the protocol's part number
    uint32_t revision;  // 1
    char secondName[65];
};
#pragma pack(pop)
static_assert(sizeof(PassThruSection) == 73);

class CPassThruProtocol : public CProtocol {
public:
    static constexpr uint32_t kPartNumber = kProtocolPartNumberBase + 51;
    static constexpr uint32_t kRevision = 1;
    static constexpr uint32_t kChunk = 64;

    // Makes the serial ports (tests hand in ports that record their use).
    using SerialPortMaker = std::shared_ptr<CSerialPort> (*)();

    // Reads the section from configFile (-1: none) and starts the set-up
    // thread, which sets up once the app was released at start-up.
    CPassThruProtocol(CcommApp* owner, OSAL_FILE configFile, SerialPortMaker maker = nullptr);
    ~CPassThruProtocol() override;

    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    // 0.7 running flag, 3.3 the app's port name, 3.5 the second name.
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    // 3.3 and 3.5 store the name (3.5 only when no app uses it) and set up
    // again.
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    // Within a stop the second port's wait is ended too, so the copying
    // thread leaves within the join time whatever the read time-out.
    void ClosePort() override;

    // Closes what runs, checks that this app owns both names, opens and
    // configures both ports and starts the copying thread. The set-up
    // thread's first set-up (initial set) is skipped once a register write
    // has set up already.
    void SetUp(bool first = false);
    bool IsRunning() const { return m_running.load() != 0; }

private:
    static uint32_t SetUpThread(void* arg);
    void ClosePorts();
    void ClaimPorts();
    void ReleasePorts();
    // The name becomes "None" when another communication app uses it.
    void DropNameUsedElsewhere(bool second);
    void SetSecondName(const char* name);

    SerialPortMaker m_maker;
    std::atomic<uint8_t> m_running{0};
    char m_secondName[65] = {};
    std::shared_ptr<CSerialPort> m_second;
    OSAL_THREAD m_setUpThread = nullptr;
    std::atomic<uint8_t> m_setUpCancel{0};
    bool m_setUpDone = false;  // under the app lock
};
