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
"""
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


def request(code, data, part=0, parts=0, quota=0):
    body = bytearray(REQUEST_SIZE)
    struct.pack_into("<IBB", body, 0, code, data, 0)
    struct.pack_into("<H", body, 12, 0)
    body[14] = 1 if part else 0
    struct.pack_into("<IIII", body, DEFAULT_COUNTS, 0, 4, parts, part)
    body[QUOTA] = quota
    return HEADER.pack(1, 23, REQUEST_SIZE) + bytes(body)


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
    return more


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
            reply = receive(config, WAIT_MS if step == "cfg:1017" else QUIET_MS)
            if reply is None:
                print("none")
            else:
                version, domain, length = HEADER.unpack_from(reply, 0)
                zero, code = struct.unpack_from("<II", reply, 8)
                print("ack v=%d d=%d len=%d size=%d %d %d" % (version, domain, length, len(reply), zero, code))
        sys.stdout.flush()
    print("end")
    data.close()
    config.close()
    ctx.term()


if __name__ == "__main__":
    main()
