"""Reads a meter run's five alarm files as a host tool would, from their
published layouts: Alarms.cfg, Alarms.dat and AlarmBlk.cfg here, then
AlarmLog.cfg and AlarmLog.alm with their self-test records (alarm_reader).

The run is the one the test sets up: an orifice run in slot 4 with 67 user
alarms, 2 user groups, scanning on, and user alarm 1 active.

usage: alarms_reader.py DIR   (exit 0 and "OK" when everything matches)
"""
import os
import struct
import sys

import alarm_reader

APP = 4
HEAD = struct.Struct("<BHI")


def fail(what):
    print("FAIL: " + what)
    sys.exit(1)


def read(folder, name):
    return open(os.path.join(folder, name), "rb").read()


def name_of(record):
    return record[0:65].split(b"\0")[0].decode()


def check_config(folder):
    cfg = read(folder, "Alarms.cfg")
    if len(cfg) != 95:
        fail("Alarms.cfg size %d" % len(cfg))
    if HEAD.unpack(cfg[:7]) != (APP, 1, 95):
        fail("Alarms.cfg header")
    body = cfg[7:]
    name = body[0:32].split(b"\0")[0].decode()
    log_mode, scanning = body[65], body[66]
    period, sa, sg, ua, ug = struct.unpack("<IIIII", body[68:88])
    if name != "Alarm System" or scanning != 1 or log_mode != 0 or period != 600:
        fail("Alarms.cfg settings")
    if (sa, sg, ua, ug) != (253, 8, 67, 2):
        fail("Alarms.cfg counts %r" % ((sa, sg, ua, ug),))
    return sa, sg, ua, ug


def check_state(folder, system_alarms):
    dat = read(folder, "Alarms.dat")
    if len(dat) != 3847 or HEAD.unpack(dat[:7]) != (APP, 1, 3847):
        fail("Alarms.dat header")
    for n in range(320):
        when, _, active, reported, _ = struct.unpack("<IIBBH", dat[7 + 12 * n: 19 + 12 * n])
        want = 1 if n == system_alarms else 0
        if (active, reported) != (want, want):
            fail("state of %d" % n)


def check_blocks(folder, counts):
    blk = read(folder, "AlarmBlk.cfg")
    if HEAD.unpack(blk[:7]) != (APP, 1, len(blk)) or len(blk) != 51 + 128 * sum(counts):
        fail("AlarmBlk.cfg header")
    at = 7
    blocks = []
    for n in counts:
        kind, version, length = HEAD.unpack(blk[at:at + 7])
        size, = struct.unpack("<I", blk[at + 7:at + 11])
        if (kind, version, length, size) != (APP, 1, 11 + 128 * n, 128):
            fail("block head at %d" % at)
        blocks.append([blk[at + 11 + 128 * i: at + 11 + 128 * (i + 1)] for i in range(n)])
        at += length
    alarms, groups, users, user_groups = blocks
    if name_of(alarms[0]) != "Differential Pressure LoLo":
        fail("alarm 0")
    if name_of(alarms[115]) != "Invalid Z(Compressibility) Method Detected":
        fail("alarm 115")
    a47 = alarms[47]
    compare, kind, priority, flags, latch = a47[65:70]
    set_delay, = struct.unpack("<f", a47[72:76])
    inp = struct.unpack("<BBH", a47[107:111])
    limit = struct.unpack("<BBH", a47[119:123])
    fixed = a47[92]
    if (name_of(a47), compare, flags, latch, set_delay, inp, limit, fixed) != (
            "SP/Pf Exceeded URL", 1, 133, 1, 3.0, (APP, 3, 0), (APP, 3, 135), 0):
        fail("alarm 47")
    group_id, = struct.unpack("<H", alarms[115][124:126])
    if group_id != 8 or struct.unpack("<BBH", alarms[115][107:111]) != (APP, 150, 115):
        fail("alarm 115 fields")
    # Groups 5 to 7 belong to liquid runs: empty in an orifice run.
    for i, g in enumerate(groups):
        gid, = struct.unpack("<H", g[124:126])
        if gid != (0 if 4 <= i <= 6 else i + 1) or (gid == 0) != (name_of(g) == ""):
            fail("group %d id" % i)
    if name_of(groups[0]) != "SP/Pf Static Pressure Flowing" or name_of(groups[7]) != "Extended Bits":
        fail("group names")
    for k, u in enumerate(users):
        if k > 0 and (name_of(u) != "User Alarm %02d" % (k + 1) or u[92] != 1):
            fail("user alarm %d" % (k + 1))
    if users[0][65] != 1 or users[0][68] & 0x05 != 0x01:
        fail("user alarm 1 settings")
    for k, g in enumerate(user_groups):
        gid, = struct.unpack("<H", g[124:126])
        if name_of(g) != "User Group %02d" % (k + 1) or gid != 501 + k:
            fail("user group %d" % (k + 1))


def main(folder):
    counts = check_config(folder)
    check_state(folder, counts[0])
    check_blocks(folder, counts)
    alarm_reader.main(folder)


main(sys.argv[1])
