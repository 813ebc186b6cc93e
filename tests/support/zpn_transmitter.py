#!/usr/bin/python3
"""Multivariable transmitters on one serial line for tests: a Modbus slave
(RTU, or ASCII with --ascii) on the master end of a pseudo-terminal it
opens itself, answering several addresses.

Prints the slave path of the pty on the first line of stdout, then serves
until the stop file exists (or 120 s passed). Addresses in the state and
the log are one-based (wire address + 1).

Register maps ("map" in the state):
  "32": a register holds one value: "floats" and "longs" 4 bytes, "words"
        and registers not given 2 bytes (big-endian).
  "A":  every register is a 16-bit word; a float or long at r fills r (high
        word) and r + 1 (low word).

The state file (JSON, re-read whenever it is replaced):
  {"map": "32", "devices": {"1": {"floats": {"21": 10.0}, "words": {"481": 8},
                                  "longs": {"9": 7}}, ...}}
A device's "fixed" list names registers whose writes are answered but not
taken (a transmitter that keeps its own value there).
Addresses not in "devices" stay silent. Every request goes to the log file:
  R <slave> <fn> <start> <count>
  W <slave> <fn> <start> <count> <value> ...   (words and longs as
                                                integers, floats %.6g)
Usage: zpn_transmitter.py [--ascii] <state.json> <log> <stopfile>
"""
import os
import struct
import sys
import time

sys.dont_write_bytecode = True  # no cache beside the sources
from modbus_slave_sim import StateFile, serve_pty, serve_rtu


class Transmitters:
    def __init__(self, state_path, log_path):
        self.state = StateFile(state_path)
        self.log = open(log_path, 'a', buffering=1)
        self.map = '32'
        self.devices = {}
        self.fixed = {}

    def reload(self):
        state = self.state.changed()
        if state is None:
            return
        self.map = state.get('map', '32')
        self.devices = {}
        self.fixed = {}
        for slave, regs in state.get('devices', {}).items():
            dev = {}
            for kind in ('floats', 'longs', 'words'):
                for k, v in regs.get(kind, {}).items():
                    dev[int(k)] = (kind, v)
            self.devices[int(slave)] = dev
            self.fixed[int(slave)] = set(int(r) for r in regs.get('fixed', []))

    def store(self, slave, address, value):
        if address not in self.fixed.get(slave, ()):
            self.devices[slave][address] = value

    def register_bytes(self, dev, address):
        """The bytes register address holds in the map."""
        if self.map == 'A':
            for base in (address, address - 1):
                kind, v = dev.get(base, ('words', 0))
                if kind in ('floats', 'longs'):
                    packed = struct.pack('>f', v) if kind == 'floats' else struct.pack('>I', int(v) & 0xFFFFFFFF)
                    return packed[0:2] if base == address else packed[2:4]
            return struct.pack('>H', int(dev.get(address, ('words', 0))[1]) & 0xFFFF)
        kind, v = dev.get(address, ('words', 0))
        if kind == 'floats':
            return struct.pack('>f', v)
        if kind == 'longs':
            return struct.pack('>I', int(v) & 0xFFFFFFFF)
        return struct.pack('>H', int(v) & 0xFFFF)

    def answer(self, req):
        slave, fn = req[0], req[1]
        dev = self.devices[slave]
        if fn in (3, 4):
            start, count = struct.unpack('>HH', req[2:6])
            self.log.write('R %d %d %d %d\n' % (slave, fn, start + 1, count))
            data = b''.join(self.register_bytes(dev, start + 1 + i) for i in range(count))
            if len(data) > 250:
                return bytes([slave, fn | 0x80, 3])
            return bytes([slave, fn, len(data)]) + data
        if fn == 6:
            start, value = struct.unpack('>HH', req[2:6])
            self.store(slave, start + 1, ('words', value))
            self.log.write('W %d 6 %d 1 %d\n' % (slave, start + 1, value))
            return bytes(req[:6])
        if fn == 16:
            start, count, nbytes = struct.unpack('>HHB', req[2:7])
            data = req[7:7 + nbytes]
            values = []
            if self.map == 'A':
                for i in range(count):
                    v = struct.unpack('>H', data[2 * i:2 * i + 2])[0]
                    self.store(slave, start + 1 + i, ('words', v))
                    values.append('%d' % v)
            else:
                width = nbytes // count if count else 0
                for i in range(count):
                    chunk = data[i * width:(i + 1) * width]
                    if width == 4:
                        v = struct.unpack('>f', chunk)[0]
                        self.store(slave, start + 1 + i, ('floats', v))
                        values.append('%.6g' % v)
                    else:
                        v = struct.unpack('>H', chunk[:2])[0]
                        self.store(slave, start + 1 + i, ('words', v))
                        values.append('%d' % v)
            self.log.write('W %d 16 %d %d %s\n' % (slave, start + 1, count, ' '.join(values)))
            return bytes(req[:6])
        return bytes([slave, fn | 0x80, 1])


def lrc(body):
    return (-sum(body)) & 0xFF


def serve_ascii(sim, master, buf):
    while True:
        start = buf.find(b':')
        end = buf.find(b'\r\n', start + 1)
        if start < 0 or end < 0:
            return buf[start:] if start >= 0 else b''
        line, buf = buf[start + 1:end], buf[end + 2:]
        try:
            raw = bytes.fromhex(line.decode())
        except ValueError:
            continue
        if len(raw) < 3 or lrc(raw[:-1]) != raw[-1]:
            continue
        body = raw[:-1]
        if body[0] in sim.devices:
            out = sim.answer(body)
            text = b':' + (out + bytes([lrc(out)])).hex().upper().encode() + b'\r\n'
            os.write(master, text)


def main():
    args = sys.argv[1:]
    ascii_mode = args[0] == '--ascii'
    if ascii_mode:
        args = args[1:]
    state_path, log_path, stop_path = args[:3]
    sim = Transmitters(state_path, log_path)
    end = time.time() + 120
    serve_pty(sim, stop_path, end, serve_ascii if ascii_mode else serve_rtu, pause_ends_frame=not ascii_mode)


if __name__ == '__main__':
    main()
