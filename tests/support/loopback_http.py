"""A loopback HTTP(S) server for the end-to-end tests: 127.0.0.1 only, a free port, a thread of its own; a
throw-away certificate for it and a launcher that makes the client trust that certificate; a plain listener
that only counts the connections it gets, on loopback or on this machine's address outside it."""
import fcntl
import http.server
import os
import socket
import ssl
import struct
import subprocess
import threading

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SIOCGIFADDR = 0x8915


class LoopbackHttpServer:
    """Serves `handler` (a BaseHTTPRequestHandler class), over TLS when an ssl `context` is given, until stop()."""

    def __init__(self, handler, context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        scheme = "http"
        if context:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.origin = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def can_trust_test_certificates():
    """Whether a private mount namespace can be made here (client_trusting needs one)."""
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def make_certificate(root):
    """A throw-away certificate for 127.0.0.1 made in `root`: its file and a server context that serves it."""
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return cert, context


def client_trusting(root, cert, client):
    """A launcher, written to `root`, that runs `client` in a private mount namespace in which `cert` is the
    system's bundle: the client then trusts the test server (and nothing else)."""
    wrapper = os.path.join(root, "client.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare -m sh -c \'mount --bind "$1" ' + SYSTEM_BUNDLE +
                ' && shift && exec "$@"\' sh "' + cert + '" "' + client + '" "$@"\n')
    os.chmod(wrapper, 0o700)
    return wrapper


def machine_ipv4():
    """This machine's first IPv4 address outside 127.0.0.0/8, or None: a server bound there stands for another
    computer, reached without leaving this one."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for _, name in socket.if_nameindex():
            try:
                packed = fcntl.ioctl(probe.fileno(), SIOCGIFADDR, struct.pack("256s", name[:15].encode()))
            except OSError:
                continue  # no IPv4 address on this interface
            address = socket.inet_ntoa(packed[20:24])
            if not address.startswith("127."):
                return address
    finally:
        probe.close()
    return None


class CountingListener:
    """A plain TCP listener on `host` (127.0.0.1 unless told) that accepts and at once closes each connection,
    counting them."""

    def __init__(self, host="127.0.0.1"):
        self.connections = 0
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind((host, 0))
        self.socket.listen(16)
        self.socket.settimeout(0.05)
        self.origin = f"http://{host}:{self.socket.getsockname()[1]}"
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                connection, _ = self.socket.accept()
            except socket.timeout:
                continue
            self.connections += 1
            connection.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.socket.close()
