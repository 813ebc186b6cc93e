// A host reads a communication app's port name (register 3.3) over TCP:
// all 65 bytes are the text and zeros, also when the name reads as empty
// (the local port COM0:), never the bytes of a name before it. A COM port
// the board does not have is refused and the name before it stays.
#include <cstring>

#include "QxDeviceFixture.h"

namespace qx::test {
namespace {

constexpr uint8_t kCommSlot = 2;

class PortNameDeviceTest : public QxDeviceTest {};

TEST_F(PortNameDeviceTest, ThePortNameIsAnsweredZeroFilled)
{
    const std::string oldName = "OLD-NAME-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefghijklmnop";
    const uint8_t comPorts = GetRegU8(0, 43, 12);
    const std::string missingCom = "COM" + std::to_string(comPorts + 1) + ":";
    // A port the board lacks is refused: the name before it stays.
    const struct {
        std::string stored;
        std::string read;
    } kCases[] = {
        {"COM0:", ""},
        {missingCom, std::string(oldName, 0, 64)},
        {"COM1:", comPorts >= 1 ? "COM1:" : std::string(oldName, 0, 64)},
        {"Modem line 7", "Modem line 7"},
        {"X", "X"},
    };
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    std::string oldBytes(65, '\0');
    std::memcpy(oldBytes.data(), oldName.data(), oldName.size());
    // The app takes a new port name in its own thread: a read waits (a few
    // seconds at most) until what it reads is as wanted.
    auto readUntil = [&](auto wanted) {
        std::optional<std::string> v;
        for (int i = 0; i < 200; ++i) {
            v = c->ReadRegisters(kCommSlot, 3, 3, 1);
            if (!v.has_value() || wanted(*v))
                break;
            OSAL_sleep(25);
        }
        return v;
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.stored);
        // A long name first: what it leaves behind must not show.
        ASSERT_GT(SetText(kCommSlot, 3, 3, oldName.c_str()), 0);
        ASSERT_EQ(readUntil([&](const std::string& v) { return v == oldBytes; }), oldBytes);
        const bool refused = k.read == std::string(oldName, 0, 64);
        ASSERT_EQ(SetText(kCommSlot, 3, 3, k.stored.c_str()) > 0, !refused);
        const std::optional<std::string> v =
            refused ? c->ReadRegisters(kCommSlot, 3, 3, 1)
                    : readUntil([&](const std::string& r) { return r != oldBytes; });
        ASSERT_TRUE(v.has_value());
        std::string expected(65, '\0');
        std::memcpy(expected.data(), k.read.data(), k.read.size());
        EXPECT_EQ(*v, expected);
    }
}

}  // namespace
}  // namespace qx::test
