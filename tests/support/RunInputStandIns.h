// Stand-ins for the apps a meter run takes its process inputs from, for
// the meter-run tests:
//   - RunInputIoApp (type 1, the I/O interface app): channel values and
//     channel attributes as float registers; array 4 (the board's own
//     analog inputs) of register type AISTRUCT;
//   - RunInputTransmitterApp (type 12, a multivariable-transmitter
//     interface): channel values in array 205, attributes in 209, and the
//     unit records written to array 253 kept per channel;
//   - RunInputRemoteApp (type 114, a remote I/O app): answers the channel
//     questions of remote register requests (register 15.9999) for the
//     module channels of its remote unit and serves their attributes as its
//     own registers (the remote unit answers attribute indices of its own:
//     kRemoteAttributeBase + the index asked).
// Values are set by the test before the run reads them; every read and
// write is counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "qxBaseApp/qxApp.h"

namespace qx::test {

// Registers as (array, index) -> float, guarded for the run's threads.
class RunInputRegisters {
public:
    void Set(uint8_t array, uint16_t index, float v);
    bool Get(uint8_t array, uint16_t index, float* v) const;
    bool Has(uint8_t array, uint16_t index) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<uint8_t, uint16_t>, float> m_values;
};

class RunInputIoApp : public CqxApp {
public:
    RunInputIoApp(uint8_t slot, char* row, char* options);
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    void WriteConfig() override {}

    // Attribute a (1..15) of channel index of a module array: register
    // (index + 1) x 16 + a.
    void SetModuleAttribute(uint8_t array, uint16_t channel, uint16_t attribute, float v);

    RunInputRegisters values;
};

class RunInputTransmitterApp : public CqxApp {
public:
    RunInputTransmitterApp(uint8_t slot, char* row, char* options);
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override {}

    // The bytes written to (253, channel), oldest first.
    std::vector<std::vector<uint8_t>> UnitWrites(uint16_t channel) const;

    RunInputRegisters values;

private:
    mutable std::mutex m_mutex;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> m_unitWrites;
};

class RunInputRemoteApp : public CqxApp {
public:
    static constexpr uint16_t kRemoteAttributeBase = 1000;

    RunInputRemoteApp(uint8_t slot, char* row, char* options);
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    void WriteConfig() override {}

    // A module channel of the remote unit, held by an app of appType whose
    // attributes lie in attributeArray.
    void AddModuleChannel(uint8_t array, uint16_t index, uint8_t appType, uint8_t attributeArray);
    // Attribute a of such a channel, at the index the remote unit answers.
    void SetAttribute(uint8_t array, uint16_t index, uint16_t attribute, float v);
    int Requests() const;

    RunInputRegisters values;

private:
    struct Channel {
        uint8_t appType;
        uint8_t attributeArray;
    };
    mutable std::mutex m_mutex;
    std::map<std::pair<uint8_t, uint16_t>, Channel> m_channels;
    int m_requests = 0;
};

// The factory's classes of types 1, 12 and 114, and back to none.
void RegisterRunInputStandIns();
void UnregisterRunInputStandIns();

}  // namespace qx::test
