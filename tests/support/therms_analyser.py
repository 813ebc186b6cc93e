#!/usr/bin/python3
"""A gas analyser on a serial line for tests: a Modbus RTU slave on the
master end of a pseudo-terminal it opens itself.

Prints the slave path of the pty on the first line of stdout, then serves
until the stop file exists (or 120 s passed). Registers 3000-6999 are
16-bit words (one per register), 7000 and up 32-bit floats in one register
(4 bytes, big-endian), as the analyser's 32-bit register map has them.

The state file (JSON, re-read whenever it is replaced) gives
  "slaves":  addresses answered (others stay silent)
  "words":   {"3001": 2, ...}
  "floats":  {"7001": 1.5, ...}
Every request goes to the log file, one line each:
  R <slave> <start> <count>
  W <slave> <start> <count> <value> ...   (words as integers, floats %.6g)
Usage: therms_analyser.py <state.json> <log> <stopfile>
"""
import json
import os
import select
import struct
import sys
import time
import tty

import crcmod.predefined

crc16 = crcmod.predefined.mkCrcFun('modbus')


def frame(body):
    return body + struct.pack('<H', crc16(body))


class Analyser:
    def __init__(self, state_path, log_path):
        self.state_path = state_path
        self.log = open(log_path, 'a', buffering=1)
        self.stamp = None
        self.slaves = {1}
        self.words = {}
        self.floats = {}

    def reload(self):
        try:
            st = os.stat(self.state_path)
        except OSError:
            return
        stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        if stamp == self.stamp:
            return
        self.stamp = stamp
        with open(self.state_path) as f:
            state = json.load(f)
        self.slaves = set(state.get('slaves', [1]))
        for k, v in state.get('words', {}).items():
            self.words[int(k)] = int(v) & 0xFFFF
        for k, v in state.get('floats', {}).items():
            self.floats[int(k)] = float(v)

    def value_bytes(self, address):
        if address >= 7000:
            return struct.pack('>f', self.floats.get(address, 0.0))
        return struct.pack('>H', self.words.get(address, 0))

    def answer(self, req):
        slave, fn = req[0], req[1]
        if fn == 3:
            start, count = struct.unpack('>HH', req[2:6])
            self.log.write('R %d %d %d\n' % (slave, start, count))
            data = b''.join(self.value_bytes(start + i) for i in range(count))
            if len(data) > 255:
                return frame(bytes([slave, fn | 0x80, 3]))
            return frame(bytes([slave, fn, len(data)]) + data)
        if fn == 16:
            start, count, nbytes = struct.unpack('>HHB', req[2:7])
            data = req[7:7 + nbytes]
            width = nbytes // count if count else 0
            values = []
            for i in range(count):
                chunk = data[i * width:(i + 1) * width]
                if width == 4:
                    v = struct.unpack('>f', chunk)[0]
                    self.floats[start + i] = v
                    values.append('%.6g' % v)
                else:
                    v = struct.unpack('>H', chunk[:2])[0]
                    self.words[start + i] = v
                    values.append('%d' % v)
            self.log.write('W %d %d %d %s\n' % (slave, start, count, ' '.join(values)))
            return frame(req[:6])
        return frame(bytes([slave, fn | 0x80, 1]))


def request_length(buf):
    if len(buf) < 2:
        return 0
    if buf[1] == 16:
        return 9 + buf[6] if len(buf) >= 7 else 0
    return 8


def main():
    state_path, log_path, stop_path = sys.argv[1:4]
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    sim = Analyser(state_path, log_path)
    buf = b''
    end = time.time() + 120
    while time.time() < end and not os.path.exists(stop_path):
        ready, _, _ = select.select([master], [], [], 0.05)
        sim.reload()
        if not ready:
            buf = b''  # a pause ends a frame
            continue
        buf += os.read(master, 512)
        while True:
            n = request_length(buf)
            if n == 0 or len(buf) < n:
                break
            req, rest = buf[:n], buf[n:]
            if crc16(req[:-2]) != struct.unpack('<H', req[-2:])[0]:
                buf = buf[1:]
                continue
            buf = rest
            body = req[:-2]
            if body[0] in sim.slaves:
                os.write(master, sim.answer(body))
            elif body[1] == 16:
                sim.log.write('W %d %d %d -\n' % (body[0], *struct.unpack('>HH', body[2:6])))
    os.close(master)
    os.close(slave)


if __name__ == '__main__':
    main()
