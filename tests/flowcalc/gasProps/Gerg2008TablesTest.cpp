// Every entry of the GERG-2008 coefficient tables against the published
// tables in data/gerg2008 (tab-separated, one header row; README.md there
// describes them). Numbers compare exactly: the table's double must be the
// one strtod makes of the file's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flowcalc/gasProps/Gerg2008.h"
#include "flowcalc/gasProps/Gerg2008Tables.h"

namespace {

using namespace gerg;

using Row = std::vector<std::string>;

// The header line is kept apart from the data, so rows.size() counts data rows only and can be
// compared directly with the table counts in the code.
struct Tsv {
    Row header;
    std::vector<Row> rows;
};

// Built from the path the compiler recorded for this source, so the data is looked up beside it.
// If that path is relative, it resolves against the working directory of the test run.
std::filesystem::path DataDir()
{
    return std::filesystem::path(__FILE__).parent_path() / "data" / "gerg2008";
}

// Empty fields are kept: "a<tab><tab>b" gives three fields, and a trailing tab gives a last empty
// one. The field count is therefore the number of tabs plus one, which Read compares with the
// header's width.
Row Split(const std::string& line)
{
    Row fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// The file with its header checked; every row must have the header's width.
Tsv Read(const char* name, const Row& expectedHeader)
{
    Tsv t;
    std::ifstream in(DataDir() / name);
    // A fatal ASSERT compiles only in functions returning void, so this function and the parsers
    // below use EXPECT and carry on. A file that cannot be opened gives no rows and also fails the
    // header comparison at the end.
    EXPECT_TRUE(in.good()) << (DataDir() / name);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // getline removes only the newline. With CRLF line ends a '\r' could stay in the last
        // field, where it would break the header comparison or the number parsing.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        Row r = Split(line);
        if (first) {
            t.header = r;
            first = false;
            continue;
        }
        EXPECT_EQ(r.size(), expectedHeader.size()) << name << ": " << line;
        // A row of the wrong width has just been reported; padding or cutting it keeps the tests'
        // fixed column indexes in range. Padded fields are empty, which Num and Int report again.
        r.resize(expectedHeader.size());
        t.rows.push_back(r);
    }
    // Compared after the loop so that an empty file, whose header stays empty, fails here too.
    EXPECT_EQ(t.header, expectedHeader) << name;
    return t;
}

// The whole text must be consumed, so trailing characters fail. Empty text needs its own test:
// strtod then leaves end at the terminator and returns 0, which would otherwise pass as a number.
// strtod uses the decimal point of the current C locale.
double Num(const std::string& s)
{
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    EXPECT_TRUE(!s.empty() && *end == '\0') << "not a number: '" << s << "'";
    return v;
}

// Same rule as Num, in base 10: "2.0" is reported, since parsing stops at the point, and the
// parsed prefix 2 is still returned.
int Int(const std::string& s)
{
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    EXPECT_TRUE(!s.empty() && *end == '\0') << "not an integer: '" << s << "'";
    return static_cast<int>(v);
}

// Component numbers by formula; the code numbers the components in another
// order than the files list them.
int Component(const std::string& formula)
{
    static const std::map<std::string, int> numbers = {
        {"CH4", kGergCH4},     {"N2", kGergN2},         {"CO2", kGergCO2},       {"C2H6", kGergC2H6},
        {"C3H8", kGergC3H8},   {"i-C4H10", kGergIC4},   {"n-C4H10", kGergNC4},   {"i-C5H12", kGergIC5},
        {"n-C5H12", kGergNC5}, {"n-C6H14", kGergNC6},   {"n-C7H16", kGergNC7},   {"n-C8H18", kGergNC8},
        {"n-C9H20", kGergNC9}, {"n-C10H22", kGergNC10}, {"H2", kGergH2},         {"O2", kGergO2},
        {"CO", kGergCO},       {"H2O", kGergH2O},       {"H2S", kGergH2S},       {"He", kGergHe},
        {"Ar", kGergAr},
    };
    const auto it = numbers.find(formula);
    EXPECT_NE(it, numbers.end()) << "unknown component " << formula;
    // The code's components count from 1, so 0 can mark an unknown formula. The tests that index
    // kPure assert i >= 1 before the lookup.
    return it == numbers.end() ? 0 : it->second;
}

// One key for a pair in either order: (5, 2) and (2, 5) both give (2, 5).
std::pair<int, int> Unordered(int i, int j) { return i < j ? std::make_pair(i, j) : std::make_pair(j, i); }

// Checks both directions: a name in the file must be known here, and the count of distinct names
// at the end shows that no constant of the code is absent from the file.
TEST(Gerg2008Tables, Constants)
{
    const Tsv t = Read("constants.tsv", {"name", "value", "unit", "meaning"});
    struct Constant {
        const char* name;
        double value;
    };
    const Constant code[] = {{"R", kR}, {"R_star", kRIdeal}, {"T0", kT0}, {"p0", kP0}};
    std::set<std::string> seen;
    for (const Row& r : t.rows) {
        const Constant* c = nullptr;
        for (const Constant& k : code)
            if (r[0] == k.name)
                c = &k;
        // Fatal, because c is dereferenced on the next line.
        ASSERT_NE(c, nullptr) << r[0];
        EXPECT_EQ(c->value, Num(r[1])) << r[0];
        seen.insert(r[0]);
    }
    EXPECT_EQ(seen.size(), std::size(code));
}

// No component may appear twice and the number of distinct ones must be kComponents, which
// together mean that the file covers the whole table. The term_set column is not compared.
TEST(Gerg2008Tables, PureFluids)
{
    const Tsv t = Read("pure_fluids.tsv",
                       {"component", "M_g_per_mol", "Tc_K", "rhoc_mol_per_dm3", "K_pol", "K_exp", "term_set"});
    std::set<int> seen;
    for (const Row& r : t.rows) {
        const int i = Component(r[0]);
        ASSERT_GE(i, 1);
        EXPECT_TRUE(seen.insert(i).second) << r[0] << " twice";
        const PureFluid& f = kPure[i];
        EXPECT_EQ(f.molarMass, Num(r[1])) << r[0];
        EXPECT_EQ(f.Tc, Num(r[2])) << r[0];
        EXPECT_EQ(f.rhoc, Num(r[3])) << r[0];
        EXPECT_EQ(f.kpol, Int(r[4])) << r[0];
        EXPECT_EQ(f.kexp, Int(r[5])) << r[0];
        EXPECT_LE(f.kpol + f.kexp, kMaxPureTerms) << r[0];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kComponents));
}

TEST(Gerg2008Tables, PureFluidTerms)
{
    const Tsv t = Read("pure_fluid_terms.tsv", {"component", "k", "n", "d", "t", "c"});
    std::map<int, std::set<int>> seen;
    for (const Row& r : t.rows) {
        const int i = Component(r[0]);
        ASSERT_GE(i, 1);
        const int k = Int(r[1]);
        const PureFluid& f = kPure[i];
        ASSERT_GE(k, 1) << r[0];
        ASSERT_LE(k, f.kpol + f.kexp) << r[0] << " term " << k;
        EXPECT_TRUE(seen[i].insert(k).second) << r[0] << " term " << k << " twice";
        // The file counts terms from 1 and the array from 0, so k = 1 is terms[0]. The asserts
        // above keep the index within this fluid's own terms.
        const PureTerm& e = f.terms[k - 1];
        EXPECT_EQ(e.n, Num(r[2])) << r[0] << " n" << k;
        EXPECT_EQ(e.d, Int(r[3])) << r[0] << " d" << k;
        EXPECT_EQ(e.t, Num(r[4])) << r[0] << " t" << k;
        EXPECT_EQ(e.c, Int(r[5])) << r[0] << " c" << k;
        // the polynomial terms come first and have no exponential factor
        EXPECT_EQ(k <= f.kpol, e.c == 0) << r[0] << " term " << k;
    }
    // Each k was checked to lie in 1 to kpol + kexp and to occur once, so an equal count means
    // that no term is missing. A component without rows gets an empty set here and fails if the
    // code gives it terms.
    for (int i = 1; i <= kComponents; ++i)
        EXPECT_EQ(seen[i].size(), static_cast<size_t>(kPure[i].kpol + kPure[i].kexp)) << "component " << i;
}

TEST(Gerg2008Tables, IdealGas)
{
    const Tsv t = Read("ideal_gas.tsv", {"component", "n0_1", "n0_2_K", "n0_3", "n0_4", "n0_5", "n0_6", "n0_7",
                                         "theta_4_K", "theta_5_K", "theta_6_K", "theta_7_K"});
    std::set<int> seen;
    for (const Row& r : t.rows) {
        const int i = Component(r[0]);
        ASSERT_GE(i, 1);
        EXPECT_TRUE(seen.insert(i).second) << r[0] << " twice";
        // Column 0 is the component, so n0_k is in column k; n0 is indexed from 1 to match, and
        // its element 0 is not used here.
        for (int k = 1; k <= 7; ++k)
            EXPECT_EQ(kPure[i].n0[k], Num(r[k])) << r[0] << " n0_" << k;
        // The thetas start at index 4 and follow the seven n0 columns: theta_4 is in column 8 and
        // theta_7 in column 11, the last.
        for (int k = 4; k <= 7; ++k)
            EXPECT_EQ(kPure[i].th0[k], Num(r[k + 4])) << r[0] << " theta_" << k;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kComponents));
}

TEST(Gerg2008Tables, BinaryReducingInBothOrientations)
{
    const Tsv t = Read("binary_reducing.tsv", {"i", "j", "beta_v", "gamma_v", "beta_T", "gamma_T"});
    // One row per unordered pair: 21 components give 21 * 20 / 2 = 210. With the check against
    // repeated pairs below, this count means that no pair is missing.
    EXPECT_EQ(t.rows.size(), static_cast<size_t>(kComponents * (kComponents - 1) / 2));
    std::map<std::pair<int, int>, std::pair<int, int>> fileOrientation;   // unordered pair -> (i, j) of the file
    for (const Row& r : t.rows) {
        const int i = Component(r[0]), j = Component(r[1]);
        ASSERT_NE(i, j) << r[0];
        EXPECT_TRUE(fileOrientation.emplace(Unordered(i, j), std::make_pair(i, j)).second)
            << r[0] << "/" << r[1] << " twice";
        const double bv = Num(r[2]), gv = Num(r[3]), bt = Num(r[4]), gt = Num(r[5]);
        const BinaryReducing as = BinaryReducingOf(i, j);
        EXPECT_EQ(as.betaV, bv) << r[0] << "/" << r[1];
        EXPECT_EQ(as.gammaV, gv) << r[0] << "/" << r[1];
        EXPECT_EQ(as.betaT, bt) << r[0] << "/" << r[1];
        EXPECT_EQ(as.gammaT, gt) << r[0] << "/" << r[1];
        // the reversed order is derived: reciprocal betas, the same gammas
        const BinaryReducing reversed = BinaryReducingOf(j, i);
        // Exact equality requires the reversed beta to be the double nearest to 1 / beta. Deriving
        // it by another sequence of operations could differ in the last bit and fail.
        EXPECT_EQ(reversed.betaV, 1.0 / bv) << r[1] << "/" << r[0];
        EXPECT_EQ(reversed.gammaV, gv) << r[1] << "/" << r[0];
        EXPECT_EQ(reversed.betaT, 1.0 / bt) << r[1] << "/" << r[0];
        EXPECT_EQ(reversed.gammaT, gt) << r[1] << "/" << r[0];
    }
    // the code's table holds each pair once, as tabulated
    EXPECT_EQ(kBinaryReducingCount, static_cast<int>(t.rows.size()));
    // Equal counts, no pair twice and each pair found in the file make the two sets of pairs
    // identical. The coefficients themselves were compared above through BinaryReducingOf.
    std::set<std::pair<int, int>> code;
    for (int k = 0; k < kBinaryReducingCount; ++k) {
        const BinaryReducing& b = kBinaryReducing[k];
        EXPECT_TRUE(code.insert(Unordered(b.i, b.j)).second) << b.i << "/" << b.j << " twice";
        const auto it = fileOrientation.find(Unordered(b.i, b.j));
        ASSERT_NE(it, fileOrientation.end()) << b.i << "/" << b.j;
        // The order of i and j matters because the betas of the two orders are reciprocals:
        // swapping the components of an entry without inverting its betas would change the
        // mixture.
        EXPECT_EQ(it->second, std::make_pair(b.i, b.j)) << "orientation of " << b.i << "/" << b.j;
    }
}

// The one pair whose betas are tabulated with the iso-alkane first: its
// betas for the n-butane-first order are the reciprocals.
TEST(Gerg2008Tables, ButaneIsomerPairOrientation)
{
    const Tsv t = Read("binary_reducing.tsv", {"i", "j", "beta_v", "gamma_v", "beta_T", "gamma_T"});
    bool found = false;
    for (const Row& r : t.rows) {
        if (r[0] != "i-C4H10" || r[1] != "n-C4H10")
            continue;
        found = true;
        EXPECT_EQ(BinaryReducingOf(kGergIC4, kGergNC4).betaV, Num(r[2]));
        EXPECT_EQ(BinaryReducingOf(kGergIC4, kGergNC4).betaT, Num(r[4]));
        EXPECT_EQ(BinaryReducingOf(kGergNC4, kGergIC4).betaV, 1.0 / Num(r[2]));
        EXPECT_EQ(BinaryReducingOf(kGergNC4, kGergIC4).betaT, 1.0 / Num(r[4]));
    }
    // Without this the test would pass on a file that has no such row, since the loop would
    // compare nothing.
    EXPECT_TRUE(found);
}

// Departure function numbers of the code by their names in the files, found
// through the pairs that use them.
std::map<std::string, int> FunctionNumbers(const Tsv& pairs)
{
    std::map<std::string, int> numbers;
    for (const Row& r : pairs.rows) {
        const auto key = Unordered(Component(r[0]), Component(r[1]));
        // emplace keeps the first number found for a name and ignores later ones; the
        // DeparturePairs test is what reports a conflict. A name whose pairs are not in the code
        // stays out of the map, and the lookup by the caller then fails.
        for (int k = 0; k < kDeparturePairCount; ++k)
            if (Unordered(kDeparturePairs[k].i, kDeparturePairs[k].j) == key)
                numbers.emplace(r[3], kDeparturePairs[k].function);
    }
    return numbers;
}

const Row kPairHeader = {"i", "j", "F", "function"};

TEST(Gerg2008Tables, DeparturePairs)
{
    const Tsv t = Read("departure_pairs.tsv", kPairHeader);
    EXPECT_EQ(kDeparturePairCount, static_cast<int>(t.rows.size()));
    std::map<std::string, int> numbers;
    std::set<std::pair<int, int>> seen;
    for (const Row& r : t.rows) {
        const auto key = Unordered(Component(r[0]), Component(r[1]));
        EXPECT_TRUE(seen.insert(key).second) << r[0] << "/" << r[1] << " twice";
        // Counts the code's entries for this pair in either order. Exactly one for each row, with
        // equal totals and no pair repeated in the file, leaves no extra entry in the code.
        int found = 0;
        for (int k = 0; k < kDeparturePairCount; ++k) {
            const DeparturePair& d = kDeparturePairs[k];
            if (Unordered(d.i, d.j) != key)
                continue;
            ++found;
            EXPECT_EQ(d.F, Num(r[2])) << r[0] << "/" << r[1];
            ASSERT_GE(d.function, 1);
            ASSERT_LE(d.function, kDepartureFunctions);
            // one function number per name, one name per function number
            const auto it = numbers.emplace(r[3], d.function).first;
            EXPECT_EQ(it->second, d.function) << r[0] << "/" << r[1] << " uses " << r[3];
        }
        EXPECT_EQ(found, 1) << r[0] << "/" << r[1];
    }
    // The opposite direction: two names that map to one number make the second insert fail.
    std::set<int> distinct;
    for (const auto& [name, f] : numbers)
        EXPECT_TRUE(distinct.insert(f).second) << name << " shares function " << f;
}

TEST(Gerg2008Tables, DepartureFunctionTerms)
{
    // The terms file names its functions while the code numbers them, so the pairs file is read
    // first to translate one into the other.
    const std::map<std::string, int> numbers = FunctionNumbers(Read("departure_pairs.tsv", kPairHeader));
    const Tsv t = Read("departure_functions.tsv",
                       {"function", "k", "term_type", "n", "d", "t", "eta", "epsilon", "beta", "gamma"});
    std::map<int, std::set<int>> seen;
    for (const Row& r : t.rows) {
        const auto it = numbers.find(r[0]);
        ASSERT_NE(it, numbers.end()) << r[0] << " is used by no pair";
        const int f = it->second;
        const DepartureFunction& fn = kDeparture[f];
        const int k = Int(r[1]);
        ASSERT_GE(k, 1) << r[0];
        // Fatal, like the lower bound, because k - 1 indexes fn.terms below.
        ASSERT_LE(k, fn.kpol + fn.kexp) << r[0] << " term " << k;
        EXPECT_TRUE(seen[f].insert(k).second) << r[0] << " term " << k << " twice";
        ASSERT_TRUE(r[2] == "polynomial" || r[2] == "exponential") << r[2];
        // Polynomial terms take the numbers 1 to kpol and exponential ones follow, so the type in
        // the file must change exactly after kpol.
        EXPECT_EQ(k <= fn.kpol, r[2] == "polynomial") << r[0] << " term " << k;
        const DepartureTerm& e = fn.terms[k - 1];
        EXPECT_EQ(e.n, Num(r[3])) << r[0] << " n" << k;
        EXPECT_EQ(e.d, Int(r[4])) << r[0] << " d" << k;
        EXPECT_EQ(e.t, Num(r[5])) << r[0] << " t" << k;
        EXPECT_EQ(e.eta, Num(r[6])) << r[0] << " eta" << k;
        EXPECT_EQ(e.eps, Num(r[7])) << r[0] << " epsilon" << k;
        EXPECT_EQ(e.beta, Num(r[8])) << r[0] << " beta" << k;
        EXPECT_EQ(e.gamma, Num(r[9])) << r[0] << " gamma" << k;
    }
    for (int f = 1; f <= kDepartureFunctions; ++f) {
        const DepartureFunction& fn = kDeparture[f];
        EXPECT_LE(fn.kpol + fn.kexp, kMaxDepartureTerms) << "function " << f;
        // every term is in the file; a function of no pair has none
        EXPECT_EQ(seen[f].size(), static_cast<size_t>(fn.kpol + fn.kexp)) << "function " << f;
    }
}

} // namespace
