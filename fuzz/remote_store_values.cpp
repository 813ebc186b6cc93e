// A unit's answer records as the reader and writer links store them: the
// fuzzer gives the register definition, the record's 14-byte head and its
// values; they go through the frame protocol's StoreBlockValues into the
// writer link's private store, and what was stored is sent back through
// LoadBlockValues.
//
// Input: 11 bytes definition {source, destination, count, type}, 14 bytes
// record head, then the values.
//
// Checks: nothing is read past the record (the sanitizers), a record that
// names another register or count stores nothing, and a stored record
// answers true.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"

namespace {

constexpr uint8_t kOwnApp = 9;

// The remote I/O app's side as the writer link asks it: types by virtual
// array, calibration events counted.
class TypesApp : public VbFrameValueHolder {
public:
    int SetUInt8(const Register*, const uint8_t*) override { return 1; }
    int SetInt16(Register, const int16_t*) override { return 2; }
    int SetUInt16(Register, const uint16_t*) override { return 2; }
    int SetInt32(Register, const int32_t*) override { return 4; }
    int SetUInt32(Register, const uint32_t*) override { return 4; }
    int SetFloat(Register, const float*) override { return 4; }
    int SetDouble(Register, const double*) override { return 8; }
    int SetString(Register, const char*) override { return 65; }
    int SetRegister(Register, const Register*) override { return 4; }
    int SetAIStruct(Register, const AIStruct*) override { return 6; }
    int SetCalibrationEvent(Register, const uint8_t* event) override
    {
        volatile uint8_t last = event[kCalibrationEventSize - 1];
        (void)last;
        ++events;
        return static_cast<int>(kCalibrationEventSize);
    }
    void OnConnected() override {}
    int GetRegisterSize(uint8_t, uint8_t array) override { return static_cast<int>(DtuValueWidth(Type(array))); }
    int GetRegisterType(uint8_t, uint8_t array) override { return Type(array); }
    uint8_t GetAppNumber() override { return kOwnApp; }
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
    int GetCalibrationRecord(uint8_t* out) override
    {
        std::memset(out, 0, kCalibrationEventSize);
        return static_cast<int>(kCalibrationEventSize);
    }
    void OnResult(DtuRequestBlock*, uint32_t) override {}

    static uint8_t Type(uint8_t array)
    {
        static const uint8_t kTypes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 16, 19, 41, 9, 255, 2};
        return kTypes[array & 15];
    }
    int events = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::InputReader in{data, size};
    vbRecord def = in.Take<vbRecord>();
    def.destination.app = kOwnApp;
    uint8_t head[kVbRecordHead];
    const std::string h = in.Bytes(sizeof head);
    std::memset(head, 0, sizeof head);
    std::memcpy(head, h.data(), h.size());
    // The values on the heap with exactly their length.
    const std::string rest = in.Bytes(in.n);
    std::vector<uint8_t> values(rest.begin(), rest.end());

    TypesApp app;
    DtuVbFrameProcessor writer(nullptr, &app);
    const bool stored = writer.StoreBlockValues(head, def, values.data(), static_cast<uint32_t>(values.size()));
    const bool matches = VbRecordCount(head) == def.count && VbRecordRegister(head) == def.source && def.count != 0 &&
                         def.count <= values.size();
    if (stored != matches)
        std::abort();
    std::vector<uint8_t> out(4096);
    const uint16_t count = static_cast<uint16_t>(def.count % 64);
    const int n = writer.LoadBlockValues(def.destination, count, def.type, out.data(), static_cast<uint32_t>(out.size()));
    if (n > static_cast<int>(out.size()))
        std::abort();
    return 0;
}
