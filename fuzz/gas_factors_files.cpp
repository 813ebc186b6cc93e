// The gas factor files of a meter run read back: a table ("t.gft"), a
// configuration ("t.cft", naming that table) and "GasFactor.cfg" (naming
// that configuration).
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the other two are the ones made at
// start-up. Each input builds a gas-factors object of the orifice run from
// the files (as at a start), loads the table and the configuration again
// by name, reads registers 70-79, and calculates: a calculation that says
// it succeeded must give finite results.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/gasFactors/GasFactors.h"

namespace {

using namespace gasfactors;

constexpr uint8_t kSlot = 4;
std::string g_files[3];
std::string g_base[3];

template <typename T>
void PutAt(std::string& s, size_t off, T v)
{
    std::memcpy(s.data() + off, &v, sizeof v);
}

// A one-column methane table and a configuration naming it.
void MakeBaseFiles()
{
    std::string t(kTableSize, '\0');
    t[0] = static_cast<char>(kFileType);
    PutAt<uint16_t>(t, 1, 3);
    std::memset(t.data() + kTCodes, kUnused, kColumns);
    t[kTCodes] = 5;
    PutAt<float>(t, kTRowA, 0.5539f);
    PutAt<float>(t, kTRowC, 0.0116f);
    PutAt<float>(t, kTRowD, 1010.0f);
    PutAt<float>(t, kTPressure, 14.73f);
    PutAt<float>(t, kTTemperature, 60.0f);
    std::memcpy(t.data() + kTTexts, "Btu/SCF", 7);
    t[kTPressureUnit] = 4;
    t[kTTemperatureUnit] = 1;
    g_base[0] = t;
    std::string c(kCftSize, '\0');
    c[0] = static_cast<char>(kFileType);
    PutAt<uint16_t>(c, 1, 3);
    c[kCTableName] = 't';
    g_base[1] = c;
}

void WriteFile(int i, const std::string& bytes)
{
    qx::fuzz::WriteRootFile(g_files[i], reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kAga3AppType);
    g_files[0] = "/qxData/GasFactors/t.gft";
    g_files[1] = "/qxData/GasFactors/t.cft";
    g_files[2] = dir + "/" + kConfigFile;
    MakeBaseFiles();
    WriteFile(0, g_base[0]);
    WriteFile(1, g_base[1]);
    auto* run = dynamic_cast<CtubeApp*>(GetApp(kSlot));
    if (run == nullptr)
        std::abort();
    {
        CGasFactors g(run);
        char name[65] = "t";
        if (g.RegisterSet(9, 1, name, RegAccess(65, RegOrigin::Host)) != 65)
            std::abort();
    }
    FILE* f = std::fopen((qx::fuzz::FuzzRoot() + g_files[2]).c_str(), "rb");
    if (f == nullptr)
        std::abort();
    char buf[kFileSize];
    g_base[2].assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    if (g_base[2].size() != kFileSize)
        std::abort();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    for (int i = 0; i < 3; ++i)
        WriteFile(i, g_base[i]);
    const int which = data[0] % 3;
    qx::fuzz::WriteRootFile(g_files[which], data + 1, size - 1);
    auto* run = dynamic_cast<CtubeApp*>(GetApp(kSlot));
    if (run == nullptr)
        std::abort();
    CGasFactors g(run);
    g.LoadTable("t");
    g.LoadConfiguration("t");
    uint8_t out[65];
    for (uint8_t sub = 0; sub < 10; ++sub)
        for (uint16_t index : {0, 1, 2, 3, 4, 5, 8, 13, 19, 28, 100, 200})
            if (!(sub == 8 && index == 19) && g.RegisterGet(sub, index, out, RegAccess(sizeof out)) > 0 &&
                g.RegisterType(sub) == RegTypeSTRING && std::memchr(out, 0, sizeof out) == nullptr)
                std::abort();  // texts are served NUL-terminated
    float analysis[21] = {};
    analysis[0] = 2.0f;
    analysis[5] = 90.0f;
    analysis[6] = 8.0f;
    if (g.CalcGasFactors(analysis, 21, 0, 0, 14.73f, 60.0f, 0.99959f) == 0)
        for (int k = 0; k < kResSpeedOfSound; ++k)
            if (!std::isfinite(g.Result(k)))
                std::abort();
    qx::fuzz::DrainSystemLog();
    return 0;
}
