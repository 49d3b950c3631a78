"""A loopback HTTP(S) server for the end-to-end tests: 127.0.0.1 only, a free port, a thread of its own."""
import http.server
import threading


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
