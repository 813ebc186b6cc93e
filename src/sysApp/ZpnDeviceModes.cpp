/*
 * Sets every third register of array 217 to 0, from index 0, in the apps of type kZpnAppType, as
 * many as register 255.0 of each counts.
 */
#include "sysApp/ZpnDeviceModes.h"

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"

namespace {

constexpr uint8_t kCountArray = 255;
constexpr uint8_t kModeArray = 217;
// Register indexes are 16 bits: 3 x k stays within them.
constexpr uint32_t kMaxDevices = 65535 / 3 + 1;

}  // namespace

void ClearZpnDeviceModes()
{
    for (uint8_t nth = 0;; ++nth) {
        const uint8_t slot = FindAppSlot(kZpnAppType, nth);
        if (slot >= GetAppCount())
            return;
        uint32_t count = GetRegU32(slot, kCountArray, 0);
        // The cap is 21846, so the last index is 3 x 21845 = 65535; one more would wrap to 2.
        if (count > kMaxDevices)
            count = kMaxDevices;
        const uint8_t zero = 0;
        for (uint32_t k = 0; k < count; ++k)
            SetRegU8(slot, kModeArray, static_cast<uint16_t>(3 * k), &zero);
        // Ends the search before the 8-bit nth can wrap to 0 and start over.
        if (nth == 254)
            return;
    }
}
