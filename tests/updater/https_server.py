# A local HTTPS server for the updater tests: serves ROOT, logs every request path to
# LOG, answers /status/N with status N and an empty body, /redirect?to=URL with a 302
# to URL, and /trickle/PATH?chunk=N&every=MS[&announce=L] with the file PATH in pieces
# of N bytes, one every MS milliseconds (its whole length announced, or L). Writes its
# port to PORTFILE once it listens on 127.0.0.1.
import http.server
import os
import ssl
import sys
import time
import urllib.parse

root, cert, key, portfile, log = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/status/"):
            self.send_response(int(url.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(url.query)["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path.startswith("/trickle/"):
            query = urllib.parse.parse_qs(url.query)
            chunk, every = int(query["chunk"][0]), int(query["every"][0]) / 1000
            with open(os.path.join(root, url.path[len("/trickle/"):]), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", query.get("announce", [str(len(body))])[0])
            self.end_headers()
            try:
                for i in range(0, len(body), chunk):
                    self.wfile.write(body[i:i + chunk])
                    time.sleep(every)
            except OSError:
                pass  # the client gave up, as it should
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
