// Poll details of remote apps with calibrated inputs (the I/O Interface
// app, the ZPN transmitter, the wireless I/O interface). Each finds in its
// module definition the three register groups of a channel's calibration
// (scaled value, calibration data, calibration flags); a Calibrated object
// of the kind turns a register of one group into the matching registers of
// the others, so that a calibration written through the mirror is followed
// at once by a write of the calibration record to the unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commApp/remoteDtuIfcApp/AppPollDetail.h"
#include "commApp/remoteDtuIfcApp/CalibrationBackoff.h"

// Registers of one calibration data group per channel.
inline constexpr uint32_t kCalRegistersPerChannel = 16;
// Position of the calibration record within a channel's 16 registers on the
// unit (source index + 14 + 16 x channel).
inline constexpr uint32_t kCalRecordPosition = 14;

// The three register groups of a channel's calibration in a definition.
struct CalibrationGroups {
    const RegisterEntry* scaled = nullptr;
    const RegisterEntry* calData = nullptr;
    const RegisterEntry* flags = nullptr;
};

// The registers that belong to one channel: local ones of this app and the
// unit's address of the channel's calibration record.
struct CalibrationRegisterSet {
    Register scaled{};
    Register remoteRecord{};
    Register calData{};  // the channel's first
    Register flags{};
    uint32_t module = 0;
    uint32_t channel = 0;
    uint32_t position = 0;  // within the 16 calibration data registers
};

class Calibrated {
public:
    // window: registers of one module's group that count (0: the entry's
    // count).
    Calibrated(uint8_t app, uint8_t exportNumber, uint8_t remoteSlot, const CalibrationGroups& groups,
               uint32_t window);
    virtual ~Calibrated() = default;

    // The set of the channel a local register of a group belongs to; false
    // when the register is not one of that group.
    virtual bool FromScaled(const Register& local, CalibrationRegisterSet* out) const = 0;
    virtual bool FromCalData(const Register& local, CalibrationRegisterSet* out) const = 0;
    virtual bool FromFlags(const Register& local, CalibrationRegisterSet* out) const = 0;

    const CalibrationGroups& Groups() const { return groups_; }

protected:
    // Module (by the array offset, when the entry has an array multiplier)
    // and offset of a local register within an entry's registers; false
    // when it is not one of them.
    bool Locate(const RegisterEntry& e, const Register& local, uint32_t* module, uint32_t* offset) const;
    CalibrationRegisterSet Build(uint32_t module, uint32_t channel, uint32_t position) const;
    uint32_t Window(const RegisterEntry& e) const { return window_ != 0 ? window_ : e.count; }

    uint8_t app_;
    uint8_t exportNumber_;
    uint8_t remoteSlot_;
    CalibrationGroups groups_;
    uint32_t window_;
};

// I/O Interface: 8 channels per module, the channel of a calibration data
// register (index & 127) / 16.
class AICalibrated : public Calibrated {
public:
    static constexpr uint32_t kChannels = 8;
    using Calibrated::Calibrated;
    bool FromScaled(const Register& local, CalibrationRegisterSet* out) const override;
    bool FromCalData(const Register& local, CalibrationRegisterSet* out) const override;
    bool FromFlags(const Register& local, CalibrationRegisterSet* out) const override;
};

// Transmitter and wireless kinds: instances laid out by the index
// multiplier (channel = offset % multiplier, module = offset / multiplier).
class IndexedCalibrated : public Calibrated {
public:
    using Calibrated::Calibrated;
    bool FromScaled(const Register& local, CalibrationRegisterSet* out) const override;
    bool FromCalData(const Register& local, CalibrationRegisterSet* out) const override;
    bool FromFlags(const Register& local, CalibrationRegisterSet* out) const override;

private:
    bool FromChannelGroup(const RegisterEntry* e, const Register& local, CalibrationRegisterSet* out) const;
};
class ZPNCalibrated : public IndexedCalibrated {
public:
    using IndexedCalibrated::IndexedCalibrated;
};
class WLIOCalibrated : public IndexedCalibrated {
public:
    using IndexedCalibrated::IndexedCalibrated;
};

class CaliAppPollDetail : public AppPollDetail {
public:
    using AppPollDetail::AppPollDetail;

    virtual bool IsScaledEntry(const RegisterEntry& e) const = 0;
    virtual bool IsCalDataEntry(const RegisterEntry& e) const = 0;
    virtual bool IsFlagsEntry(const RegisterEntry& e) const = 0;
    virtual std::unique_ptr<Calibrated> NewCalibrated(const CalibrationGroups& groups) const = 0;

    // Looks for the three groups among the register entries of the app
    // type's modules; reported, ever more rarely, while one is missing.
    bool FindCalibrationSet();
    bool IsCalibrationSetFound() const { return found_ != 0; }
    const Calibrated* GetCalibrated() const { return calibrated_.get(); }
    uint32_t RetryIntervalSeconds() const { return backoff_.IntervalSeconds(); }

    void ProcessModules(ModuleEntry* const* modules) override;
    void SetModuleSpan() override { FindCalibrationSet(); }
    bool CalibrationSetMissing() const override { return found_ == 0; }
    bool IsImmediateWrite(uint8_t array, uint16_t index) override;
    void CollectDemandRequests(uint8_t array, uint16_t index, const void* value,
                               std::vector<DemandRequest>* out) override;

protected:
    // Seconds of the report back-off (a seam for tests).
    virtual uint32_t NowSeconds() const;
    ModuleEntry* const* modules_ = nullptr;

private:
    CalibrationReportBackoff backoff_;
    uint8_t found_ = 0;
    std::unique_ptr<Calibrated> calibrated_;
};

class IOSAppPollDetail : public CaliAppPollDetail {
public:
    using CaliAppPollDetail::CaliAppPollDetail;
    bool IsScaledEntry(const RegisterEntry& e) const override;
    bool IsCalDataEntry(const RegisterEntry& e) const override;
    bool IsFlagsEntry(const RegisterEntry& e) const override;
    std::unique_ptr<Calibrated> NewCalibrated(const CalibrationGroups& groups) const override;
    bool HasRequest(const ModuleEntry& module, uint32_t n) override { return FindRequest(module, n) != 0; }
    // The unit's I/O app takes this value as the heartbeat of its upstream
    // link: "Kmio Watchdog Pet" := 1, to be sent. False without the entry.
    bool PetWatchdog();
    // The pet's local address.
    bool PetAddress(Register* local) const;
    void EventTargets(const Register& remote, std::vector<Register>* out, std::string* report) override;

protected:
    bool ModuleAllowed(const char* name, std::string* registeredName) const override;
    bool PresentByValue(int32_t value, uint32_t) const override { return value != 0; }
};

class ZPNAppPollDetail : public CaliAppPollDetail {
public:
    static constexpr uint32_t kWindow = 24;
    using CaliAppPollDetail::CaliAppPollDetail;
    bool IsScaledEntry(const RegisterEntry& e) const override;
    bool IsCalDataEntry(const RegisterEntry& e) const override;
    bool IsFlagsEntry(const RegisterEntry& e) const override;
    std::unique_ptr<Calibrated> NewCalibrated(const CalibrationGroups& groups) const override;
};

class WLIOAppPollDetail : public CaliAppPollDetail {
public:
    static constexpr uint32_t kWindow = 7;
    using CaliAppPollDetail::CaliAppPollDetail;
    bool IsScaledEntry(const RegisterEntry& e) const override;
    bool IsCalDataEntry(const RegisterEntry& e) const override;
    bool IsFlagsEntry(const RegisterEntry& e) const override;
    std::unique_ptr<Calibrated> NewCalibrated(const CalibrationGroups& groups) const override;
};

// The detail of a remote app by its type (null for a type that is not
// mirrored).
std::unique_ptr<AppPollDetail> MakeAppPollDetail(PollDetailOwner* owner, uint8_t remoteSlot, uint8_t exportNumber,
                                                 uint8_t appType, const ModuleEntry* requestModule);
