// The simulated character display: cell codes as written (a NUL is custom
// character 0), the text view, the custom characters and a missing panel.
#include <gtest/gtest.h>

#include <string>

#include "osal/osal_device.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// Writes to a simulated panel through the OSAL driver calls and checks the files it leaves under
// /dev/lcd of a temporary root: raw codes in .cells, a readable view in .txt, custom characters in
// .cgram. The first test is one sequence, so its checks depend on the writes and clears before
// them. The second uses a marker file to make panel 0 absent while panel 1 still opens.
class LcdDeviceTest : public TempRootTest {
protected:
    // The upper 16 bits of position are the row and the lower ones the column. A failed ASSERT
    // leaves only this helper, not the test.
    void Write(OSAL_DRIVER d, int64_t position, const std::string& bytes)
    {
        ASSERT_EQ(OSAL_driverSeek(d, position, 0, nullptr), 0);
        uint32_t n = 0;
        ASSERT_EQ(OSAL_driverWrite(d, bytes.data(), static_cast<uint32_t>(bytes.size()), &n), 0);
        EXPECT_EQ(n, bytes.size());
    }
};

TEST_F(LcdDeviceTest, CellsKeepTheCodesAndTheTextShowsCustomCharactersAsHashes)
{
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_LCD_CLEAR, nullptr, 0, nullptr, 0, nullptr), 0);
    // The explicit length keeps the NUL, and the split literal keeps C from being read as another
    // hex digit of \x07.
    Write(d, 0, std::string("AB\0\x07" "C", 5));
    // Row 1, column 20: the four codes land in cells 24 + 20 = 44 to 47, the end of the row.
    Write(d, 0x10000 + 20, std::string("\x01\xFF" "Z\x02", 4));
    // Code 0xFF shows as a blank, and the blanks after the C of row 0 are left out.
    EXPECT_EQ(root.read("/dev/lcd/LCD0.txt"), "AB##C\n" + std::string(20, ' ') + "# Z#\n");
    const std::string cells = root.read("/dev/lcd/LCD0.cells");
    ASSERT_EQ(cells.size(), 48u);
    EXPECT_EQ(cells.substr(0, 6), std::string("AB\0\x07" "C ", 6));
    EXPECT_EQ(cells.substr(44, 4), std::string("\x01\xFF" "Z\x02", 4));
    // A full row 1 starts at 65536.
    Write(d, 65536, std::string(24, 'x'));
    EXPECT_EQ(root.read("/dev/lcd/LCD0.cells").substr(24), std::string(24, 'x'));

    uint8_t image[64];
    for (int i = 0; i < 64; ++i)
        image[i] = static_cast<uint8_t>(i & 0x1F);
    ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_LCD_LOAD_CHARS, image, 64, nullptr, 0, nullptr), 0);
    EXPECT_EQ(root.read("/dev/lcd/LCD0.cgram"), std::string(reinterpret_cast<char*>(image), 64));
    EXPECT_NE(OSAL_ioctl(d, OSAL_IOCTL_LCD_LOAD_CHARS, image, 63, nullptr, 0, nullptr), 0);
    ASSERT_EQ(OSAL_ioctl(d, OSAL_IOCTL_LCD_CLEAR, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(root.read("/dev/lcd/LCD0.cells"), std::string(48, ' '));
    OSAL_driverClose(d);

    // A second handle sees the panel as the first left it.
    OSAL_driverClose(d = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0));
    EXPECT_EQ(root.read("/dev/lcd/LCD0.cells"), std::string(48, ' '));
}

TEST_F(LcdDeviceTest, APanelThatIsMissingCannotBeOpened)
{
    root.write("/dev/lcd/LCD0.missing", "1\n");
    EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_DISPLAY, 0), nullptr);
    OSAL_DRIVER other = OSAL_driverOpen(OSAL_DEV_DISPLAY, 1);
    EXPECT_NE(other, nullptr);
    OSAL_driverClose(other);
}

}  // namespace
}  // namespace qx::test
