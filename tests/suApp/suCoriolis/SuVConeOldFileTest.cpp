// An older cone data file read by the running cone run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../suVCone/SuVConeRunFixture.h"
#include "suApp/suVCone/SuVConeOldLayouts.h"

namespace qx::suvconetest {

class SuVConeOldFileTest : public SuVConeRunTest {};

TEST_F(SuVConeOldFileTest, OlderDataFileConvertsAndAShortOneLeavesTheBlocks)
{
    StartRun();
    CsuVConeApp* run = Run();
    ASSERT_NE(run, nullptr);
    struct Case {
        const char* what;
        size_t results;
        bool ok;
    };
    const Case cases[] = {{"whole", kSuVConeOldResultsSize, true}, {"504-byte results", 504, false}};
    for (const Case& k : cases) {
        std::vector<uint8_t> file(3 + kSuVConeOldStateSize + k.results, 0);
        file[0] = kSuVConeAppType;
        file[1] = 1;  // older version
        file[3 + 372] = 0x5C;                            // data 672: the previous calc period's sum (byte 224)
        file[3 + kSuVConeOldStateSize + 504] = 0x6D;     // vol 888: the results block's first byte
        root.write("/qxData" + ToSlash(run->GetAppDir()) + "/SuVCone.DAT",
                   std::string(reinterpret_cast<const char*>(file.data()), file.size()));
        std::memset(&run->SuData(), 0, sizeof(SuAga3Data));
        run->SuResults().flag = 0x11;
        EXPECT_EQ(run->ReadClassData(), k.ok) << k.what;
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&run->SuData())[224], 0x5C) << k.what;
        EXPECT_EQ(run->SuResults().flag, k.ok ? 0x6D : 0x11) << k.what;
    }
}

}  // namespace qx::suvconetest
