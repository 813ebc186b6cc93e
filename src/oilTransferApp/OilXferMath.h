// Gravity and volume corrections of generalized crude oils (API MPMS
// Chapter 11.1, 1980, Tables 5A and 6A): temperatures in deg F, densities
// in kg/m3, computed in double precision with single-precision results.
#pragma once

// Volume correction factor at T of an oil of API gravity api60 at 60 deg F.
float CalcCtl(double tempF, double api60);
// API gravity at 60 deg F of an oil observed at api at tempF; -1.0 when
// the iteration does not settle within 1000 passes.
float CorrectApiTo60(double tempF, double api);
// Relative density at 60 deg F of an oil observed at rd at tempF; -1.0
// when the iteration does not settle.
float CorrectRdTo60(double rd, double tempF);
// API gravity sample of a density reading in g/cm3 at tempF (the reading
// over water at 60 deg F, 0.999012 g/cm3, corrected to 60 deg F); -1.0
// when the correction fails.
float ApiFromDensity(double gramsPerCm3, double tempF);
