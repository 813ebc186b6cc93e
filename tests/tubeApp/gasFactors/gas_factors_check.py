#!/usr/bin/python3
"""The gas factor equations for a one-column methane table, in plain
double precision over the f32 inputs, and the .gft/.cft images of that
table made with struct (the fuzz corpus takes them as seeds).

Usage: gas_factors_check.py            print the expected registers
       gas_factors_check.py --seeds DIR write the seed inputs into DIR
"""
import math
import struct
import sys


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def table(codes_rows, pressure=14.73, temperature=60.0):
    b = bytearray(832)
    b[0] = 41
    struct.pack_into('<H', b, 1, 3)
    b[3:32] = bytes([255] * 29)
    for i, (code, a, rb, c, d, e) in enumerate(codes_rows):
        b[3 + i] = code
        for off, v in zip((32, 148, 264, 380, 496), (a, rb, c, d, e)):
            struct.pack_into('<f', b, off + 4 * i, v)
    struct.pack_into('<ff', b, 612, pressure, temperature)
    b[620:627] = b'Btu/SCF'
    b[685:692] = b'Btu/lbm'
    b[750:759] = b'USgal/MCF'
    b[815], b[816] = 1, 4
    struct.pack_into('<ff', b, 817, 28.9625, 0.999566)
    b[826:832] = bytes([4, 1, 1, 1, 1, 1])
    return bytes(b)


def configuration(table_name, method=0, basis=0, water_basis=0):
    b = bytearray(2366)
    b[0] = 41
    struct.pack_into('<H', b, 1, 3)
    b[4], b[5], b[6] = basis, method, water_basis
    b[8:15] = b'Methane'
    b[1893:1893 + len(table_name)] = table_name.encode()
    return bytes(b)


def methane_results(a=0.5539, c=0.0116, d=1010.0, pb=14.73, pt=14.73, zair=0.99959):
    a, c, d, pb, pt, zair = map(f32, (a, c, d, pb, pt, zair))
    r = pb / pt
    z = 1.0 - pb * c * c
    real_hv = r * d / z
    rd = a * zair / z
    wobbe = real_hv / math.sqrt(rd)
    ratio = 4.0 / 1.0  # H / C of methane
    mon = -406.14 + 508.04 * ratio - 173.55 * ratio ** 2 + 20.17 * ratio ** 3
    return {'78.13 Z': z, '78.15 real HV': real_hv, '78.18 ideal HV': d, '78.11 real RD': rd,
            '78.16 Wobbe': wobbe, '78.10 methane number': 1.624 * mon - 119.1}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--seeds':
        t = table([(5, 0.5539, 0.0, 0.0116, 1010.0, 0.0)])
        seeds = {'gft-methane': b'\x00' + t, 'gft-826': b'\x00' + t[:826],
                 'gft-water': b'\x00' + table([(5, 0.5539, 0.0, 0.0116, 1010.0, 0.0),
                                               (3, 0.622, 0.0, 0.0623, 0.0, 0.0)]),
                 'cft-methane': b'\x01' + configuration('t'),
                 'cft-2365': b'\x01' + configuration('t', 5, 3)[:2365],
                 'cft-method4': b'\x01' + configuration('t', 4, 2, 1)}
        for name, data in seeds.items():
            with open(f'{sys.argv[2]}/{name}', 'wb') as f:
                f.write(data)
        return
    for k, v in methane_results().items():
        print(f'{k}: {v:.8g}')


if __name__ == '__main__':
    main()
