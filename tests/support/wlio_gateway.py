#!/usr/bin/python3
"""A radio gateway of wireless I/O devices for tests: a Modbus slave (RTU
on the master end of a pseudo-terminal it opens itself, or Modbus/TCP on a
loopback port with --tcp) answering one address per device with the
device's blocks.

Prints the slave path of the pty (or the TCP port) on the first line of
stdout, then serves until the stop file exists (or 120 s passed).

Registers (wire addresses) of each device:
  1    identification block, 12 bytes (read, function 4)
  4    input block, 60 bytes (read, function 4): the sequence of the last
       output block received, bit 31 on the first read after "restart"
  5    output block, 32 bytes (write, function 16)
  101, 102 RTD zero shifts (floats); 104-110 calibration sets (45 bytes);
  111  six analog-output values (floats); 144 configuration word
A structure travels as one register holding its bytes in reverse order
(the host's byte order for a value of that width).

The state file (JSON, re-read whenever it is replaced):
  {"devices": {"32": {"ident": "WLIO-GW  12 ", "raw": [20.0, ...7],
                      "restart": 1}}}
"restart" sets bit 31 in that many input blocks. Every request goes to the
log file:
  R <slave> <fn> <start> <count>
  W <slave> <fn> <start> <count> <flag bytes 0-3 of the block, hex>
Usage: wlio_gateway.py [--tcp] <state.json> <log> <stopfile>
"""
import os
import select
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True  # no cache beside the sources
from modbus_slave_sim import StateFile, serve_pty


class Gateway:
    def __init__(self, state_path, log_path):
        self.state = StateFile(state_path)
        self.log = open(log_path, 'a', buffering=1)
        self.devices = {}
        self.sequence = {}
        self.restarts = {}

    def reload(self):
        state = self.state.changed()
        if state is None:
            return
        self.devices = {int(k): v for k, v in state.get('devices', {}).items()}
        for slave, dev in self.devices.items():
            self.restarts[slave] = int(dev.get('restart', 0))

    def register(self, slave, dev, start):
        if start == 1:
            return dev.get('ident', 'WLIO-GW  12 ').encode()[:12].ljust(12, b' ')[::-1]
        if start == 4:
            seq = self.sequence.get(slave, 0) & 0xFFFFFF
            if self.restarts.get(slave, 0) > 0:
                self.restarts[slave] -= 1
                seq |= 1 << 31
            raw = (list(dev.get('raw', [])) + [0.0] * 7)[:7]
            block = struct.pack('<IBB5H7f4I', seq, 0, 0, 0, 0, 0, 0, 0, *raw, 0, 0, 0, 0)
            return block[::-1]
        if start in (101, 102, 111):
            return struct.pack('>f', 0.0)
        if start in (104, 106, 108, 110):
            return bytes(45)
        return struct.pack('>H', 0)

    def answer(self, req):
        slave, fn = req[0], req[1]
        dev = self.devices[slave]
        if fn in (3, 4):
            start, count = struct.unpack('>HH', req[2:6])
            self.log.write('R %d %d %d %d\n' % (slave, fn, start, count))
            if start == 111:
                data = b''.join(self.register(slave, dev, start) for _ in range(count))
            else:
                data = self.register(slave, dev, start)
            return bytes([slave, fn, len(data)]) + data
        if fn == 16:
            start, count, nbytes = struct.unpack('>HHB', req[2:7])
            block = bytes(req[7:7 + nbytes])[::-1]
            flags = ''
            if start == 5 and len(block) == 32:
                self.sequence[slave] = struct.unpack('<I', block[:4])[0]
                flags = block[4:8].hex()
            self.log.write('W %d 16 %d %d %s\n' % (slave, start, count, flags))
            return bytes(req[:6])
        return bytes([slave, fn | 0x80, 1])


def serve_tcp(sim, conn, buf):
    while len(buf) >= 7:
        tid, pid, length = struct.unpack('>HHH', buf[:6])
        if len(buf) < 6 + length:
            return buf
        adu, buf = buf[6:6 + length], buf[6 + length:]
        if adu[0] in sim.devices:
            out = sim.answer(adu)
            conn.sendall(struct.pack('>HHH', tid, pid, len(out)) + out)
    return buf


def main():
    args = sys.argv[1:]
    tcp = args[0] == '--tcp'
    if tcp:
        args = args[1:]
    state_path, log_path, stop_path = args[:3]
    sim = Gateway(state_path, log_path)
    end = time.time() + 120
    if tcp:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(('127.0.0.1', 0))
        listener.listen(2)
        print(listener.getsockname()[1], flush=True)
        conns = {}
        while time.time() < end and not os.path.exists(stop_path):
            ready, _, _ = select.select([listener] + list(conns), [], [], 0.05)
            sim.reload()
            for s in ready:
                if s is listener:
                    c, _ = listener.accept()
                    conns[c] = b''
                    continue
                data = s.recv(1024)
                if not data:
                    del conns[s]
                    s.close()
                    continue
                conns[s] = serve_tcp(sim, s, conns[s] + data)
        listener.close()
        return
    serve_pty(sim, stop_path, end)


if __name__ == '__main__':
    main()
