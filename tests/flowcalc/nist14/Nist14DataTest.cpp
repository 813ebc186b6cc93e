// The NIST-14 fluid table against the published values in data/nist14
// (tab-separated, one header row; README.md there says where each number
// was read and how it was checked): every MBWR coefficient and gamma, the
// fluid-row constants the coefficients belong to, the critical points they
// reproduce and the pure-fluid densities the README lists beside GERG-2008.
// The ideal-gas fields that are derived (make_ideal_gas_table.py) against
// GERG-2008's ideal-gas heat capacity, within the fit errors the table
// records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flowcalc/nist14/Nist14.h"
#include "flowcalc/gasProps/Gerg2008.h"

namespace qx::nist14 {
namespace {

using Row = std::vector<std::string>;

std::filesystem::path DataDir()
{
    return QX_NIST14_DATA_DIR;
}

Row Split(const std::string& line, char sep = '\t')
{
    Row fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = line.find(sep, start);
        fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 1;
    }
}

// Rows by column name; every row has the header's width.
std::vector<std::map<std::string, std::string>> ReadTsv(const char* name)
{
    std::ifstream in(DataDir() / name);
    EXPECT_TRUE(in.good()) << (DataDir() / name);
    std::vector<std::map<std::string, std::string>> rows;
    std::string line;
    Row header;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const Row r = Split(line);
        if (header.empty()) {
            header = r;
            continue;
        }
        EXPECT_EQ(r.size(), header.size()) << name << ": " << line;
        std::map<std::string, std::string> m;
        for (size_t i = 0; i < header.size() && i < r.size(); ++i)
            m[header[i]] = r[i];
        rows.push_back(m);
    }
    return rows;
}

double Num(const std::string& s)
{
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    EXPECT_TRUE(!s.empty() && *end == '\0') << "not a number: '" << s << "'";
    return v;
}

double Rel(double a, double b) { return std::fabs(a / b - 1); }

double LoadedGamma(int fluid)
{
    const auto& c = kFluidRows[fluid - 1].c;
    return c[kFieldGamma] == 0 ? 1 / (c[kFieldRhoc] * c[kFieldRhoc]) : c[kFieldGamma];
}

// Methane and propane keep the fluid data's own 12-digit rows; the file
// prints them to 10 digits.
bool HasLongerRow(int fluid) { return fluid == 1 || fluid == 3; }

TEST(Nist14DataTest, EveryMbwrCoefficientAndGammaIsThePublishedOne)
{
    const auto rows = ReadTsv("mbwr.tsv");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFluidCount));
    int found = 0;
    for (const auto& r : rows) {
        const int fluid = static_cast<int>(Num(r.at("fluid")));
        ASSERT_GE(fluid, 1);
        ASSERT_LE(fluid, kFluidCount);
        SCOPED_TRACE(r.at("name"));
        EXPECT_EQ(r.at("name"), FluidName(fluid));
        const FluidRow& row = kFluidRows[fluid - 1];
        const bool published = r.at("status") == "found";
        EXPECT_EQ(row.hasMbwr, published);
        if (!published) {
            for (int k = 0; k < 32; ++k)
                EXPECT_EQ(0.0, row.c[kFieldB1 + k]) << k;
            continue;
        }
        ++found;
        for (int k = 0; k < 32; ++k) {
            const double v = Num(r.at("b" + std::to_string(k + 1)));
            if (HasLongerRow(fluid))
                EXPECT_LE(std::fabs(row.c[kFieldB1 + k] - v), 5e-10 * std::fabs(v)) << "b" << k + 1;
            else
                EXPECT_EQ(row.c[kFieldB1 + k], v) << "b" << k + 1;
        }
        // 0: 1/rho_c^2 (also the row's 0); otherwise the positive gamma of
        // exp(-gamma rho^2), which the row carries to as many digits or more.
        const double gamma = Num(r.at("gamma"));
        if (gamma == 0) {
            EXPECT_EQ(0.0, row.c[kFieldGamma]);
        } else {
            EXPECT_LT(Rel(row.c[kFieldGamma], gamma), 1e-8);
        }
    }
    EXPECT_EQ(found, 11);
}

TEST(Nist14DataTest, CoefficientsGiveTheRowsCriticalPressureWithTheRowsConstants)
{
    const auto rows = ReadTsv("mbwr_constants.tsv");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFluidCount));
    Nist14Calculator calc;
    for (const auto& r : rows) {
        const int fluid = static_cast<int>(Num(r.at("fluid")));
        SCOPED_TRACE(r.at("name"));
        const auto& c = kFluidRows[fluid - 1].c;
        if (r.at("source") == "missing") {
            EXPECT_FALSE(kFluidRows[fluid - 1].hasMbwr);
            continue;
        }
        EXPECT_EQ(c[kFieldTc], Num(r.at("part_Tc_K")));
        EXPECT_EQ(c[kFieldRhoc], Num(r.at("part_rhoc_mol_per_L")));
        EXPECT_EQ(c[kFieldR], Num(r.at("part_R_L_bar_per_mol_K")));
        EXPECT_EQ(c[kFieldPc], Num(r.at("part_Pc_bar")));
        EXPECT_LT(Rel(LoadedGamma(fluid), Num(r.at("part_gamma_used"))), 1e-11);
        calc.Nist14LoadFluid(fluid);
        const double p = calc.Nist14Mbwr(c[kFieldTc], c[kFieldRhoc]).p;
        EXPECT_LT(Rel(p, c[kFieldPc]), 4e-8);
        if (HasLongerRow(fluid))
            continue;
        // the file's pressure to its 12 digits, and so its deviation from Pc
        EXPECT_LT(Rel(p, Num(r.at("P_at_part_crit_bar"))), 2e-11);
        EXPECT_LE(Rel(p, c[kFieldPc]), std::fabs(Num(r.at("rel_dev"))) * 1.1 + 1e-12);
    }
}

double GergPure(int slot, double T, double P, double start, double* cp = nullptr)
{
    GergCompositionVector x{};
    x[GasAnalysisToGergMap[slot]] = 1;
    Gerg2008State s{};
    s.T = T;
    s.P = P * 100;
    s.D = -start;
    double c = 0;
    EXPECT_EQ(kGergSolved, CalcGerg2008(s, x, nullptr, c)) << slot << " " << T << " " << P;
    if (cp != nullptr)
        *cp = c;
    return s.D;
}

int SlotOf(int fluid)
{
    for (int s = 0; s < kSlotCount; ++s)
        if (kComponentMap[s] == fluid)
            return s;
    return -1;
}

// The README's third check: densities from the published coefficients by
// root search at (T, P), beside GERG-2008, three states a fluid. The
// library's pure fluid (its own equation as the reference) gives the same
// deviations.
TEST(Nist14DataTest, PureFluidsOnTheirOwnEquationsAsTheReadmeLists)
{
    std::ifstream in(DataDir() / "README.md");
    ASSERT_TRUE(in.good());
    std::string line;
    bool inTable = false;
    int states = 0;
    Nist14Calculator calc;
    while (std::getline(in, line)) {
        if (line.rfind("3. Pure-fluid densities", 0) == 0)
            inTable = true;
        if (!inTable)
            continue;
        if (line.rfind("   The largest deviation", 0) == 0)
            break;
        // "   | methane | 300/50, 250/150, 150/50 liquid | +0.050 %, +0.490 %, +0.126 % |"
        const Row cells = Split(line, '|');
        if (cells.size() != 5)
            continue;
        auto trim = [](std::string s) {
            while (!s.empty() && s.front() == ' ')
                s.erase(s.begin());
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            return s;
        };
        const std::string name = trim(cells[1]);
        int fluid = 0;
        for (int f = 1; f <= kFluidCount; ++f)
            if (name == FluidName(f))
                fluid = f;
        if (fluid == 0)
            continue;
        SCOPED_TRACE(name);
        const Row stateTexts = Split(trim(cells[2]), ',');
        const Row devTexts = Split(trim(cells[3]), ',');
        ASSERT_EQ(stateTexts.size(), 3u);
        ASSERT_EQ(devTexts.size(), 3u);
        const int slot = SlotOf(fluid);
        ASSERT_GE(slot, 0);
        for (size_t i = 0; i < 3; ++i) {
            std::istringstream st(trim(stateTexts[i]));
            double T = 0, P = 0;
            char slash = 0;
            st >> T >> slash >> P;
            const bool liquid = trim(stateTexts[i]).find("liquid") != std::string::npos;
            const double listed = Num(trim(devTexts[i]).substr(0, trim(devTexts[i]).find(' '))) / 100;
            std::array<double, kSlotCount> comp{};
            comp[slot] = 100;
            std::array<double, kOutputLength> out{};
            ASSERT_EQ(0u, calc.Nist14Properties(comp.data(), out.data(), T, P)) << T << "/" << P;
            EXPECT_EQ(liquid ? 1.0 : 0.0, out[Nist14PropertyIndex(1, 2)]) << T << "/" << P;
            const double rho = out[Nist14PropertyIndex(4, 1)];
            const double dev = rho / GergPure(slot, T, P, rho) - 1;
            // the README prints three decimals of a percent
            EXPECT_NEAR(dev, listed, 1e-5) << T << "/" << P;
            ++states;
        }
    }
    EXPECT_EQ(states, 30);
}

// The derived ideal-gas rows: every modelled composition slot reaches a
// fluid with ideal-gas fields (so no slot is refused for missing data),
// the derived ones follow GERG-2008's ideal-gas cp within the fit error
// the table records, and their enthalpy and entropy are zero at 298.15 K
// and 1 atm.
TEST(Nist14DataTest, DerivedIdealGasRowsFollowGerg2008)
{
    for (int s = 0; s < kSlotCount; ++s) {
        if (kComponentMap[s] != 0) {
            EXPECT_TRUE(kFluidRows[kComponentMap[s] - 1].hasIdealGas) << s;
        }
    }
    EXPECT_FALSE(kFluidRows[8 - 1].hasIdealGas);   // ethylene
    EXPECT_FALSE(kFluidRows[16 - 1].hasIdealGas);  // 2-methylpentane
    ASSERT_EQ(kDerivedIdealGasCount, 13);
    Nist14Calculator calc;
    for (int i = 0; i < kDerivedIdealGasCount; ++i) {
        const DerivedIdealGas& d = kDerivedIdealGas[i];
        SCOPED_TRACE(FluidName(d.fluid));
        EXPECT_TRUE(kFluidRows[d.fluid - 1].idealGasDerived);
        EXPECT_FALSE(kFluidRows[d.fluid - 1].hasTransport);
        const int slot = SlotOf(d.fluid);
        ASSERT_GE(slot, 0);
        std::array<double, kSlotCount> comp{};
        comp[slot] = 100;
        double worst = 0;
        for (double T = 250; T <= 990; T += 20) {
            std::array<double, kOutputLength> out{};
            // a low pressure: the residual part is below 1e-6 of cp
            ASSERT_EQ(0u, calc.Nist14Properties(comp.data(), out.data(), T, 1e-4)) << T;
            double cp = 0;
            GergPure(slot, T, 1e-4, 0, &cp);
            worst = std::max(worst, Rel(out[Nist14PropertyIndex(7, 1)], cp));
        }
        // (GERG-2008's own cp at that pressure: a few 1e-6 from the fit's target)
        EXPECT_LE(worst, d.maxDeviation + 5e-6);
        RecordProperty(std::string(FluidName(d.fluid)) + " cp0 deviation", std::to_string(worst));
        std::array<double, kOutputLength> out{};
        ASSERT_EQ(0u, calc.Nist14Properties(comp.data(), out.data(), 298.15, 1e-6));
        EXPECT_NEAR(0.0, out[Nist14PropertyIndex(5, 1)], 1e-5);  // kJ/mol
        // S(p) = S(1 atm) - R ln(p / 1.01325 bar) for the ideal gas (nitrogen
        // alone on its own gas constant: 2.3e-4 J/(mol K) off)
        EXPECT_NEAR(0.0, out[Nist14PropertyIndex(6, 1)] + 8.31434 * std::log(1e-6 / 1.01325), 3e-4);
    }
}

}  // namespace
}  // namespace qx::nist14
