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
A launched kernel (request 11, resource directory at 16) loads the
resource's symbol file IDS<rrr>01 from that directory: its string
variables (base type 6) start with their capacity (the V line's size
field), and the kernel starts the resource (state 5); without the file
the kernel stays at state 1.

Register requests of the resource's programs: the knob ROOT/dev/iec/router
(taken and removed when it appears) holds one request per line,
  <resource> read <type> <app>.<array>.<index> ...
  <resource> write <type> <app>.<array>.<index>=<value> ...
  <resource> raw <op> <type> <n>            (n given, no addresses)
sent to the app's router (50100 + 2N) one at a time; each reply is logged
to ROOT/dev/iec/router.log as "<payload size> <data in hex>" (the bytes
from payload offset 24), or "none" after 3 s.

Written: ROOT/dev/iec/requests.log, one line "<port> <code> <content size>"
(the device port, before the offset)
per request received; ROOT/dev/iec/pid with the process id.
"""
import os
import struct
import sys
import threading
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


def load_symbols(path):
    """Initial values {address: 72 bytes} of a symbol file's strings."""
    values = {}
    try:
        with open(path, "rb") as f:
            text = f.read()[68:].decode("latin-1")
    except OSError:
        return None
    bases = [0]
    section = ""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[TYPE]" and line.startswith("T="):
            parts = line[2:].split(",")
            bases.append(int(parts[3]) if len(parts) > 3 and parts[3].isdigit() else 0)
        elif section == "[VARIABLE]" and line.startswith("V="):
            parts = line[2:].split(",")
            if len(parts) < 11:
                continue
            try:
                address = int(parts[2], 16)
                kind = int(parts[6])
                size = int(parts[10])
            except ValueError:
                continue
            if 0 <= kind < len(bases) and bases[kind] == 6:
                values[address] = bytes([min(size or 64, 63), 0]) + bytes(70)
    return values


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
        if code == 11:  # launch: client id at 12, resource directory at 16
            client = struct.unpack_from("<i", p, 12)[0] if len(p) >= 16 else 0
            if client not in self.launched:
                self.launched.append(client)
            directory = bytes(p[16:272]).split(b"\0")[0].decode("latin-1")
            symbols = load_symbols(os.path.join(directory, "IDS%03x01" % (client & 0xFFF)))
            if symbols is not None:
                self.values.update(symbols)
            self.state[client] = 5 if symbols is not None else 1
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


VALUE_FORMATS = {3: "<i", 5: "<f", 11: "<I", 12: "<q", 13: "<Q", 15: "<d"}


def register_request(line):
    """(resource, message bytes) of one knob line, or None."""
    words = line.split()
    if len(words) < 4:
        return None
    resource, kind = int(words[0]), words[1]
    body = bytearray(20504)
    body[0:4] = b"RTRQ"
    if kind == "raw":
        struct.pack_into("<IBBH", body, 4, int(words[2]), int(words[3]), 0, int(words[4]) if len(words) > 4 else 0)
    else:
        vtype = int(words[2])
        items = words[3:]
        struct.pack_into("<IBBH", body, 4, 1 if kind == "write" else 0, vtype, 0, len(items))
        for i, item in enumerate(items):
            address, _, value = item.partition("=")
            app, array, index = (int(x) for x in address.split("."))
            at = 24 + (80 * i if kind == "write" else 4 * i)
            struct.pack_into("<BBH", body, at, app, array, index)
            if kind == "write":
                if vtype == 6:
                    text = value.encode("latin-1")[:64]
                    body[at + 8:at + 8 + len(text)] = text
                else:
                    fmt = VALUE_FORMATS.get(vtype, "<i")
                    struct.pack_into(fmt, body, at + 8, (float if fmt in ("<f", "<d") else int)(value))
    return resource, struct.pack("<BBHI", 1, 23, 0, len(body)) + bytes(body)


def take_router_knob():
    path = os.path.join(KNOBS, "router")
    try:
        with open(path) as f:
            lines = [l for l in f.read().splitlines() if l.strip()]
        os.unlink(path)
    except OSError:
        return None
    return lines


def send_register_requests(ctx, offset, lines):
    """On a thread of its own: a request may reach the kernels here again."""
    with open(os.path.join(KNOBS, "router.log"), "a") as log:
        for line in lines:
            request = register_request(line)
            if request is None:
                continue
            resource, message = request
            s = ctx.socket(zmq.REQ)
            s.setsockopt(zmq.LINGER, 0)
            s.setsockopt(zmq.RCVTIMEO, 3000)
            s.connect("tcp://127.0.0.1:%d" % (50100 + 2 * resource + offset))
            s.send(message)
            try:
                reply = s.recv()
                size = u32(reply, 4)
                log.write("%d %s\n" % (size, reply[8 + 24:8 + size].hex()))
            except zmq.Again:
                log.write("none\n")
            s.close()
            log.flush()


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
        lines = take_router_knob()
        if lines:
            threading.Thread(target=send_register_requests, args=(ctx, offset, lines), daemon=True).start()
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
