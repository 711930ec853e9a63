#!/usr/bin/env python3
"""Calls Logic.Ping and Admin.SystemInfo on a halyard node and prints the replies.

Usage: HALYARD_RPC_SECRET=... python3 rpc_example.py HOST:PORT

Speaks version 2 of the RPC protocol (docs/rpc.md): TLS 1.3 authenticated by a pre-shared key
derived from the shared secret, then frames of MessagePack inside TLS. The secret is read from
the environment variable HALYARD_RPC_SECRET; when it is empty or absent the key of the empty
secret is used, which a node without a secret accepts from loopback peers only.

Needs Python 3, the msgpack package (Debian: python3-msgpack) and OpenSSL 3's libssl.so.3
(Debian: libssl3). Python's ssl module has no pre-shared keys before Python 3.13, so libssl is
called directly through ctypes.
"""
import ctypes
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

import msgpack

IDENTITY = b"halyard-rpc/2 to node"  # what a node accepts; the console accepts "... to console"
SALT = b"halyard-rpc/2"
CIPHER_SUITES = b"TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"
GROUPS = b"X25519:P-256"
DIAL_TIMEOUT = 5  # seconds for the TCP connect and the handshake together
CALL_TIMEOUT = 60  # seconds for one call
MAX_FRAME = 64 << 20  # a larger frame closes the connection
REQUEST, RESPONSE = 0, 1
# A node of the older protocol speaks first, unencrypted: the frame of its hello [2, 32-byte nonce]
# starts with these bytes. A TLS record never starts with 00.
OLD_HELLO = bytes.fromhex("00000024 9202c420")


def derive_psk(secret, identity):
    """HKDF-SHA256 (RFC 5869): salt SALT, input key the secret, info the identity, 32 bytes."""
    prk = hmac.new(SALT, secret, hashlib.sha256).digest()  # extract
    return hmac.new(prk, identity + b"\x01", hashlib.sha256).digest()  # expand: one block is L=32


class HandshakeError(Exception):
    pass


class OlderPeerError(Exception):
    pass


def _bind(lib, name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


class _OpenSSL:
    """The few libssl/libcrypto functions the client needs, with their C signatures."""

    SSL_ERROR_SSL, SSL_ERROR_WANT_READ, SSL_ERROR_ZERO_RETURN = 1, 2, 6
    SSL_CTRL_SET_GROUPS_LIST, SSL_CTRL_SET_MIN_PROTO, SSL_CTRL_SET_MAX_PROTO = 92, 123, 124
    TLS1_3_VERSION = 0x0304
    SSL_VERIFY_PEER = 1
    SSL_OP_NO_TICKET = 1 << 14
    TLS_AES_128_GCM_SHA256 = b"\x13\x01"  # the suite's two-byte code, for SSL_CIPHER_find
    # int (*)(SSL *, const EVP_MD *, const unsigned char **id, size_t *idlen, SSL_SESSION **)
    USE_SESSION_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                      ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_size_t),
                                      ctypes.POINTER(ctypes.c_void_p))

    def __init__(self):
        ssl = ctypes.CDLL("libssl.so.3")
        crypto = ctypes.CDLL("libcrypto.so.3")
        p, i, s = ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p
        self.TLS_client_method = _bind(ssl, "TLS_client_method", p)
        self.SSL_CTX_new = _bind(ssl, "SSL_CTX_new", p, p)
        self.SSL_CTX_free = _bind(ssl, "SSL_CTX_free", None, p)
        self.SSL_CTX_ctrl = _bind(ssl, "SSL_CTX_ctrl", ctypes.c_long, p, i, ctypes.c_long, s)
        self.SSL_CTX_set_ciphersuites = _bind(ssl, "SSL_CTX_set_ciphersuites", i, p, s)
        self.SSL_CTX_set_options = _bind(ssl, "SSL_CTX_set_options", ctypes.c_uint64, p,
                                         ctypes.c_uint64)
        self.SSL_CTX_set_verify = _bind(ssl, "SSL_CTX_set_verify", None, p, i, p)
        self.SSL_CTX_set_psk_use_session_callback = _bind(
            ssl, "SSL_CTX_set_psk_use_session_callback", None, p, self.USE_SESSION_CB)
        self.SSL_new = _bind(ssl, "SSL_new", p, p)
        self.SSL_free = _bind(ssl, "SSL_free", None, p)
        self.SSL_set_bio = _bind(ssl, "SSL_set_bio", None, p, p, p)
        self.SSL_set_connect_state = _bind(ssl, "SSL_set_connect_state", None, p)
        self.SSL_do_handshake = _bind(ssl, "SSL_do_handshake", i, p)
        self.SSL_get_error = _bind(ssl, "SSL_get_error", i, p, i)
        self.SSL_shutdown = _bind(ssl, "SSL_shutdown", i, p)
        self.SSL_session_reused = _bind(ssl, "SSL_session_reused", i, p)
        self.SSL_read = _bind(ssl, "SSL_read", i, p, p, i)
        self.SSL_write = _bind(ssl, "SSL_write", i, p, s, i)
        self.SSL_CIPHER_find = _bind(ssl, "SSL_CIPHER_find", p, p, s)
        self.SSL_SESSION_new = _bind(ssl, "SSL_SESSION_new", p)
        self.SSL_SESSION_free = _bind(ssl, "SSL_SESSION_free", None, p)
        self.SSL_SESSION_set1_master_key = _bind(ssl, "SSL_SESSION_set1_master_key", i, p, s,
                                                 ctypes.c_size_t)
        self.SSL_SESSION_set_cipher = _bind(ssl, "SSL_SESSION_set_cipher", i, p, p)
        self.SSL_SESSION_set_protocol_version = _bind(ssl, "SSL_SESSION_set_protocol_version", i,
                                                      p, i)
        self.BIO_s_mem = _bind(crypto, "BIO_s_mem", p)
        self.BIO_new = _bind(crypto, "BIO_new", p, p)
        self.BIO_free = _bind(crypto, "BIO_free", i, p)
        self.BIO_read = _bind(crypto, "BIO_read", i, p, p, i)
        self.BIO_write = _bind(crypto, "BIO_write", i, p, s, i)
        self.BIO_ctrl_pending = _bind(crypto, "BIO_ctrl_pending", ctypes.c_size_t, p)
        self.ERR_get_error = _bind(crypto, "ERR_get_error", ctypes.c_ulong)
        self.ERR_reason_error_string = _bind(crypto, "ERR_reason_error_string", s, ctypes.c_ulong)
        self.ERR_clear_error = _bind(crypto, "ERR_clear_error", None)

    def error_text(self, fallback):
        """The reason of the first queued OpenSSL error; empties the queue."""
        reasons = []
        while code := self.ERR_get_error():
            reasons.append((self.ERR_reason_error_string(code) or b"").decode(errors="replace"))
        return next((r for r in reasons if r), fallback)


class TlsConnection:
    """A TLS 1.3 client over a connected socket, authenticated by the pre-shared key.

    OpenSSL works on two memory buffers and this class moves the bytes between them and the
    socket: so it sees what the peer sends first (an older node speaks without TLS) and every
    wait keeps to a deadline through the socket's time-out.
    """

    def __init__(self, sock, secret):
        self.lib = lib = _OpenSSL()
        self.sock = sock
        self.ctx = self.ssl = None
        self.head = b""  # the first bytes from the peer, until they show it is not an older node
        self.identity = ctypes.create_string_buffer(IDENTITY, len(IDENTITY))
        self.psk = derive_psk(secret, IDENTITY)
        # The TLS 1.3 way to offer an external key: a session holding the key as its secret, the
        # protocol version and a suite naming the key's hash (SHA-256, shared by both suites
        # offered). Unlike the older psk_client_callback, which OpenSSL 3 maps onto TLS 1.3 the
        # same way, it takes the identity as bytes and its length (no fixed buffer, no NUL).
        # The callback must outlive the context, so it is kept in self.
        self.use_session = lib.USE_SESSION_CB(self._use_session)
        try:
            self._configure()
        except BaseException:
            self.close()
            raise

    def _configure(self):
        lib = self.lib
        self.ctx = lib.SSL_CTX_new(lib.TLS_client_method())
        if not self.ctx:
            raise HandshakeError(lib.error_text("cannot create a TLS context"))
        ok = (lib.SSL_CTX_ctrl(self.ctx, lib.SSL_CTRL_SET_MIN_PROTO, lib.TLS1_3_VERSION, None) and
              lib.SSL_CTX_ctrl(self.ctx, lib.SSL_CTRL_SET_MAX_PROTO, lib.TLS1_3_VERSION, None) and
              lib.SSL_CTX_set_ciphersuites(self.ctx, CIPHER_SUITES) and
              lib.SSL_CTX_ctrl(self.ctx, lib.SSL_CTRL_SET_GROUPS_LIST, 0, GROUPS))
        if not ok:
            raise HandshakeError(lib.error_text("cannot configure TLS 1.3"))
        lib.SSL_CTX_set_options(self.ctx, lib.SSL_OP_NO_TICKET)  # asks for no session tickets
        # A node never sends a certificate. Should a peer answer with one instead of taking the
        # key, verifying it fails (no certificate is trusted), and the check after the
        # handshake refuses any session that did not use the key.
        lib.SSL_CTX_set_verify(self.ctx, lib.SSL_VERIFY_PEER, None)
        lib.SSL_CTX_set_psk_use_session_callback(self.ctx, self.use_session)
        self.ssl = lib.SSL_new(self.ctx)
        if not self.ssl:
            raise HandshakeError(lib.error_text("cannot create a TLS connection"))
        self.rbio = lib.BIO_new(lib.BIO_s_mem())  # bytes from the peer, read by OpenSSL
        self.wbio = lib.BIO_new(lib.BIO_s_mem())  # bytes for the peer, written by OpenSSL
        if not self.rbio or not self.wbio:
            for bio in (self.rbio, self.wbio):
                if bio:
                    lib.BIO_free(bio)
            raise HandshakeError(lib.error_text("cannot create TLS buffers"))
        lib.SSL_set_bio(self.ssl, self.rbio, self.wbio)  # the connection owns them from now on
        lib.SSL_set_connect_state(self.ssl)

    def shutdown(self):
        """Ends the TLS session cleanly (close_notify) before the socket is closed."""
        self.lib.SSL_shutdown(self.ssl)
        try:
            self._send_pending(time.monotonic() + 1)
        except OSError:
            pass

    def close(self):
        if self.ssl:
            self.lib.SSL_free(self.ssl)
        if self.ctx:
            self.lib.SSL_CTX_free(self.ctx)
        self.ssl = self.ctx = None

    def _use_session(self, ssl, md, identity_out, identity_len_out, session_out):
        # md is NULL, or the hash of the suite a HelloRetryRequest chose: always SHA-256 here.
        lib = self.lib
        session = lib.SSL_SESSION_new()
        cipher = lib.SSL_CIPHER_find(ssl, lib.TLS_AES_128_GCM_SHA256)
        if not session or not cipher or not (
                lib.SSL_SESSION_set1_master_key(session, self.psk, len(self.psk)) and
                lib.SSL_SESSION_set_cipher(session, cipher) and
                lib.SSL_SESSION_set_protocol_version(session, lib.TLS1_3_VERSION)):
            if session:
                lib.SSL_SESSION_free(session)
            return 0
        identity_out[0] = ctypes.addressof(self.identity)
        identity_len_out[0] = len(IDENTITY)
        session_out[0] = session  # OpenSSL frees it
        return 1

    def _send_pending(self, deadline):
        """Sends what OpenSSL has written (hello, finished, records, an alert)."""
        buf = ctypes.create_string_buffer(16384)
        while self.lib.BIO_ctrl_pending(self.wbio) > 0:
            n = self.lib.BIO_read(self.wbio, buf, len(buf))
            if n <= 0:
                break
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            self.sock.sendall(buf.raw[:n])

    def _receive(self, deadline):
        """Reads what the peer sent and hands it to OpenSSL. ConnectionError at its end."""
        self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the node closed the connection")
        if self.head is not None:
            self.head += data
            if OLD_HELLO.startswith(self.head[:len(OLD_HELLO)]):
                if len(self.head) >= len(OLD_HELLO):
                    raise OlderPeerError()
                return  # too few bytes to tell yet
            data, self.head = self.head, None
        self.lib.BIO_write(self.rbio, data, len(data))

    def handshake(self, deadline):
        lib = self.lib
        lib.ERR_clear_error()
        try:
            while True:
                ret = lib.SSL_do_handshake(self.ssl)
                err = lib.SSL_get_error(self.ssl, ret)
                self._send_pending(deadline)  # also the alert of a failed handshake
                if ret == 1:
                    break
                if err != lib.SSL_ERROR_WANT_READ:
                    raise HandshakeError(lib.error_text(f"TLS error {err}"))
                self._receive(deadline)
        except socket.timeout as e:
            raise HandshakeError(f"no answer within {DIAL_TIMEOUT} seconds") from e
        except ConnectionError as e:
            raise HandshakeError(str(e)) from e
        if not lib.SSL_session_reused(self.ssl):
            raise HandshakeError("the peer did not use the pre-shared key")

    def send(self, data, deadline):
        lib = self.lib
        lib.ERR_clear_error()
        # Memory buffers take every byte at once, so one SSL_write consumes all of data.
        if data and lib.SSL_write(self.ssl, data, len(data)) != len(data):
            raise ConnectionError("connection failed: " + lib.error_text("TLS write failed"))
        self._send_pending(deadline)

    def recv_exactly(self, n, deadline):
        lib = self.lib
        data = bytearray()
        buf = ctypes.create_string_buffer(16384)
        while len(data) < n:
            lib.ERR_clear_error()
            got = lib.SSL_read(self.ssl, buf, min(len(buf), n - len(data)))
            if got > 0:
                data += buf.raw[:got]
                continue
            err = lib.SSL_get_error(self.ssl, got)
            self._send_pending(deadline)
            if err == lib.SSL_ERROR_WANT_READ:
                self._receive(deadline)
            elif err == lib.SSL_ERROR_ZERO_RETURN:
                raise ConnectionError("the node closed the connection")
            else:
                # A changed, replayed, reordered or injected record ends up here.
                raise ConnectionError("connection failed: " + lib.error_text(f"TLS error {err}"))
        return bytes(data)


class Client:
    """One connection; calls one at a time (the protocol allows several in flight)."""

    def __init__(self, tls):
        self.tls = tls
        self.seq = 0

    def send_frame(self, value, deadline):
        body = msgpack.packb(value, use_bin_type=True)
        self.tls.send(struct.pack(">I", len(body)) + body, deadline)

    def recv_frame(self, deadline):
        (n,) = struct.unpack(">I", self.tls.recv_exactly(4, deadline))
        if n > MAX_FRAME:
            raise ConnectionError(f"frame of {n} bytes is over the limit")
        return msgpack.unpackb(self.tls.recv_exactly(n, deadline), raw=False)

    def call(self, method, arg):
        deadline = time.monotonic() + CALL_TIMEOUT
        self.seq += 1
        self.send_frame([REQUEST, self.seq, method, arg], deadline)
        while True:
            kind, seq, error, reply = self.recv_frame(deadline)
            if kind == RESPONSE and seq == self.seq:
                break
        if error is not None:
            raise RuntimeError(f"{method}: {error}")
        return reply


def main():
    if len(sys.argv) != 2:
        print("usage: rpc_example.py HOST:PORT", file=sys.stderr)
        return 2
    address = sys.argv[1]
    host, _, port = address.rpartition(":")
    secret = os.environ.get("HALYARD_RPC_SECRET", "").encode()
    try:
        family, kind, proto, _, sockaddr = socket.getaddrinfo(
            host or "127.0.0.1", int(port), socket.AF_INET, socket.SOCK_STREAM)[0]
        with socket.socket(family, kind, proto) as sock:
            deadline = time.monotonic() + DIAL_TIMEOUT
            sock.settimeout(DIAL_TIMEOUT)
            sock.connect(sockaddr)
            tls = TlsConnection(sock, secret)
            try:
                tls.handshake(deadline)
                client = Client(tls)
                print("Logic.Ping:", client.call("Logic.Ping", {}))
                info = client.call("Admin.SystemInfo", "")
                print("Admin.SystemInfo:")
                for key in sorted(info):
                    print(f"  {key}: {info[key]}")
                tls.shutdown()
            finally:
                tls.close()
    except OlderPeerError:
        print(f"rpc_example: {address} speaks the RPC protocol of an older version (no TLS); "
              "upgrade it", file=sys.stderr)
        return 1
    except HandshakeError as e:
        # A peer that refuses the key sends an alert ("... alert illegal parameter", "... alert
        # decrypt error", "... alert handshake failure"): a wrong secret, or not a node.
        hint = " (is HALYARD_RPC_SECRET the node's secret?)" if "alert" in str(e) else ""
        print(f"rpc_example: {address}: handshake failed: {e}{hint}", file=sys.stderr)
        return 1
    except (OSError, RuntimeError, ValueError) as e:
        print(f"rpc_example: {address}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
