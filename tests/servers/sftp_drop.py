#!/usr/bin/python3
"""An SFTP session that answers the version exchange and then ends, so every later request of the
client finds the connection gone: a server that keeps dropping the connection."""
import struct
import sys

data = sys.stdin.buffer.read(9)  # SSH_FXP_INIT: length, type 1, version
if len(data) == 9:
    sys.stdout.buffer.write(struct.pack(">IBI", 5, 2, 3))  # SSH_FXP_VERSION 3, no extensions
    sys.stdout.buffer.flush()
