// The simulated module bus and the module port: presence by file, the
// identification block at open, transfers at register offsets, counters,
// the status byte, the LED record and the calibration lease.
#include <gtest/gtest.h>

#include <thread>

#include "iosApp/kmioApp/KmioPort.h"
#include "osal/osal_iobus.h"
#include "support/KmioBus.h"

namespace qx::test {
namespace {

// Drives the simulated module bus, kept as files under a temporary root, on two levels: raw driver
// calls and CKmioPort. The port tests plug an image, open the port on it, transfer bytes and
// compare the outcome with the image, the write record or the port's own counters. An open has to
// come after the plug, because it reads the identification from the image. The last test uses no
// bus and moves the clock of a lease by hand.
class KmioPortTest : public TempRootTest {
protected:
    KmioBus bus{root};
};

TEST_F(KmioPortTest, PresenceFollowsTheImageFiles)
{
    bus.Plug(0x52);
    bus.Plug(0xCE);
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_IOBUS, 1);
    ASSERT_NE(d, nullptr);
    uint8_t table[88] = {};
    const uint8_t arg[2] = {0x10, 0x67};
    uint32_t n = 0;
    ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_IOBUS_PRESENCE, arg, 2, table, sizeof table, &n), OSAL_OK);
    EXPECT_EQ(n, 88u);
    // A slot is (address - 32) / 2, so 0x52 lands at 25 and 0xCE at 87, the last of the 88.
    for (int s = 0; s < 88; ++s)
        EXPECT_EQ(table[s], s == (0x52 - 32) / 2 || s == 87 ? 1 : 0) << s;
    bus.Pull(0x52);
    ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_IOBUS_PRESENCE, arg, 2, table, sizeof table, &n), OSAL_OK);
    EXPECT_EQ(table[(0x52 - 32) / 2], 0);
    // One byte short of the 88 slots is refused outright, not filled in part.
    EXPECT_EQ(OSAL_ioctl(d, OSAL_IOCTL_IOBUS_PRESENCE, arg, 2, table, 87, &n), OSAL_ERR_INVAL);
    OSAL_driverClose(d);
    EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_IOBUS, 3), nullptr);
    EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_IOMODULE, 1 << 16 | 0x53 << 8 | 1), nullptr);
}

TEST_F(KmioPortTest, AModuleOpensOnlyWhenItAnswersItsIdentification)
{
    CKmioPort port;
    EXPECT_FALSE(port.Open(1, 0x70, 1));  // absent
    EXPECT_FALSE(port.IsReady());
    bus.Plug(0x70, 6417305, 12);
    ASSERT_TRUE(port.Open(1, 0x70, 1));
    EXPECT_EQ(port.IdPartNumber(), 6417305u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port.IdBlock()) + 8), "12");
    EXPECT_EQ(port.IdBlock()[13], 0);
    EXPECT_EQ(port.LastStatus(), 0);
    // The open sends a two-byte register offset and takes 14 bytes back, which gives the counts 14
    // and 2.
    EXPECT_EQ(port.BytesRead(), 14u);
    EXPECT_EQ(port.BytesWritten(), 2u);
    EXPECT_EQ(root.read(bus.File(0x70, "param545")), "1\n");
    // A module whose image ends before its identification answers short.
    CKmioPort late;
    // The image has 512 registers. From 505 just seven are left, so the answer cannot fill the
    // 14-byte block and the open fails.
    late.SetIdRegister(505);
    EXPECT_FALSE(late.Open(1, 0x70, 1));
    EXPECT_EQ(std::string(late.GetDescription().Narrow()), "0:00 KMIO Module");
    EXPECT_EQ(std::string(port.GetDescription().Narrow()), "1:70 KMIO Module");
}

TEST_F(KmioPortTest, AClosedPortFailsEveryTransferAndCountsIt)
{
    CKmioPort port;
    uint8_t b[4] = {45, 0, 0x30, 0};
    EXPECT_EQ(port.Write(b, 3), 0);
    EXPECT_EQ(port.ReadAt16(45, b, 2), 0);
    EXPECT_EQ(port.ReadBlock(b, 2), 0);
    // Each of the three refused transfers adds one to the count, though the port was never opened.
    EXPECT_EQ(port.ErrorCount(), 3u);
    EXPECT_EQ(port.LastStatus(), -1);
    EXPECT_EQ(port.GetParameter546(), 1000u);
    EXPECT_EQ(port.GetParameter547(), 0u);
    // Pulled while open: the transfers fail, plugged back they work.
    bus.Plug(0x70);
    ASSERT_TRUE(port.Open(1, 0x70, 1));
    bus.Pull(0x70);
    // The port stays open while the image is gone. The read after the replug works without a new
    // open.
    EXPECT_EQ(port.ReadAt16(100, b, 2), 0);
    EXPECT_EQ(port.LastStatus(), -1);
    bus.Plug(0x70);
    EXPECT_EQ(port.ReadAt16(100, b, 2), 2);
    EXPECT_EQ(port.LastStatus(), 0);
    port.Close();
    // Closing clears the error count, which the pulled read had raised, but keeps the speed code.
    EXPECT_EQ(port.ErrorCount(), 0u);
    EXPECT_EQ(port.SpeedCode(), 1);
}

TEST_F(KmioPortTest, WritesAndPokesLandAtTheirOwnRegisters)
{
    bus.Plug(0x52);
    CKmioPort port;
    ASSERT_TRUE(port.Open(1, 0x52, 1));
    // Both threads change the same image at different registers. An access that rewrote the whole
    // image from an old copy would undo the other's bytes, and the two peeks below would show it.
    std::thread poker([this] {
        for (int i = 0; i < 200; ++i)
            bus.Poke(0x52, 200, std::string("\x11\x22", 2));
    });
    for (int i = 0; i < 200; ++i) {
        // The first two bytes are the register, low byte first (100, 0); the data follows.
        const uint8_t w[4] = {100, 0, 0xAB, 0xCD};
        ASSERT_EQ(port.Write(w, 4), 4);
    }
    poker.join();
    EXPECT_EQ(bus.Peek(0x52, 100, 2), "\xAB\xCD");
    EXPECT_EQ(bus.Peek(0x52, 200, 2), "\x11\x22");
    EXPECT_NE(bus.Writes(0x52).find("100: AB CD\n"), std::string::npos);
    // A read answers the status byte, then the registers.
    uint8_t a[3] = {};
    ASSERT_EQ(port.ReadAt16(100, a, 3), 3);
    EXPECT_EQ(a[1], 0xAB);
    EXPECT_EQ(a[2], 0xCD);
    // Past the image: refused; at its end: cut.
    const uint8_t far[4] = {0xFF, 0x01, 0, 0};
    // Register 511 is the last, so two data bytes would run past the end and the whole write is
    // refused. The read from 510 is cut to the status byte and two registers.
    EXPECT_EQ(port.Write(far, 4), 0);
    uint8_t tail[8] = {};
    EXPECT_EQ(port.ReadAt16(510, tail, 8), 3);
}

TEST_F(KmioPortTest, RestartAndEventBitsAreAnsweredOnceAndCounted)
{
    bus.Plug(0x70);
    CKmioPort port;
    ASSERT_TRUE(port.Open(1, 0x70, 1));
    bus.SetStatus(0x70, 0x18 | 0x01);
    uint8_t a[2] = {};
    // The first answer carries 0x19 and takes the 0x18 bits with it; 0x01 stays for the second.
    // Two bits in one answer count as one event.
    ASSERT_EQ(port.ReadAt16(40, a, 2), 2);
    EXPECT_EQ(a[0], 0x19);
    ASSERT_EQ(port.ReadAt16(40, a, 2), 2);
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(port.StatusEvents(), 1u);
}

TEST_F(KmioPortTest, TheLedKeepsTheErrorCodesThatAreSet)
{
    OSAL_DRIVER led = OSAL_driverOpen(OSAL_DEV_SYSLED, 0);
    ASSERT_NE(led, nullptr);
    // Clearing 5 leaves 7 alone, and clearing 9, which was never set, still succeeds.
    for (auto [code, on] : {std::pair{5, true}, {7, true}, {5, false}, {9, false}}) {
        const uint8_t c[2] = {static_cast<uint8_t>(code), 0};
        EXPECT_EQ(OSAL_ioctl(led, on ? OSAL_IOCTL_LED_SET_ERROR : OSAL_IOCTL_LED_CLEAR_ERROR, c, 2, nullptr, 0,
                             nullptr),
                  OSAL_OK);
    }
    EXPECT_EQ(bus.LedErrors(), "7\n");
    EXPECT_NE(OSAL_ioctl(led, OSAL_IOCTL_LED_SET_ERROR, nullptr, 0, nullptr, 0, nullptr), OSAL_OK);
    OSAL_driverClose(led);
}

std::atomic<uint32_t> g_leaseMs{1000};
uint32_t LeaseClock() { return g_leaseMs.load(); }

TEST_F(KmioPortTest, ALeaseLeftForFiveMinutesIsTakenOver)
{
    LeaseLock::SetClock(LeaseClock);
    LeaseLock lease;
    // The lease belongs to the thread that acquires it. The join ends that thread without a
    // release, so the main thread finds index 3 taken.
    std::thread([&] { EXPECT_TRUE(lease.Acquire(3)); }).join();
    EXPECT_FALSE(lease.Acquire(3));
    EXPECT_TRUE(lease.IsHeldByOther(3));
    EXPECT_FALSE(lease.IsHeldByOther(4));
    EXPECT_TRUE(lease.IsHeld(3));
    // One millisecond past the lease time the old hold no longer counts, even before anybody
    // acquires it again.
    g_leaseMs += LeaseLock::kLeaseMs + 1;
    EXPECT_FALSE(lease.IsHeldByOther(3));
    EXPECT_FALSE(lease.IsHeld(3));
    EXPECT_TRUE(lease.Acquire(3));
    // Releasing index 4 must not touch the hold on 3.
    lease.Release(4);
    EXPECT_TRUE(lease.IsHeld(3));
    lease.Release(3);
    EXPECT_FALSE(lease.IsHeld(3));
    // The clock is set for the class, not for one lease, so it must not stay behind for other
    // tests.
    LeaseLock::SetClock(nullptr);
}

}  // namespace
}  // namespace qx::test
