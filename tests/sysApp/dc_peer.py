#!/usr/bin/python3
"""A payload generator for tests: talks to the device's data collector over
ZeroMQ with the message layouts written out here with struct (not the
device's headers), and prints one line per thing it sees.

    dc_peer.py OFFSET STEP...

Steps (run in order):
  birth | forced | data        request 1009 / 1018 / 1010 asking for data;
                               every part of the answer is printed and the
                               next one asked for while "more" is 1
  nodata                       request 1010 asking for no data
  quota                        request 1010, no data, quota byte set
  part:P:N                     request 1009 with default part P of N; prints
                               the reply, or "none" when none comes in time
  vanish                       request 1009, take the first part, then leave
  cfg:CODE                     configuration message CODE on the config port
  scenario:PATH                loads a JSON scenario for the steps below:
                               "defaults" [{type, entries [[regtype, array,
                               index, number, trigger, member, class]...]}],
                               "refs" [{type, groups [{count [regtype,
                               array, index], templates [[...]...]}]}],
                               "sys" [[array, index, number, regtype]...],
                               "cfg" {NAME: {flags, types [[type, on]...],
                               slots {slot: on}, maskSlot, mask {number: on},
                               writes [[app, array, index, regtype, hex]]}}
  setup                        the default configuration in parts (1009),
                               reference block k in part k; the last part's
                               answer is printed (a lone part gets none)
  cfgjson:NAME                 the scenario's configuration message NAME
  efm:N                        binds the record port, prints N record
                               messages and acknowledges each

Reply lines are followed by one "buf" line per app buffer and a "sys" line
for the System-app list: "array.index#number=value" per entry.
"""
import json
import struct
import sys

import zmq

HEADER = struct.Struct("<BBxxI")
REQUEST_SIZE = 809860
REPLY_SIZE = 449332
CONFIG_SIZE = 222832
DEFAULT_PART = 16
DEFAULT_COUNTS = DEFAULT_PART + 2500 * 88  # entries, app type, parts, part
QUOTA = 809856
WAIT_MS = 120000
QUIET_MS = 1500


REF_PRESENT = 220032
REF = 220036
SYS_SELECT = 808652
EFM_SIZE = 277280
WIDTHS = {1: 1, 2: 1, 3: 2, 4: 2, 5: 4, 6: 4, 7: 4, 10: 4, 17: 8, 18: 8, 19: 8}
scenario = {}


def put_reg(body, at, reg):
    regtype, array, index, number, trigger, member, cls = (list(reg) + [0] * 7)[:7]
    struct.pack_into("<BBBBIII", body, at, 0, regtype, trigger, member, cls, 0, number)
    struct.pack_into("<BBH", body, at + 16, 0, array, index)


def request(code, data, part=0, parts=0, quota=0, default=None, ref=None):
    body = bytearray(REQUEST_SIZE)
    struct.pack_into("<IBB", body, 0, code, data, 0)
    struct.pack_into("<H", body, 12, 0)
    body[14] = 1 if part else 0
    app_type = 4
    entries = []
    if default is not None:
        app_type = default["type"]
        entries = default["entries"]
    for i, reg in enumerate(entries):
        put_reg(body, DEFAULT_PART + i * 88, reg)
    struct.pack_into("<IIII", body, DEFAULT_COUNTS, len(entries), app_type, parts, part)
    if ref is not None:
        struct.pack_into("<III", body, REF_PRESENT, 1, len(ref["groups"]), ref["type"])
        for g, group in enumerate(ref["groups"]):
            at = REF + 8 + g * 147152
            struct.pack_into("<IIII", body, at, *group["count"], len(group["templates"]))
            for t, reg in enumerate(group["templates"]):
                put_reg(body, at + 16 + t * 88, reg)
    sysregs = scenario.get("sys", [])
    struct.pack_into("<I", body, SYS_SELECT, len(sysregs))
    for i, (array, index, number, regtype) in enumerate(sysregs):
        struct.pack_into("<BBHIB", body, SYS_SELECT + 4 + i * 12, 0, array, index, number, regtype)
    body[QUOTA] = quota
    return HEADER.pack(1, 23, REQUEST_SIZE) + bytes(body)


def value(regtype, b):
    if regtype == 8:
        return "'" + text(b).replace(" ", "_") + "'"
    return b[:WIDTHS.get(regtype, 0)].hex()


def show_regs(p, at, count):
    regs = []
    for i in range(min(count, 2500)):
        e = at + i * 88
        regtype = p[e + 1]
        number, = struct.unpack_from("<I", p, e + 12)
        array = p[e + 17]
        index, = struct.unpack_from("<H", p, e + 18)
        regs.append("%d.%d#%d=%s" % (array, index, number, value(regtype, p[e + 20:e + 85])))
    return ",".join(regs) if regs else "-"


def text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def show_reply(msg):
    version, domain, length = HEADER.unpack_from(msg, 0)
    p = msg[8:]
    if len(p) < REPLY_SIZE:
        print("short %d" % len(msg))
        return 0
    code, when, kind = struct.unpack_from("<III", p, 0)
    uuid = text(p[12:49])
    contents, = struct.unpack_from("<H", p, 50)
    more = p[52]
    count, = struct.unpack_from("<I", p, 56)
    changes = []
    for i in range(min(count, 2)):
        e = 60 + i * 216
        obj = text(p[e:e + 37])
        defu = text(p[e + 37:e + 74])
        name = text(p[e + 74:e + 139])
        slot = p[e + 205]
        app_type, change = struct.unpack_from("<II", p, e + 208)
        changes.append("%d:%d:%d:%s:%s:%s" % (slot, change, app_type, name.replace(" ", "_"), obj, defu))
    buffers, = struct.unpack_from("<I", p, 492)
    print("reply v=%d d=%d len=%d code=%d kind=%d uuid=%s contents=%d more=%d time=%d buffers=%d changes=%s"
          % (version, domain, length, code, kind, uuid, contents, more, 1 if when else 0, buffers,
             ",".join(changes) if changes else "-"))
    for b in range(min(buffers, 2)):
        at = 496 + b * 220012
        count, app_type = struct.unpack_from("<II", p, at)
        print("buf slot=%d type=%d complete=%d n=%d regs=%s"
              % (p[at + 220009], app_type, p[at + 220008], count, show_regs(p, at + 8, count)))
    if contents & 2:
        count, = struct.unpack_from("<I", p, 440520)
        print("sys complete=%d n=%d regs=%s" % (p[440520 + 8 + 8800], count, show_regs(p, 440528, min(count, 100))))
    return more


def show_efm(msg):
    version, domain, length = HEADER.unpack_from(msg, 0)
    p = msg[8:]
    if len(p) < EFM_SIZE:
        print("short %d" % len(msg))
        return
    code, more, contents = struct.unpack_from("<IBxH", p, 0)
    out = ["efm v=%d d=%d len=%d code=%d more=%d contents=%d" % (version, domain, length, code, more, contents)]
    if contents & 1:
        count, = struct.unpack_from("<I", p, 3260)
        out.append("changes=" + ",".join("%d:%d" % (p[3264 + i * 216 + 205],
                                                     struct.unpack_from("<I", p, 3264 + i * 216 + 212)[0])
                                         for i in range(min(count, 2))))
    if contents & 2:
        count, = struct.unpack_from("<H", p, 139704)
        defs = []
        for i in range(min(count, 1000)):
            e = 139712 + i * 136
            defs.append("%s:%d.%d.%d:%s" % (text(p[e:e + 37]), p[e + 44], p[e + 45],
                                             struct.unpack_from("<H", p, e + 46)[0], text(p[e + 60:e + 125])))
        out.append("defs slot=%d n=%d list=%s" % (p[139706], count, ",".join(defs) or "-"))
    if contents & 4:
        out.append("trends n=%d names=%s" % (p[8], ",".join(text(p[9 + i * 65:74 + i * 65]) for i in range(min(p[8], 50)))))
    if contents & 8:
        count, = struct.unpack_from("<I", p, 3696)
        entries = []
        for j in range(min(count, 1000)):
            e = 3704 + j * 136
            seq, valid = struct.unpack_from("<II", p, e + 128)
            val, = struct.unpack_from("<d", p, e + 112)
            entries.append("%d:%d:%s:%g:%s" % (valid, seq, text(p[e + 40:e + 105]), val, text(p[e:e + 37])))
        out.append("alog n=%d list=%s" % (count, ",".join(entries) or "-"))
    if contents & 16:
        slot = p[275720]
        app_type, count = struct.unpack_from("<II", p, 275724)
        seqs = [str(struct.unpack_from("<H", p, 275732 + k * 16 + 4)[0]) for k in range(min(count, 10))]
        out.append("events slot=%d type=%d n=%d seqs=%s" % (slot, app_type, count, ",".join(seqs)))
    for bit, name, at in ((32, "daily", 275892), (64, "log", 276016)):
        if contents & bit:
            app_type, slot, seq = struct.unpack_from("<IBxH", p, at)
            out.append("%s slot=%d type=%d seq=%d rec=%s" % (name, slot, app_type, seq, p[at + 8:at + 124].hex()))
    if contents & 128:
        out.append("cycle slot=%d rec=%s" % (p[276140 + 72], p[276144:276212].hex()))
    for bit, name, at in ((256, "gaslift", 276216), (512, "plunger", 276508)):
        if contents & bit:
            counter, count = struct.unpack_from("<II", p, at + 4)
            out.append("%s slot=%d counter=%d n=%d" % (name, p[at], counter, count))
    if contents & 1024:
        counter, count = struct.unpack_from("<II", p, 276600)
        texts = [text(p[276608 + k * 67:276608 + k * 67 + 65]) for k in range(min(count, 10))]
        out.append("shutdown slot=%d counter=%d n=%d texts=%s" % (p[276600 + 678], counter, count, ",".join(texts)))
    print(" ".join(out))


def config_message(spec):
    body = bytearray(CONFIG_SIZE)
    writes = spec.get("writes", [])
    struct.pack_into("<IHxxI", body, 0, 1017, spec.get("flags", 0), len(writes))
    for i, (app, array, index, regtype, data) in enumerate(writes):
        e = 20 + i * 88
        body[e + 1] = regtype
        struct.pack_into("<BBH", body, e + 16, app, array, index)
        raw = bytes.fromhex(data)
        body[e + 20:e + 20 + len(raw)] = raw
    for i, (app_type, on) in enumerate(spec.get("types", [])):
        struct.pack_into("<IB", body, 220020 + i * 8, app_type, on)
    for slot, on in spec.get("slots", {}).items():
        body[220076 + int(slot)] = on
    if "maskSlot" in spec:
        body[220331] = spec["maskSlot"]
        body[220332:220332 + 2500] = b"\1" * 2500
        for number, on in spec.get("mask", {}).items():
            body[220332 + int(number)] = on
    return HEADER.pack(1, 23, CONFIG_SIZE) + bytes(body)


def show_ack(reply):
    if reply is None:
        print("none")
        return
    version, domain, length = HEADER.unpack_from(reply, 0)
    zero, code = struct.unpack_from("<II", reply, 8)
    print("ack v=%d d=%d len=%d size=%d %d %d" % (version, domain, length, len(reply), zero, code))


def receive(sock, ms=WAIT_MS):
    if sock.poll(ms) == 0:
        return None
    return sock.recv()


def answer(sock, msg, first_ms=WAIT_MS):
    sock.send(msg)
    wait = first_ms
    while True:
        reply = receive(sock, wait)
        wait = WAIT_MS
        if reply is None:
            print("none")
            return
        if not show_reply(reply):
            return
        # Any message asks for the next part.
        sock.send(request(1010, 1))


def main():
    offset = int(sys.argv[1])
    ctx = zmq.Context()
    data = ctx.socket(zmq.DEALER)
    data.setsockopt(zmq.LINGER, 0)
    data.connect("tcp://127.0.0.1:%d" % (50011 + offset))
    config = ctx.socket(zmq.DEALER)
    config.setsockopt(zmq.LINGER, 0)
    config.connect("tcp://127.0.0.1:%d" % (50012 + offset))
    for step in sys.argv[2:]:
        print("step %s" % step)
        if step in ("birth", "forced", "data"):
            answer(data, request({"birth": 1009, "forced": 1018, "data": 1010}[step], 1))
        elif step in ("nodata", "quota"):
            data.send(request(1010, 0, quota=1 if step == "quota" else 0))
            reply = receive(data)
            if reply is None:
                print("none")
            else:
                show_reply(reply)
        elif step.startswith("part:"):
            _, p, n = step.split(":")
            answer(data, request(1009, 1, int(p), int(n)), QUIET_MS if p == n else WAIT_MS)
        elif step == "vanish":
            data.send(request(1009, 1))
            reply = receive(data)
            if reply is not None:
                show_reply(reply)
            break
        elif step.startswith("cfg:"):
            body = bytearray(CONFIG_SIZE)
            struct.pack_into("<I", body, 0, int(step[4:]))
            config.send(HEADER.pack(1, 23, CONFIG_SIZE) + bytes(body))
            show_ack(receive(config, WAIT_MS if step == "cfg:1017" else QUIET_MS))
        elif step.startswith("scenario:"):
            with open(step[len("scenario:"):]) as f:
                scenario.update(json.load(f))
        elif step == "setup":
            defaults = scenario.get("defaults", [])
            refs = scenario.get("refs", [])
            n = len(defaults)
            for k in range(n):
                msg = request(1009, 1, k + 1, n, default=defaults[k], ref=refs[k] if k < len(refs) else None)
                if n == 1:
                    data.send(msg)  # a lone part is taken without a reply
                    print("taken")
                elif k + 1 < n:
                    data.send(msg)
                    if receive(data) is None:
                        print("none")
                else:
                    answer(data, msg)
        elif step.startswith("cfgjson:"):
            config.send(config_message(scenario["cfg"][step[len("cfgjson:"):]]))
            show_ack(receive(config))
        elif step.startswith("efm:"):
            efm = ctx.socket(zmq.REP)
            efm.setsockopt(zmq.LINGER, 0)
            efm.bind("tcp://127.0.0.1:%d" % (50009 + offset))
            print("bound")
            sys.stdout.flush()
            for _ in range(int(step[4:])):
                msg = receive(efm, 20000)
                if msg is None:
                    print("none")
                    break
                show_efm(msg)
                efm.send(HEADER.pack(1, 23, 8) + struct.pack("<II", 0, 21))
            efm.close()
        sys.stdout.flush()
    print("end")
    data.close()
    config.close()
    ctx.term()


if __name__ == "__main__":
    main()
