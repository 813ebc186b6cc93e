// NIST-14 mixture properties: extended corresponding states on a 32-term
// MBWR reference fluid, Peng-Robinson phase split. One calculator belongs to
// one thread; its work areas are members and it is not reentrant.
#pragma once

#include <array>
#include <cstdint>

#include "flowcalc/nist14/Nist14Data.h"

namespace qx::nist14 {

inline constexpr int kOutputLength = 129;
inline constexpr int kPropertyBase = 92;

enum Nist14Status : uint32_t {
    kNist14Refused = 0x001,
    kNist14NothingModelled = 0x002,
    kNist14DensityPasses = 0x004,
    kNist14SplitIterations = 0x010,
    kNist14NoSplit = 0x020,
    kNist14RachfordRice = 0x040,
    kNist14Bisection = 0x080,
    kNist14SingularSaturation = 0x100,
    // A component's fluid row lacks the data the calculation needs (its
    // ideal-gas fields); nothing computed. No composition slot maps to
    // such a fluid with the data set as it stands.
    kNist14NoData = 0x200,
};

// Why the last call returned without computing.
enum class Nist14Refusal { None, NothingModelled, Range, Freezing, MissingData };

// Index of property p (1..12) in column c (1 total, 2 liquid, 3 vapour).
constexpr int Nist14PropertyIndex(int p, int c) { return kPropertyBase + 3 * (p - 1) + (c - 1); }

class Nist14Calculator {
public:
    // composition: 23 slots in mole percent; T in K, P in bar absolute.
    uint32_t Nist14Properties(const double* composition, double* output, double T, double P);
    uint32_t Status() const { return status_; }
    Nist14Refusal LastRefusal() const { return refusal_; }
    // The fluid whose data was missing in the last refused call, else 0.
    int MissingFluid() const { return missingFluid_; }
    // The slot-to-fluid map the selection uses (the data set's by default).
    void UseComponentMap(const std::array<int, kSlotCount>& map) { map_ = &map; }

    struct Mbwr {
        double p, dpdrho, gibbs;
    };
    struct Saturation {
        double p, rhoL, rhoV;
    };
    struct Reference {
        double zm1, u0, s0r, a0, c0, p0, dpdt, dpdrho, zT, zRho;
    };

    void Nist14LoadFluid(int fluid);
    int LoadedFluid() const { return fluid_; }
    double LoadedR() const { return cur_[kFieldR]; }
    double LoadedZc() const { return zc_; }
    Mbwr Nist14Mbwr(double T, double rho);
    Saturation Nist14Saturation(int mode, double T);
    Reference Nist14ReferenceState(double rho0, double T0);
    // Shape factors of a fluid at Ti from the saturation boundaries of it and
    // the reference fluid of the last call; false when they do not meet.
    bool SaturationBoundary(int fluid, double ti, double& f, double& h);

private:
    static constexpr int kMax = kFluidCount;

    struct Eval {
        double p, dpdrho, dpdt, ares, aresT, aresTT;
    };
    struct Ideal {
        double cp0, h0, s0;
    };
    struct Comp {
        int slot, fluid;
        bool ownEquation, ownTransport;
        double tc, pc, rhoc, zc, r, omega, m, tb, tt, rhoTl, hfus, sigma, epsK;
        std::array<double, 7> cp0;
        double hConst, sConst;
        std::array<double, 4> shape;
        double f, h, fT, hT, fRho, hRho;
    };
    struct Phase {
        std::array<double, kMax> x;
        double frac, zGuess;
        std::array<double, 12> prop;
    };

    Eval Evaluate(double T, double rho);
    void TemperatureTerms(double T);
    double SolveReferenceDensity(double T0, double P0, int phase);
    double Nist14MixtureDensity(double P, const std::array<double, kMax>& x, int phase);
    void UpdateShapeFactors(Comp& c, double T0, double rho0);
    bool MatchShapeFactors(Comp& c, double T0, double rho0, double ti, double ri);
    bool SaturationShapeFactors(Comp& c, double ti);
    void Mix(const std::array<double, kMax>& x);
    Ideal Nist14IdealGas(const std::array<double, kMax>& x) const;
    void Nist14PhaseSplit();
    void Nist14InitialK(double P, double T);
    void PengRobinsonTerms(double T, double P);
    double PengRobinsonZ(const std::array<double, kMax>& y, bool liquid, double* lnPhi, double* aMix,
                         double* bMix) const;
    double RachfordRice(int iteration);
    void PhaseProperties(Phase& ph, int phase, double T, double P);
    double Nist14ExcessViscosity(double rho, double T) const;
    double Nist14ExcessConductivity(double rho, double T) const;
    double DiluteViscosity(const Comp& c, double T) const;
    double Nist14DiluteGasMixture(const std::array<double, kMax>& x, double T) const;
    void Transport(Phase& ph, double T, double rho, double cp0Phase);
    void CorrespondingSaturation(double T, double P);
    void StartShapeFactors(Comp& c) const;

    // Current fluid.
    std::array<double, kRowLength> cur_{};
    int fluid_ = 0;
    double zc_ = 0, gamma_ = 0, vpA_ = 0, vpB_ = 0;
    double cacheT_ = -1;
    std::array<double, 16> a_{}, aT_{}, aTT_{};
    Saturation lastSat_{};

    // Selected components and pairs.
    int n_ = 0;
    int refFluid_ = 3;
    std::array<Comp, kMax> comp_{};
    std::array<std::array<double, kMax>, kMax> xi_{}, eta_{}, oneMinusK_{};
    std::array<double, kMax> z_{};

    // Mixture results of the last density solution.
    double fx_ = 1, hx_ = 1, FT_ = 0, HT_ = 0, FRho_ = 0, HRho_ = 0, T0_ = 0, rho0_ = 0;

    // Phase split.
    double T_ = 0, P_ = 0;
    std::array<double, kMax> K_{}, prA_{}, prB_{};
    double prT_ = -1, prP_ = -1;
    std::array<int, kMax> prFluids_{};
    double L_ = 0;
    int indicator_ = 0;
    Phase liquid_{}, vapour_{};

    uint32_t status_ = 0;
    Nist14Refusal refusal_ = Nist14Refusal::None;
    int missingFluid_ = 0;
    const std::array<int, kSlotCount>* map_ = &kComponentMap;
};

// sign(x) |x|^(1/3)
double Nist14SignedCubeRoot(double x);
// Omega(l, s) at reduced temperature T* for (1,1) and (2,2).
double Nist14CollisionIntegral(int l, int s, double tStar);
// Dense part (value at n less its dilute limit) of the Thorne-Enskog
// viscosity of `count` hard spheres at number density n (1/A^3): diameters
// in A, number fractions, molar masses. In units of
// 26.693 (mRef T)^(1/2) / sigmaRef^2 micropoise.
double Nist14EnskogTerms(int count, double n, const double* sigma, const double* x, const double* m,
                         double sigmaRef, double mRef);

} // namespace qx::nist14
