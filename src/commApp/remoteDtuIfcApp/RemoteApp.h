// The remote expansion I/O app (type 114, "\RDTU-n"): its configuration
// ("\RDTU.cfg" with the unit's address and codes, the comm settings of the
// reader link, the writer link "DTU_Writer" with "\WDTU.cfg") and its
// setting and statistics registers.
//
// The unit's security codes never leave the record: they are write-only
// registers and no trace prints them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "commApp/CommApp.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "commApp/remoteDtuIfcApp/WriterCommApp.h"
#include "commApp/remoteDtuIfcApp/vbFrameSetGet.h"

class CremoteApp : public CcommApp, public VbFrameValueHolder {
public:
    static constexpr uint32_t kPartNumber = 2105114;
    static constexpr uint32_t kRevision = 1;
    static constexpr uint8_t kReaderPriority = 21;
    static constexpr uint32_t kCommTimeoutMs = 5000;
    static constexpr uint32_t kSettingWriteDelayMs = 400;

    CremoteApp(uint8_t slot, char* rowText65, char* options65);
    ~CremoteApp() override;

    void Initialize() override;
    void Stop() override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    const char* GetDeviceId() override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;

    // Reads "\RDTU.cfg" (and the writer's "\WDTU.cfg" once the writer
    // exists); false with the defaults, and a write 5000 ms later, when the
    // file is missing or short.
    bool LoadConfig();
    DtuConfig Config();
    CwriterCommApp* WriterApp() { return m_writer.get(); }

    // ---- The frame holder: no mirrored values are served yet ----
    int SetUInt8(const Register*, const uint8_t*) override { return 0; }
    int SetInt16(Register, const int16_t*) override { return 0; }
    int SetUInt16(Register, const uint16_t*) override { return 0; }
    int SetInt32(Register, const int32_t*) override { return 0; }
    int SetUInt32(Register, const uint32_t*) override { return 0; }
    int SetFloat(Register, const float*) override { return 0; }
    int SetDouble(Register, const double*) override { return 0; }
    int SetString(Register, const char*) override { return 0; }
    int SetRegister(Register, const Register*) override { return 0; }
    int SetAIStruct(Register, const AIStruct*) override { return 0; }
    int SetCalibrationEvent(Register, const uint8_t*) override { return static_cast<int>(kCalibrationEventSize); }
    void OnConnected() override {}
    int GetRegisterSize(uint8_t, uint8_t array) override { return RegisterSize(array, 0); }
    int GetRegisterType(uint8_t, uint8_t array) override { return RegisterType(array, 0); }
    uint8_t GetAppNumber() override { return GetAppNo(); }
    int GetUInt8(const Register*, uint8_t*) override { return 0; }
    int GetInt16(const Register*, int16_t*) override { return 0; }
    int GetUInt16(const Register*, uint16_t*) override { return 0; }
    int GetInt32(const Register*, int32_t*) override { return 0; }
    int GetUInt32(const Register*, uint32_t*) override { return 0; }
    int GetFloat(const Register*, float*) override { return 0; }
    int GetDouble(const Register*, double*) override { return 0; }
    int GetString(const Register*, char*) override { return 0; }
    int GetRegister(const Register*, Register*) override { return 0; }
    int GetAIStruct(const Register*, AIStruct*) override { return 0; }
    int GetCalibrationRecord(uint8_t*) override { return 0; }
    void OnResult(DtuRequestBlock*, uint32_t) override {}

private:
    void ApplyCommDefaults();
    void SettingChanged();
    int OwnGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled);
    int OwnSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled);

    DtuConfig m_config{};
    bool m_configRead = false;
    std::atomic<uint8_t> m_stopping{0};
    std::unique_ptr<CwriterCommApp> m_writer;
    std::atomic<uint32_t> m_lastError{0}, m_lastNonZeroError{0};
    std::atomic<uint32_t> m_writerError{0}, m_writerNonZeroError{0};
    std::atomic<uint32_t> m_pollPhase{0};
    std::atomic<uint32_t> m_stored75{0}, m_stored76{0};
    std::atomic<int> m_connectState{0};
};
