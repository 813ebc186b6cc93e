#!/usr/bin/env python3
# Writes axaverage-flow.dat: the statistics file of an AGA-7 run (app type 5)
# after one flowing calc period with V[i] = i + 0.5, W[j] = 100 + j and a
# flow increment of 2.5, laid out field by field with struct.
import os
import struct

V = [i + 0.5 for i in range(36)]
W = [100.0 + j for j in range(44)]
SOURCES = [('V', 23), ('V', 24), ('V', 1), ('V', 0), ('V', 5), ('V', 6), ('V', 7), ('V', 9), ('V', 8),
           ('V', 11), ('V', 10), ('W', 0), ('V', 12), ('V', 13), ('V', 14), ('V', 15), ('V', 16),
           ('V', 22), ('V', 31), ('W', 8), ('V', 17), ('V', 3), ('V', 2), ('V', 4), ('V', 19),
           ('V', 18), ('V', 20), ('V', 21)]
values = [(V if a == 'V' else W)[i] for a, i in SOURCES]
weight = 2.5


def array(entry):
    out = b''
    for k in range(32):
        out += struct.pack('<3d', *entry(values[k])) if k < 28 else struct.pack('<3d', 0.0, 0.0, 0.0)
    return out


block = struct.pack('<II', 1, 1)
block += array(lambda v: (v, v * weight, weight))   # log period, flow-weighted
block += array(lambda v: (v, v * weight, weight))   # day, flow-weighted
block += array(lambda v: (v, v, 1.0))               # log period, time-weighted
block += array(lambda v: (v, v, 1.0))               # day, time-weighted
assert len(block) == 3080
image = struct.pack('<BBB', 5, 5, 0) + struct.pack('<IIII', 3096, 4735, 1, 1) + block
assert len(image) == 3099
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'axaverage-flow.dat'), 'wb') as f:
    f.write(image)
