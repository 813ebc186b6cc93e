#!/usr/bin/python3
"""Liquid Coriolis transmitters on one serial line for tests: a Modbus RTU
slave on the master end of a pseudo-terminal it opens itself, answering
the addresses in its state.

Prints the slave path of the pty on the first line of stdout, then serves
until the stop file exists (or 300 s passed). Register numbers in the state
and the log are one-based (wire address + 1).

The state file (JSON, re-read whenever it is replaced):
  {"devices": {"5": {"id": 145, "words": {"127": 0, "688": 17},
                      "silent": false, "delay_ms": 0}}}
  id        the slave identifier Report Slave ID answers with
  words     16-bit holding registers (others read 0); writes are kept
  silent    true: requests to the address are not answered
  delay_ms  the answer goes out this long after the request came
Every request goes to the log file, one line each:
  I <slave>                           Report Slave ID
  R <slave> <fn> <start> <count>      reads
  W <slave> <fn> <start> <count>      writes
followed by " -" when it was not answered.
Usage: coriolis_transmitter.py <state.json> <log> <stopfile>
"""
import struct
import sys
import time

sys.dont_write_bytecode = True  # no cache beside the sources
from modbus_slave_sim import StateFile, serve_pty, serve_rtu


class Transmitters:
    def __init__(self, state_path, log_path):
        self.state = StateFile(state_path)
        self.log = open(log_path, 'a', buffering=1)
        self.devices = {}
        self.settings = {}

    def reload(self):
        state = self.state.changed()
        if state is None:
            return
        for slave, dev in state.get('devices', {}).items():
            slave = int(slave)
            words = self.devices.get(slave, {})
            # Values the state names replace what was written; the rest stays.
            for reg, v in dev.get('words', {}).items():
                words[int(reg)] = int(v) & 0xFFFF
            self.devices[slave] = words
            self.settings[slave] = dev

    def answer(self, req):
        slave, fn = req[0], req[1]
        words = self.devices[slave]
        dev = self.settings[slave]
        if fn == 17:
            line = 'I %d' % slave
            out = bytes([slave, 17, 3, int(dev.get('id', 0)) & 0xFF, 0xFF, 0x01])
        elif fn in (1, 2, 3, 4):
            start, count = struct.unpack('>HH', req[2:6])
            line = 'R %d %d %d %d' % (slave, fn, start + 1, count)
            if fn in (1, 2):
                data = bytes((count + 7) // 8)
            else:
                data = b''.join(struct.pack('>H', words.get(start + 1 + i, 0)) for i in range(count))
            out = bytes([slave, fn, len(data)]) + data
        elif fn in (5, 6):
            start, value = struct.unpack('>HH', req[2:6])
            line = 'W %d %d %d 1' % (slave, fn, start + 1)
            if fn == 6:
                words[start + 1] = value
            out = bytes(req[:6])
        elif fn in (15, 16):
            start, count, nbytes = struct.unpack('>HHB', req[2:7])
            line = 'W %d %d %d %d' % (slave, fn, start + 1, count)
            if fn == 16:
                for i in range(count):
                    words[start + 1 + i] = struct.unpack('>H', req[7 + 2 * i:9 + 2 * i])[0]
            out = bytes(req[:6])
        else:
            line = 'X %d %d' % (slave, fn)
            out = bytes([slave, fn | 0x80, 1])
        if dev.get('silent'):
            self.log.write(line + ' -\n')
            return None
        delay = dev.get('delay_ms', 0)
        if delay:
            time.sleep(delay / 1000.0)
        self.log.write(line + '\n')
        return out


def main():
    state_path, log_path, stop_path = sys.argv[1:4]
    sim = Transmitters(state_path, log_path)
    serve_pty(sim, stop_path, time.time() + 300, serve_rtu)


if __name__ == '__main__':
    main()
