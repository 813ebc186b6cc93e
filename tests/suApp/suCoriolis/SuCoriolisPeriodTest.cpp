/*
 * Runs CalcPeriodQuantities over a table of single periods and compares pressure factor, corrected
 * mass, mass rate, base volume and the two invalid flags with the row's figures. The rows include
 * a factor below zero, a density of 0 and a period of 0, where the results must still be usable
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "suApp/suCoriolis/SuCoriolisPeriod.h"

using namespace sucor;

TEST(SuCoriolisPeriod, MassAndBaseVolumeOfAPeriod)
{
    struct Case {
        const char* what;
        PeriodInputs in;
        double fp, mc, rate, volume;
        bool fpInvalid, densityInvalid;
    };
    // Fp = 1 + (P - Pa - Pc) x E / 100; E positive is negated.
    const Case cases[] = {
        {"no pressure effect", {100.0, 114.7, 14.7, 0.0, 0.0, 1.0, 0.8, 60}, 1.0, 100.0, 6000.0, 125.0, false, false},
        {"pressure effect", {100.0, 214.7, 14.7, 100.0, -0.01, 1.0, 0.8, 60}, 0.99, 100.0 / 0.99, 6000.0 / 0.99,
         125.0 / 0.99, false, false},
        {"positive effect negated", {100.0, 214.7, 14.7, 100.0, 0.01, 1.0, 0.8, 60}, 0.99, 100.0 / 0.99,
         6000.0 / 0.99, 125.0 / 0.99, false, false},
        {"meter factor", {100.0, 114.7, 14.7, 0.0, 0.0, 1.5, 0.8, 60}, 1.0, 150.0, 9000.0, 187.5, false, false},
        {"Fp not positive", {100.0, 10114.7, 14.7, 0.0, -0.01, 1.0, 0.8, 60}, 1.0, 100.0, 6000.0, 125.0, true, false},
        {"base density 0", {100.0, 114.7, 14.7, 0.0, 0.0, 1.0, 0.0, 60}, 1.0, 100.0, 6000.0, 0.0, false, true},
        {"hours by whole division", {100.0, 114.7, 14.7, 0.0, 0.0, 1.0, 0.8, 7}, 1.0, 100.0, 51400.0, 125.0, false,
         false},
        {"period 0", {100.0, 114.7, 14.7, 0.0, 0.0, 1.0, 0.8, 0}, 1.0, 100.0, 0.0, 125.0, false, false},
    };
    for (const Case& k : cases) {
        const PeriodQuantities q = CalcPeriodQuantities(k.in);
        // In the row where Fp is not positive, 1 + 10100 x -0.01 / 100 gives -0.01. The result is
        // then 1 with fpInvalid set, so the mass passes through uncorrected.
        EXPECT_NEAR(q.fp, k.fp, 1e-12) << k.what;
        EXPECT_NEAR(q.correctedMass, k.mc, 1e-9) << k.what;
        // The periods in an hour are a whole division: 3600 / 7 gives 514, so a mass of 100 yields
        // 51400, not 51428.6.
        EXPECT_NEAR(q.massRate, k.rate, 1e-7) << k.what;
        EXPECT_NEAR(q.baseVolume, k.volume, 1e-9) << k.what;
        EXPECT_EQ(q.fpInvalid, k.fpInvalid) << k.what;
        EXPECT_EQ(q.densityInvalid, k.densityInvalid) << k.what;
        EXPECT_TRUE(std::isfinite(q.volumeRate)) << k.what;
    }
}
