#!/usr/bin/python3
"""A syslog listener on loopback for the logger's tests.

Usage: syslog_listener.py udp|tcp|unix|unixgram [socket-path] [--stall]

Prints "READY <port or path>" once listening, then "MSG <hex>" for every message received: one
datagram, or one line of a stream connection. With --stall it accepts stream connections and never
reads from them (with a small receive buffer), so that senders block.
"""
import os
import socket
import sys
import threading


def emit(data):
    sys.stdout.write("MSG " + data.hex() + "\n")
    sys.stdout.flush()


def serve_stream(conn, stall):
    if stall:
        threading.Event().wait()
        return
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            emit(line + b"\n")


def main():
    kind = sys.argv[1]
    rest = [a for a in sys.argv[2:] if not a.startswith("--")]
    stall = "--stall" in sys.argv
    if kind in ("udp", "tcp"):
        family, addr = socket.AF_INET, ("127.0.0.1", 0)
    else:
        family, addr = socket.AF_UNIX, rest[0]
        if os.path.exists(addr):
            os.unlink(addr)
    stype = socket.SOCK_DGRAM if kind in ("udp", "unixgram") else socket.SOCK_STREAM
    s = socket.socket(family, stype)
    if stall:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(addr)
    where = s.getsockname()[1] if family == socket.AF_INET else addr
    if stype == socket.SOCK_STREAM:
        s.listen(16)
    sys.stdout.write("READY %s\n" % where)
    sys.stdout.flush()
    if stype == socket.SOCK_DGRAM:
        while True:
            data = s.recv(65536)
            emit(data)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_stream, args=(conn, stall), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
