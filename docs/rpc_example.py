#!/usr/bin/env python3
"""Calls Logic.Ping and Admin.SystemInfo on a halyard node and prints the replies.

Usage: HALYARD_RPC_SECRET=... python3 rpc_example.py HOST:PORT

The shared secret is read from the environment variable HALYARD_RPC_SECRET; when it is empty or
absent the script authenticates without one, which a node accepts from loopback peers only.
Needs Python 3 and the msgpack package.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

import msgpack

MAX_FRAME = 64 << 20  # a larger frame closes the connection
REQUEST, RESPONSE, HELLO, AUTH, VERDICT = 0, 1, 2, 3, 4


def send_frame(sock, value):
    body = msgpack.packb(value, use_bin_type=True)
    sock.sendall(struct.pack(">I", len(body)) + body)


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the node closed the connection")
        data += chunk
    return bytes(data)


def recv_frame(sock):
    (n,) = struct.unpack(">I", recv_exactly(sock, 4))
    if n > MAX_FRAME:
        raise ConnectionError(f"frame of {n} bytes is over the limit")
    return msgpack.unpackb(recv_exactly(sock, n), raw=False)


def authenticate(sock, secret):
    kind, nonce = recv_frame(sock)
    if kind != HELLO:
        raise ConnectionError(f"expected the handshake, got a message of kind {kind}")
    mac = hmac.new(secret, nonce, hashlib.sha256).digest() if secret else b""
    send_frame(sock, [AUTH, mac])
    kind, reason = recv_frame(sock)
    if kind != VERDICT:
        raise ConnectionError(f"expected the verdict, got a message of kind {kind}")
    if reason is not None:
        raise PermissionError(f"handshake refused: {reason}")


class Client:
    """One connection; calls one at a time (the protocol allows several in flight)."""

    def __init__(self, sock):
        self.sock = sock
        self.seq = 0

    def call(self, method, arg):
        self.seq += 1
        send_frame(self.sock, [REQUEST, self.seq, method, arg])
        while True:
            kind, seq, error, reply = recv_frame(self.sock)
            if kind == RESPONSE and seq == self.seq:
                break
        if error is not None:
            raise RuntimeError(f"{method}: {error}")
        return reply


def main():
    if len(sys.argv) != 2:
        print("usage: rpc_example.py HOST:PORT", file=sys.stderr)
        return 2
    host, _, port = sys.argv[1].rpartition(":")
    secret = os.environ.get("HALYARD_RPC_SECRET", "").encode()
    try:
        family, kind, proto, _, address = socket.getaddrinfo(
            host or "127.0.0.1", int(port), socket.AF_INET, socket.SOCK_STREAM)[0]
        with socket.socket(family, kind, proto) as sock:
            sock.settimeout(5)  # connect and handshake
            sock.connect(address)
            authenticate(sock, secret)
            sock.settimeout(60)  # one call
            client = Client(sock)
            print("Logic.Ping:", client.call("Logic.Ping", {}))
            info = client.call("Admin.SystemInfo", "")
            print("Admin.SystemInfo:")
            for key in sorted(info):
                print(f"  {key}: {info[key]}")
    except (OSError, PermissionError, RuntimeError, ValueError) as e:
        print(f"rpc_example: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
