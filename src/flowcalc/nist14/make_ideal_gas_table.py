#!/usr/bin/python3
# Writes Nist14IdealGasData.cpp: the ideal-gas fields (44-50) and the
# enthalpy and entropy constants (51, 52) of the fluid rows that have no
# published values, derived from GERG-2008's ideal-gas heat capacity of the
# same component (the tables in tests/flowcalc/gasProps/data/gerg2008).
#
# For each fluid, the row's form cp0/R = a0 + sum_k a_k u_k^2 e^u_k /
# (e^u_k - 1)^2, u_k = theta_k / T (R = 8.31434 J/(mol K)) is fitted by least
# squares in relative cp0 to GERG-2008's cp0 from 55 K to 1000 K (the
# library's temperature range) in 1 K steps: the four linear coefficients by
# linear least squares for given thetas, the three thetas by a nonlinear
# search from several starts. H and S put the row's ideal-gas enthalpy and
# entropy at zero at 298.15 K and 101.325 kPa, GERG-2008's own reference
# state of its ideal-gas constants.
#
# Debian's python3 with python3-numpy and python3-scipy. Run it from this
# directory and keep its output in the tree:
#   /usr/bin/python3 make_ideal_gas_table.py > Nist14IdealGasData.cpp
# With --report it prints the fit errors as a Markdown table instead (the
# table in docs/nist14.md).
import math
import os
import sys

import numpy as np
from scipy.optimize import least_squares

HERE = os.path.dirname(os.path.abspath(__file__))
GERG_DIR = os.path.join(HERE, "..", "..", "..", "tests", "flowcalc", "gasProps", "data", "gerg2008")

R_ROW = 8.31434          # J/(mol K), the library's energy constant
T_REF = 298.15           # K
P_REF_BAR = 1.01325
R_ROW_BAR = 0.0831434    # L bar/(mol K) in the library's entropy term
T_FIT = np.arange(55.0, 1000.0 + 0.5, 1.0)
T_MEASURE = (250.0, 400.0)

# Fluid number, name, GERG-2008 component (None: not a GERG-2008 component).
FLUIDS = [
    (1, "methane", "CH4"), (2, "ethane", "C2H6"), (3, "propane", "C3H8"),
    (4, "isobutane", "i-C4H10"), (5, "n-butane", "n-C4H10"), (6, "carbon dioxide", "CO2"),
    (7, "argon", "Ar"), (8, "ethylene", None), (9, "nitrogen", "N2"), (10, "oxygen", "O2"),
    (11, "carbon monoxide", "CO"), (12, "hydrogen sulfide", "H2S"), (13, "n-pentane", "n-C5H12"),
    (14, "isopentane", "i-C5H12"), (15, "n-hexane", "n-C6H14"), (16, "2-methylpentane", None),
    (17, "n-heptane", "n-C7H16"),
]
# Rows whose ideal-gas fields are published (the fluid data's own rows).
PUBLISHED = {
    1: [4.0, 3.005727195, 1870.0, 1.825286199, 2180.0, 4.079541501, 4170.0],
    3: [4.038318156, 3.22372399, 411.158101, 11.73469695, 1479.82786, 9.411770539, 3366.756189],
}


def read_tsv(name):
    with open(os.path.join(GERG_DIR, name)) as f:
        lines = [l.rstrip("\r\n") for l in f if l.strip()]
    header = lines[0].split("\t")
    return [dict(zip(header, l.split("\t"))) for l in lines[1:]]


CONSTANTS = {r["name"]: float(r["value"]) for r in read_tsv("constants.tsv")}
IDEAL = {r["component"]: r for r in read_tsv("ideal_gas.tsv")}


def gerg_cp0(component, t):
    """GERG-2008's ideal-gas cp0 in J/(mol K) (the alpha_0 form of the tables)."""
    r = IDEAL[component]
    rs, rg = CONSTANTS["R_star"], CONSTANTS["R"]
    cv = float(r["n0_3"]) - 1.0
    for k in (4, 5, 6, 7):
        n, th = float(r["n0_%d" % k]), float(r["theta_%d_K" % k])
        if th == 0.0:
            continue
        x = th / t
        cv = cv + (n * x * x / np.sinh(x) ** 2 if k % 2 == 0 else n * x * x / np.cosh(x) ** 2)
    return rs * cv + rg


def einstein(theta, t):
    u = theta / t
    e = np.exp(-u)
    return u * u * e / np.expm1(-u) ** 2


def row_cp0(c, t):
    return R_ROW * (c[0] + sum(c[1 + 2 * k] * einstein(c[2 + 2 * k], t) for k in range(3)))


def linear_fit(thetas, y):
    # relative residuals: rows scaled by 1/y
    a = np.column_stack([np.ones_like(T_FIT)] + [einstein(th, T_FIT) for th in thetas]) / y[:, None]
    coef, *_ = np.linalg.lstsq(a, np.ones_like(y), rcond=None)
    return coef


def fit(component):
    y = gerg_cp0(component, T_FIT) / R_ROW
    r = IDEAL[component]
    terms = [float(r["n0_%d" % k]) for k in (4, 5, 6, 7)]
    if all(v == 0.0 for v in terms):
        # a monatomic gas: cp0 is a constant
        a0 = float(np.mean(y))
        return [a0, 0.0, 1000.0, 0.0, 2000.0, 0.0, 3000.0]
    gerg_thetas = [float(r["theta_%d_K" % k]) for k in (4, 5, 6, 7) if float(r["theta_%d_K" % k]) > 0]
    starts = set()
    for g in gerg_thetas:
        for m in (1.0, 2.0):
            starts.add(g * m)
    starts = sorted(starts) + [150.0, 400.0, 800.0, 1500.0, 3000.0]
    best = None
    tried = set()
    for i in range(len(starts)):
        for j in range(i + 1, len(starts)):
            for k in range(j + 1, len(starts)):
                s = (starts[i], starts[j], starts[k])
                if s in tried:
                    continue
                tried.add(s)

                def residual(logth):
                    th = np.exp(logth)
                    c = linear_fit(th, y)
                    model = c[0] + sum(c[1 + n] * einstein(th[n], T_FIT) for n in range(3))
                    return model / y - 1.0

                sol = least_squares(residual, np.log(s), bounds=(np.log(10.0), np.log(1e5)), xtol=1e-14,
                                    ftol=1e-14, gtol=1e-14, max_nfev=2000)
                cost = float(np.max(np.abs(residual(sol.x))))
                th = np.exp(sol.x)
                if not np.all(np.isfinite(th)) or np.any(th < 10.0) or np.any(th > 1e5):
                    continue
                if best is None or sol.cost < best[0] - 1e-18:
                    best = (sol.cost, cost, th)
    th = sorted(best[2])
    c = linear_fit(th, y)
    return [float(c[0]), float(c[1]), float(th[0]), float(c[2]), float(th[1]), float(c[3]), float(th[2])]


def constants_hs(c):
    """H (cal/mol) and S (-) that make h0 and s0 zero at 298.15 K and 1 atm."""
    t = T_REF
    h = c[0]
    s = c[0] * math.log(t)
    for k in range(3):
        a, u = c[1 + 2 * k], c[2 + 2 * k] / t
        if a == 0.0:
            continue
        em = math.expm1(u)
        h += a * u / em
        s += a * (u / em + u - math.log(em))
    hconst = -R_ROW * t * h / 4.184
    # the library's entropy carries -R ln(1.01325 R T rho) of the density;
    # an ideal gas at 1 atm has R T rho = 1.01325 bar
    sconst = math.log(P_REF_BAR * P_REF_BAR) - s
    return hconst, sconst


def errors(component, c):
    def worst(lo, hi):
        t = T_FIT[(T_FIT >= lo) & (T_FIT <= hi)]
        return float(np.max(np.abs(row_cp0(c, t) / gerg_cp0(component, t) - 1.0)))
    return worst(T_FIT[0], T_FIT[-1]), worst(*T_MEASURE)


def main():
    report = "--report" in sys.argv[1:]
    rows = []
    for number, name, component in FLUIDS:
        if component is None:
            rows.append((number, name, None, None, None, None))
            continue
        if number in PUBLISHED:
            c = PUBLISHED[number]
            rows.append((number, name, c, None, None, errors(component, c)))
            continue
        c = fit(component)
        h, s = constants_hs(c)
        rows.append((number, name, c, h, s, errors(component, c)))
    if report:
        print("| No. | fluid | fields 44-52 | largest cp0 deviation from GERG-2008, 55-1000 K | 250-400 K |")
        print("|---|---|---|---|---|")
        for number, name, c, h, s, e in rows:
            if c is None:
                print("| %d | %s | missing (not a GERG-2008 component) | - | - |" % (number, name))
            else:
                kind = "published" if h is None else "derived"
                print("| %d | %s | %s | %.3f %% | %.3f %% |" % (number, name, kind, 100 * e[0], 100 * e[1]))
        return
    print("// Generated by make_ideal_gas_table.py from GERG-2008's ideal-gas heat")
    print("// capacities (tests/flowcalc/gasProps/data/gerg2008); do not edit.")
    print("// Fields 44-50 (cp0/R: a0, a1, theta1, a2, theta2, a3, theta3) and 51-52")
    print("// (H cal/mol, S) of the rows without published values; the largest")
    print("// relative cp0 deviation from GERG-2008 over 55-1000 K and 250-400 K.")
    print('#include "flowcalc/nist14/Nist14Data.h"')
    print()
    print("namespace qx::nist14 {")
    print()
    print("const DerivedIdealGas kDerivedIdealGas[] = {")
    for number, name, c, h, s, e in rows:
        if c is None or h is None:
            continue
        print("    // %s: %.2e, %.2e" % (name, e[0], e[1]))
        print("    {%d, {%s}, %s, %s, %.3e, %.3e}," % (number, ", ".join("%.10g" % v for v in c), "%.10g" % h,
                                                   "%.10g" % s, e[0], e[1]))
    print("};")
    print("const int kDerivedIdealGasCount = static_cast<int>(sizeof kDerivedIdealGas / sizeof kDerivedIdealGas[0]);")
    print()
    print("} // namespace qx::nist14")


if __name__ == "__main__":
    main()
