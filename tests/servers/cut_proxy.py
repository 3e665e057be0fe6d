#!/usr/bin/python3
"""A TCP proxy on loopback that stands in for a peer dropping the connection mid-transfer.

  cut_proxy.py --target PORT --dir DIR [--down N] [--up N]
forwards every connection to 127.0.0.1:PORT and closes it once more than N bytes went from the
peer to the client (--down) or from the client to the peer (--up); small exchanges pass. Writes
DIR/port once listening. SIGUSR1 cuts every connection open at that moment, and then writes the
number of cuts so far to DIR/cuts, so that the sender can wait for its cut to be done.
"""
import argparse
import os
import signal
import socket
import threading

open_socks = set()
open_lock = threading.Lock()
state = {"dir": ".", "cuts": 0}


def pump(src, dst, limit, done):
    moved = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if limit and moved + len(data) > limit:
                dst.sendall(data[: max(0, limit - moved)])
                break
            moved += len(data)
            dst.sendall(data)
    except OSError:
        pass
    done.set()


def serve(conn, target, down, up):
    try:
        peer = socket.create_connection(("127.0.0.1", target))
    except OSError:
        conn.close()
        return
    with open_lock:
        open_socks.update((conn, peer))
    done = threading.Event()
    threading.Thread(target=pump, args=(conn, peer, up, done), daemon=True).start()
    threading.Thread(target=pump, args=(peer, conn, down, done), daemon=True).start()
    done.wait()
    with open_lock:
        open_socks.difference_update((conn, peer))
    for s in (conn, peer):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def cut_all(*_):
    with open_lock:
        socks = list(open_socks)
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    state["cuts"] += 1
    tmp = os.path.join(state["dir"], "cuts.tmp")
    with open(tmp, "w") as f:
        f.write(str(state["cuts"]))
    os.rename(tmp, os.path.join(state["dir"], "cuts"))


def main():
    signal.signal(signal.SIGUSR1, cut_all)
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--down", type=int, default=0)
    ap.add_argument("--up", type=int, default=0)
    a = ap.parse_args()
    state["dir"] = a.dir
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn, a.target, a.down, a.up), daemon=True).start()


if __name__ == "__main__":
    main()
