#!/usr/bin/env python3
"""A local HTTPS server that requires a client certificate (TLS 1.2) and greets the
certificate's subject. Logs one line per request with the subject to --log, after the page
has been sent."""
import argparse
import http.server
import ssl
import sys


def subject_text(cert):
    parts = []
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            parts.append(f"{key}={value}")
    return ", ".join(parts)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        cert = self.connection.getpeercert() or {}
        subject = subject_text(cert)
        cn = ""
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        body = (
            # No icon to fetch: one request, one TLS connection, one client signature.
            "<!doctype html><html><head><meta charset='utf-8'><title>网上银行</title>"
            "<link rel='icon' href='data:,'></head>"
            "<body style='font-family: sans-serif; margin: 3em'>"
            f"<h1>欢迎, {cn}</h1><p>Logged in with the client certificate</p>"
            f"<p><b>Subject:</b> {subject}</p>"
            f"<p><b>Protocol:</b> {self.connection.version()}</p></body></html>"
        ).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        # Logged once the page is out, so a watcher of the log sees the page served.
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(f"GET {self.path} subject: {subject}\n")

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # The key signs with PKCS #1 v1.5 only; TLS 1.3 client authentication needs RSA-PSS.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)
    ctx.load_verify_locations(a.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    srv = http.server.HTTPServer(("127.0.0.1", a.port), Handler)
    srv.log_path = a.log
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
