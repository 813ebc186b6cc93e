from fluids.flow_meter import C_Reader_Harris_Gallagher as rhg, orifice_expansibility as eps
from math import pi, sqrt
taps={1:'flange',2:'corner',3:'D'}
print("// beta, Re, tap, D mm, C")  # rows of kCdRows; then kEpsRows, kPeriodRows
for D in (50.0, 71.12, 102.26, 254.0):
  for beta in (0.2, 0.45, 0.6, 0.75):
    for Re in (2e4, 1e5, 1e7):
      for t in (1,2,3):
        mu=1e-5
        m=Re*pi*(D/1000)*mu/4
        C=rhg(D/1000, beta*D/1000, 10.0, mu, m, taps[t])
        print("    {%.2f, %.0f, %d, %.2f, %.10f}," % (beta, Re, t, D, C))
print("// beta, P1, dP, kappa, eps")
for beta in (0.2,0.5,0.75):
  for P1,dP in ((1000.0,10.0),(500.0,100.0),(101.325,20.0)):
    for k in (1.3,1.4):
      print("    {%.2f, %.3f, %.3f, %.1f, %.10f}," % (beta,P1,dP,k,eps(1.0,beta,P1,P1-dP,k)))
# a whole period: flange taps, D 102.26 mm, d 50 mm, rho 40 kg/m3, mu 0.011 cP, dP 250 mbar, P1 5000 kPa, k 1.3
for (D,d,rho,mu,dP,P1,k,t) in ((102.26,50.0,40.0,0.011,250.0,5000.0,1.3,1),(202.74,120.0,8.0,0.0108,600.0,800.0,1.32,2),(52.5,20.0,60.0,0.012,100.0,7000.0,1.27,3)):
  beta=d/D; b4=beta**4
  e=eps(D/1000,d/1000,P1*1000,(P1-dP/10)*1000,k)
  m=0.01
  for i in range(200):
    C=rhg(D/1000,d/1000,rho,mu/1000,m,taps[t])
    m=C*e*pi/4*(d/1000)**2*sqrt(2*rho*dP*100)/sqrt(1-b4)
  print("    {%.2f, %.2f, %.1f, %.4f, %.1f, %.1f, %.2f, %d, %.10f, %.10f, %.8f}," % (D,d,rho,mu,dP,P1,k,t,C,e,m*3600))
