#!/usr/bin/python3
"""Writes seed streams for fuzz-usb-mux: daemon replies as plistlib and struct frame them."""
import os
import plistlib
import struct
import sys


def packet(d, tag=0, fmt=plistlib.FMT_XML):
    p = plistlib.dumps(d, fmt=fmt)
    return struct.pack('<IIII', 16 + len(p), 1, 8, tag) + p


def attached(n):
    return packet({'MessageType': 'Attached', 'DeviceID': n,
                   'Properties': {'ConnectionType': 'USB', 'DeviceID': n, 'SerialNumber': 'S%d' % n}})


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    'listen-burst': b'\x00' + packet({'MessageType': 'Result', 'Number': 0}) + attached(1) + attached(2),
    'split-detach': b'\x03' + attached(5) + packet({'MessageType': 'Detached', 'DeviceID': 5}),
    'connect-ok-with-bytes': b'\x07' + packet({'MessageType': 'Result', 'Number': 0}, 1) + b'\x00\x10noise',
    'connect-refused': b'\x00' + packet({'MessageType': 'Result', 'Number': 3}, 1),
    'device-list': b'\x01' + packet({'DeviceList': [{'DeviceID': 4, 'Properties': {}}]}),
    'binary-plist': b'\x02' + packet({'MessageType': 'Result', 'Number': 0}, 0, plistlib.FMT_BINARY),
    'bad-header': b'\x00' + struct.pack('<IIII', 15, 1, 8, 0),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
