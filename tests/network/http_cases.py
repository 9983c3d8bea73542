# Sends each request of a case file with http.client on a connection of its own and prints, per case, the
# status, the header lines and the body, each in hex, separated by tabs.
#   case line: METHOD <tab> PATH <tab> header lines (hex of "Name: value\r\n"...) <tab> body (hex)
import http.client
import sys

port = int(sys.argv[1])
for line in open(sys.argv[2], encoding="ascii"):
    method, path, headers, body = line.rstrip("\n").split("\t")
    fields = {}
    for h in bytes.fromhex(headers).decode("latin-1").split("\r\n"):
        if h:
            name, value = h.split(": ", 1)
            fields[name] = value
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=bytes.fromhex(body) if body else None, headers=fields)
        r = conn.getresponse()
        data = r.read()
        block = "".join(f"{k}: {v}\r\n" for k, v in r.getheaders())
        print(r.status, block.encode("latin-1").hex(), data.hex(), sep="\t")
    except Exception as e:
        print(0, str(e).encode().hex(), "", sep="\t")
    finally:
        conn.close()
