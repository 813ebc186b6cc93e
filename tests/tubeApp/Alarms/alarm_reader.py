"""Reads a meter run's alarm log as a host would: AlarmLog.cfg and
AlarmLog.alm from their published layouts, and checks the self-test records.

usage: alarm_reader.py DIR   (exit 0 and "OK" when everything matches)
"""
import os
import struct
import sys
import zlib


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def check_byte(record):
    body = bytes([0]) + record[1:]
    rev = body[::-1]
    crc = crc16_arc(rev)
    return (-((crc & 0xFF) + (crc >> 8) + sum(rev))) % 256


SAMPLE_DATE = 1577836800
I = lambda n, fmt: struct.pack(fmt, n).ljust(8, b"\0")
EXPECTED = [
    ("Alarm 1 String", 8, 0, 0, b"1234567".ljust(8, b"\0"), b"1234567".ljust(8, b"\0")),
    ("Alarm 2 String", 8, 1, 1, b"DEAD".ljust(8, b"\0"), b"BEEF".ljust(8, b"\0")),
    ("Alarm 3 uint8", 2, 0, 2, I(13, "<B"), I(113, "<B")),
    ("Alarm 4 int8", 1, 1, 3, I(14, "<b"), I(114, "<b")),
    ("Alarm 5 uint16", 4, 0, 4, I(15, "<H"), I(115, "<H")),
    ("Alarm 6 int16", 3, 1, 5, I(16, "<h"), I(116, "<h")),
    ("Alarm 7 uint32", 6, 0, 6, I(17, "<I"), I(117, "<I")),
    ("Alarm 8 int32", 5, 1, 7, I(18, "<i"), I(118, "<i")),
    ("Alarm 9 uint64", 18, 0, 8, I(19, "<Q"), I(119, "<Q")),
    ("Alarm 10 int64", 17, 1, 9, I(20, "<q"), I(120, "<q")),
    ("Alarm 11 float32", 7, 0, 10, I(21.3, "<f"), I(213.4, "<f")),
    ("Alarm 12 float64", 19, 1, 11, I(22.4, "<d"), I(122.4, "<d")),
    ("Alarm 13 Register32", 10, 1, 11, struct.pack("<BBH", 1, 2, 3).ljust(8, b"\0"),
     struct.pack("<BBH", 4, 5, 6).ljust(8, b"\0")),
    ("Alarm 14 bool8", 0, 1, 11, I(1, "<B"), I(0, "<B")),
    ("Alarm 15 aiStruct", 16, 1, 11, struct.pack("<fH", 22.4, 1).ljust(8, b"\0"),
     struct.pack("<fH", 122.4, 2).ljust(8, b"\0")),
    ("Alarm 16 Date32", 252, 1, 11, I(SAMPLE_DATE, "<I"), I(SAMPLE_DATE + 100, "<I")),
    ("Alarm 17 Date64", 253, 1, 11, I(SAMPLE_DATE, "<Q"), I(SAMPLE_DATE + 100, "<Q")),
    ("Alarm 18 Invalid", -1, 1, 11, bytes(8), bytes(8)),
    ("Alarm 19 bit16", 20, 0, 2, I(23, "<H"), I(123, "<H")),
    ("Alarm 20 bit32", 21, 0, 2, I(24, "<I"), I(124, "<I")),
    ("Alarm 21 bit64", 22, 0, 2, I(25, "<Q"), I(125, "<Q")),
]


def fail(what):
    print("FAIL: " + what)
    sys.exit(1)


def main(folder):
    if crc16_arc(b"123456789") != 0xBB3D:
        fail("crc16")
    cfg = open(os.path.join(folder, "AlarmLog.cfg"), "rb").read()
    if len(cfg) != 9:
        fail("cfg size %d" % len(cfg))
    app_type, version, length, capacity = struct.unpack("<BHIH", cfg)
    if version != 0 or length != 95:
        fail("cfg words")
    alm = open(os.path.join(folder, "AlarmLog.alm"), "rb").read()
    if len(alm) < 66:
        fail("alm size")
    head = alm[:66]
    crc, hsize, w6000, written, w6001, hcap, newest, count, rsize = struct.unpack("<IIIQIIIII", head[:40])
    if crc != zlib.crc32(head[4:]) & 0xFFFFFFFF:
        fail("header crc")
    if (hsize, w6000, w6001, rsize, hcap) != (66, 6000, 6001, 98, capacity) or head[65] != app_type:
        fail("header words")
    if (written >> 32) != 0:
        fail("header time")
    if newest != len(EXPECTED) - 1 or count != len(EXPECTED):
        fail("counters %d %d" % (newest, count))
    for seq, (text, vtype, state, number, old, new) in enumerate(EXPECTED):
        rec = alm[66 + 98 * seq: 66 + 98 * (seq + 1)]
        if len(rec) != 98:
            fail("record %d short" % seq)
        if check_byte(rec) != rec[0]:
            fail("check byte %d" % seq)
        st, sq, vt, num, when = struct.unpack("<BHhHQ", rec[1:16])
        name = rec[32:97].split(b"\0")[0].decode()
        if (st, sq, vt, num, name) != (state, seq, vtype, number, text) or when == 0 or rec[97] != 0:
            fail("fields of %s" % text)
        if rec[16:24] != old or rec[24:32] != new:
            fail("values of %s" % text)
    print("OK")


if __name__ == "__main__":
    main(sys.argv[1])
