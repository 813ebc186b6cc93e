#!/usr/bin/python3
"""A stand-in for the IEC runtime ISaGRAF: its manager and its resource kernels.

Installed by tests at ROOT/Flash/App/IsaBin/ISaGRAF, so the IEC app starts
it as its runtime. ROOT is taken from the program's own path. It answers
the IXL requests on the loopback ports the app uses (manager 50000, kernel
of resource N 50101 + 2N, both moved by ROOT/dev/messaging/port_offset).

Message: {u8 version 1, u8 domain 21, 2 bytes, u32 payload size} then the
payload; payload byte 0 the request code, byte 4 the status set here
(1 = done). The reply is the request's own structure, same size.

Knobs under ROOT/dev/iec/ (read at every request):
  exit      present: end at once (exit code = its number, default 0)
  silence   present: requests are taken but never answered
  delay     milliseconds to wait before each reply
  short     present: replies are one byte short (a malformed reply)
  refuse    present: status 0 in every reply
  state     a forced kernel state (decimal) for every resource
  stored    the stored resource numbers, comma-separated (default "1")
  active    the active resource numbers, comma-separated (default: launched)
Written: ROOT/dev/iec/requests.log, one line "<port> <code> <content size>"
(the device port, before the offset)
per request received; ROOT/dev/iec/pid with the process id.
"""
import os
import struct
import sys
import time

import zmq

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))))
KNOBS = os.path.join(ROOT, "dev", "iec")


def knob(name):
    try:
        with open(os.path.join(KNOBS, name)) as f:
            return f.read().strip()
    except OSError:
        return None


def numbers(text):
    return [int(x) for x in text.replace(" ", "").split(",") if x.strip().lstrip("-").isdigit()]


def port_offset():
    try:
        with open(os.path.join(ROOT, "dev", "messaging", "port_offset")) as f:
            return int(f.read().strip() or "0")
    except (OSError, ValueError):
        return 0


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0] if at + 4 <= len(b) else 0


def put(b, fmt, at, *v):
    if at + struct.calcsize(fmt) <= len(b):
        struct.pack_into(fmt, b, at, *v)


class Runtime:
    def __init__(self):
        self.state = {}      # resource -> kernel state
        self.launched = []   # resources whose kernel was started
        self.values = {}     # variable address -> value bytes (72)
        self.levels = {}     # logger name -> level
        self.requests = 0

    def answer(self, resource, p):
        """Fills the reply into payload p (bytearray); True when done."""
        code = p[0]
        if code == 1 or code == 2 or code == 3:  # init, connect to / disconnect from manager
            return True
        if code == 5:  # restart
            self.state[resource] = 5
            return True
        if code == 6:  # stop
            self.state[resource] = 2
            return True
        if code == 7:  # restore
            self.state[resource] = 3
            return True
        if code == 8:  # stored resources: count at 272, entries at 274
            wanted = struct.unpack_from("<H", p, 272)[0] if len(p) >= 274 else 0
            stored = numbers(knob("stored") or "1")[:min(wanted, 33)]
            put(p, "<I", 268, 1)
            put(p, "<H", 272, len(stored))
            for i, r in enumerate(stored):
                put(p, "<H", 274 + 2 * i, r)
            return True
        if code == 9:  # kernel state at 12
            forced = knob("state")
            s = int(forced) if forced and forced.lstrip("-").isdigit() else self.state.get(resource, 0)
            put(p, "<I", 12, s & 0xFFFFFFFF)
            return True
        if code == 10:  # active resources: wanted at 16, entries at 18
            wanted = struct.unpack_from("<H", p, 16)[0] if len(p) >= 18 else 0
            active = knob("active")
            active = numbers(active) if active is not None else list(self.launched)
            for i, r in enumerate(active[:min(wanted, 32)]):
                put(p, "<H", 18 + 2 * i, r)
            return True
        if code == 11:  # launch: client id at 12
            client = struct.unpack_from("<i", p, 12)[0] if len(p) >= 16 else 0
            if client not in self.launched:
                self.launched.append(client)
            self.state[client] = 1
            return True
        if code in (12, 13):  # connect / disconnect a resource
            return True
        if code == 14:  # terminate a kernel
            r = struct.unpack_from("<i", p, 12)[0] if len(p) >= 16 else 0
            if r in self.launched:
                self.launched.remove(r)
            self.state[r] = 0
            return True
        if code in (15, 16):  # variables: size at 12, descriptor at 16 (address at 16+68), value at 120
            if len(p) < 192:
                return False
            size = min(u32(p, 12), 72)
            address = u32(p, 16 + 68)
            if code == 15:
                p[120:192] = self.values.get(address, bytes(72))
            else:
                self.values[address] = bytes(p[120:120 + size]) + bytes(72 - size)
            return True
        if code in (17, 20, 18, 21):  # log level set / get: level at 12, logger at 16 (65)
            name = bytes(p[16:81]).split(b"\0")[0]
            if code in (17, 20):
                self.levels[name] = u32(p, 12)
            else:
                put(p, "<I", 12, self.levels.get(name, 400))
            return True
        if code in (19, 22):  # loggers: count at 12, entries of 72 at 16 {level, name 68}
            wanted = max(0, min(struct.unpack_from("<i", p, 12)[0], 10)) if len(p) >= 16 else 0
            names = sorted(self.levels) or [b"root"]
            n = min(wanted, len(names))
            put(p, "<i", 12, n)
            for i in range(n):
                at = 16 + 72 * i
                put(p, "<I", at, self.levels.get(names[i], 400))
                p[at + 4:at + 4 + 68] = names[i][:67].ljust(68, b"\0")
            return True
        if code == 23:  # counters: 26 at 12
            for i in range(26):
                put(p, "<I", 12 + 4 * i, self.requests + i)
            return True
        return False


def main():
    os.makedirs(KNOBS, exist_ok=True)
    with open(os.path.join(KNOBS, "pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    offset = port_offset()
    ctx = zmq.Context()
    sockets = {}
    manager = ctx.socket(zmq.ROUTER)
    manager.setsockopt(zmq.LINGER, 0)
    manager.bind("tcp://127.0.0.1:%d" % (50000 + offset))
    sockets[manager] = (50000, None)
    for r in range(0, 12):
        s = ctx.socket(zmq.ROUTER)
        s.setsockopt(zmq.LINGER, 0)
        try:
            s.bind("tcp://127.0.0.1:%d" % (50101 + 2 * r + offset))
        except zmq.ZMQError:
            s.close()
            continue
        sockets[s] = (50101 + 2 * r, r)
    poller = zmq.Poller()
    for s in sockets:
        poller.register(s, zmq.POLLIN)
    rt = Runtime()
    log = open(os.path.join(KNOBS, "requests.log"), "a")
    while True:
        code = knob("exit")
        if code is not None:
            sys.exit(int(code) if code.isdigit() else 0)
        for s, _ in poller.poll(50):
            frames = s.recv_multipart()
            port, resource = sockets[s]
            body = frames[-1]
            log.write("%d %d %d\n" % (port, body[8] if len(body) > 8 else -1, len(body)))
            log.flush()
            rt.requests += 1
            if knob("silence") is not None or len(body) < 8 + 12:
                continue
            payload = bytearray(body[8:])
            done = rt.answer(resource if resource is not None else 0, payload)
            if knob("refuse") is not None:
                done = False
            payload[4] = 1 if done else 0
            reply = bytes(body[:8]) + bytes(payload)
            if knob("short") is not None:
                reply = reply[:-1]
            delay = knob("delay")
            if delay and delay.isdigit():
                time.sleep(int(delay) / 1000.0)
            s.send_multipart(frames[:-1] + [reply])


if __name__ == "__main__":
    main()
