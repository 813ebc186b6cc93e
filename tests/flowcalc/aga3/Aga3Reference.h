// An orifice run's flow in double precision, written from the published
// equations (Reader-Harris/Gallagher Cd solved on the Reynolds number itself,
// expansion factors of both editions, densities from the real relative
// density), and the base and flowing states of a full analysis from the
// double-precision equations of state.
#pragma once

#include <algorithm>
#include <cmath>

#include "../GasReference.h"

namespace qx::aga3ref {

using qx::gasref::DetailReference;
using qx::gasref::GergReference;
using qx::gasref::kLbmFt3PerKgM3;
using qx::gasref::RefGasState;
using qx::gasref::RelDensityOf;

inline constexpr double kPi = 3.14159265358979323846;

// Flange-tapped discharge coefficient at pipe Reynolds number Re (D in inches).
inline double RefCd(double beta, double D, double Re)
{
    const double L1 = 1.0 / D, L2 = 1.0 / D;
    const double M2 = 2.0 * L2 / (1.0 - beta);
    const double b4 = std::pow(beta, 4);
    const double A = std::pow(19000.0 * beta / Re, 0.8);
    const double B = b4 / (1.0 - b4);
    const double M1 = std::max(2.8 - D, 0.0);
    const double ct = 0.5961 + 0.0291 * beta * beta - 0.2290 * std::pow(beta, 8) + 0.003 * (1.0 - beta) * M1;
    const double up = (0.0433 + 0.0712 * std::exp(-8.5 * L1) - 0.1145 * std::exp(-6.0 * L1)) * (1.0 - 0.23 * A) * B;
    const double dn = -0.0116 * (M2 - 0.52 * std::pow(M2, 1.3)) * std::pow(beta, 1.1) * (1.0 - 0.14 * A);
    // below Re 4000 the iteration form continues the (1e6/Re)^0.35 term as A' - B'/X, X = 4000/Re
    const double X = 4000.0 / Re;
    const double C = X < 1.142139337 ? std::pow(1e6 / Re, 0.35)
                                     : std::pow(250.0, 0.35) * (4.343524261523267 - 3.764387693320165 / X);
    return ct + up + dn + 0.000511 * std::pow(1e6 * beta / Re, 0.7) + (0.0210 + 0.0049 * A) * b4 * C;
}

struct RefCase {
    double dRef, Dref;       // in at 68 degF
    double P, dP, TfF;       // psia (upstream), inH2O, degF
    double G, k, visc;       // real relative density, isentropic exponent, cP
    int method;              // 2 or 9
};

struct RefResult {
    double d, D, beta, Ev, Y, FIp, Cd, qm, Qb, Re;
};

// Zb, Zf and Zair as the run has them; base 60 degF, 14.73 psia.
inline RefResult Reference(const RefCase& c, double Zb, double Zf, double Zair)
{
    const double R = 10.7316, Mair = 28.9625;
    RefResult r{};
    r.d = c.dRef * (1.0 + 9.25e-6 * (c.TfF - 68.0));
    r.D = c.Dref * (1.0 + 6.2e-6 * (c.TfF - 68.0));
    r.beta = r.d / r.D;
    const double b4 = std::pow(r.beta, 4);
    r.Ev = 1.0 / std::sqrt(1.0 - b4);
    const double x1 = c.dP / (27.707 * c.P);
    if (c.method == 9)
        r.Y = 1.0 - (0.3625 + 0.1027 * b4 + 1.132 * b4 * b4) * (1.0 - std::pow(1.0 - x1, 1.0 / c.k));
    else
        r.Y = 1.0 - (0.41 + 0.35 * b4) * x1 / c.k;
    const double Tabs = c.TfF + 459.67;
    const double rhoF = c.P * Mair * c.G * Zb / (Zair * Zf * R * Tabs);   // lbm/ft3
    r.FIp = std::sqrt(2.0 * rhoF * c.dP);
    const double Nc = 323.279;
    auto qmOf = [&](double Cd) { return Nc * kPi / 4.0 * Cd * r.Ev * r.Y * r.d * r.d * r.FIp; };   // lbm/h
    auto reOf = [&](double qm) {
        const double qmSi = qm * 0.45359237 / 3600.0, mu = c.visc * 1e-3, Dm = r.D * 0.0254;
        return 4.0 * qmSi / (kPi * mu * Dm);
    };
    double Cd = 0.6;
    for (int i = 0; i < 200; ++i)
        Cd = RefCd(r.beta, r.D, reOf(qmOf(Cd)));
    r.Cd = Cd;
    r.qm = qmOf(Cd);
    r.Re = reOf(r.qm);
    const double rhoB = 14.73 * Mair * c.G / (Zair * R * (60.0 + 459.67));
    r.Qb = r.qm / rhoB;
    return r;
}

} // namespace qx::aga3ref
