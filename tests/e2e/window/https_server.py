#!/usr/bin/env python3
"""HTTPS on a free loopback port for the window tests: serves ROOT, records every requested path.

  https_server.py ROOT CERT KEY LOG

Prints the port as the first line of its output once it listens; appends each request's path to
LOG as one line.
"""
import http.server
import ssl
import sys


def main():
    root, cert, key, log = sys.argv[1:5]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.path + "\n")
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
