#!/usr/bin/env python3
"""Sends the desktop player's sync request to a running Sonavel Transfer, as the player would.

usage: send_sync_request.py APP_SOCKET PLAYER_SOCKET [xml|binary|empty|reopen]

The message is the event class 'SnvT' and id 'SnvB', then the payload's length, each a 32-bit
big-endian integer, then the payload: a property list whose "socketPath" is PLAYER_SOCKET.
Exits 0 once the application has answered that it took the message.
"""
import plistlib
import socket
import struct
import sys


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app_socket, player_socket = sys.argv[1], sys.argv[2]
    form = sys.argv[3] if len(sys.argv) > 3 else "xml"
    event_class, event_id = b"SnvT", b"SnvB"
    if form == "xml":
        payload = plistlib.dumps({"socketPath": player_socket}, fmt=plistlib.FMT_XML)
    elif form == "binary":
        payload = plistlib.dumps({"socketPath": player_socket}, fmt=plistlib.FMT_BINARY)
    elif form == "empty":
        payload = b""
    elif form == "reopen":
        event_class, event_id, payload = b"aevt", b"rapp", b""
    else:
        print("unknown form " + form, file=sys.stderr)
        return 2
    message = event_class + event_id + struct.pack(">I", len(payload)) + payload
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(10)
        conn.connect(app_socket)
        conn.sendall(message)
        answer = conn.recv(1)
    if answer != b"\x00":
        print("no answer from the application", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
