// A calculation error sink for the gas and flow methods alone: every code
// they set is kept (a code past the meter run's words too, so a test sees
// it) and answered as the meter run answers it.
#pragma once

#include <set>

#include "flowcalc/gasProps/GasTypes.h"

namespace qx::test {

struct CalcErrorRecorder : TubeCalcErrorSink {
    // The meter run keeps five words of 64 codes.
    static constexpr int kCodeCount = 320;

    std::set<int> codes;
    int SetCalcError(int code) override
    {
        codes.insert(code);
        return code >= kCodeCount ? 1 : 0;
    }
    bool Has(int code) const { return codes.count(code) != 0; }
};

}  // namespace qx::test
