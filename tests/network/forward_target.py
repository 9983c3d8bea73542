# A local web server standing in for the one behind the forward rule: it appends every byte it receives to a
# record file and answers by path.
#   forward_target.py PORT RECORD
import http.server
import sys
import time

record = sys.argv[2]


class Tee:
    def __init__(self, f):
        self.f = f

    def _keep(self, b):
        with open(record, "ab") as out:
            out.write(b)
        return b

    def readline(self, *a):
        return self._keep(self.f.readline(*a))

    def read(self, *a):
        return self._keep(self.f.read(*a))

    def close(self):
        self.f.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = Tee(self.rfile)

    def log_message(self, *a):
        pass

    def answer(self, body, headers=None):
        self.send_response(200)
        for k, v in (headers or {"Content-Length": str(len(body))}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/calora/ten":
            # Announces ten bytes and sends more: only the ten may reach the client.
            self.answer(b"0123456789EXTRA", {"Content-Length": "10"})
            self.close_connection = True
        elif self.path == "/calora/nolength":
            self.answer(b"until close", {"Content-Type": "text/plain"})
            self.close_connection = True
        elif self.path == "/calora/chunked":
            self.answer(b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {"Transfer-Encoding": "chunked"})
        elif self.path == "/calora/silent":
            time.sleep(4)
            self.close_connection = True
        else:
            self.answer(("calora " + self.path).encode())

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.answer(b"posted " + self.rfile.read(n))


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
