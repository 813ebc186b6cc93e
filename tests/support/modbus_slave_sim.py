"""What the simulated Modbus slaves of the tests share: the state file they
re-read whenever it is replaced, RTU framing and the pty they serve on.

A simulator has `log`, `devices` (keyed by wire address), `answer(body)`
(the reply body to a request body without its check) and `reload()`.
"""
import json
import os
import select
import struct
import time
import tty

import crcmod.predefined

crc16 = crcmod.predefined.mkCrcFun('modbus')


class StateFile:
    def __init__(self, path):
        self.path = path
        self.stamp = None

    def changed(self):
        """The state when the file was replaced since the last call, else None."""
        try:
            st = os.stat(self.path)
        except OSError:
            return None
        stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        if stamp == self.stamp:
            return None
        self.stamp = stamp
        with open(self.path) as f:
            return json.load(f)


def rtu_length(buf):
    """The length of the request frame at the start of buf (CRC included),
    0 while too little of it is there to tell."""
    if len(buf) < 2:
        return 0
    if buf[1] in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else 0
    if buf[1] in (7, 11, 12, 17):
        return 4
    return 8


def serve_rtu(sim, master, buf):
    """Answers the whole frames of buf; what is left."""
    while True:
        n = rtu_length(buf)
        if n == 0 or len(buf) < n:
            return buf
        req, rest = buf[:n], buf[n:]
        if crc16(req[:-2]) != struct.unpack('<H', req[-2:])[0]:
            buf = buf[1:]
            continue
        buf = rest
        body = req[:-2]
        if body[0] in sim.devices:
            out = sim.answer(body)  # None: this slave stays silent
            if out is not None:
                os.write(master, out + struct.pack('<H', crc16(out)))


def serve_pty(sim, stop_path, end, serve=serve_rtu, pause_ends_frame=True):
    """Prints the slave path of a new pty, then answers on its master end
    until the stop file exists or time passes end."""
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    buf = b''
    while time.time() < end and not os.path.exists(stop_path):
        ready, _, _ = select.select([master], [], [], 0.05)
        sim.reload()
        if not ready:
            if pause_ends_frame:
                buf = b''  # a pause ends an RTU frame
            continue
        buf += os.read(master, 512)
        buf = serve(sim, master, buf)
    os.close(master)
    os.close(slave)
