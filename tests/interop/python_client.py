"""Python's http.client against a greeter on 127.0.0.1:8080: prints what it saw, exits 1 on a mismatch."""
import http.client
import sys

failures = 0


def check(what, expected, actual):
    global failures
    if expected != actual:
        failures += 1
        print(f"FAIL: {what}: expected {expected!r}, got {actual!r}")


def saw(text):
    print(f"http.client saw: {text}")


class CountingConnection(http.client.HTTPConnection):
    """Counts the TCP connects, so that reuse of one connection shows."""

    connects = 0

    def connect(self):
        CountingConnection.connects += 1
        super().connect()


class Http10Connection(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


def main():
    conn = CountingConnection("127.0.0.1", 8080, timeout=10)

    conn.request("GET", "/world")
    r = conn.getresponse()
    body = r.read()
    check("GET status", (200, "OK"), (r.status, r.reason))
    check("GET body", b'Hello, "/world"', body)
    check("GET type", "text/plain; charset=utf-8", r.getheader("Content-Type"))
    check("GET length", "15", r.getheader("Content-Length"))
    saw(f"GET /world -> {r.status} {r.reason}, {body.decode()}, fields {[k for k, _ in r.getheaders()]}")

    conn.request("HEAD", "/world")
    r = conn.getresponse()
    body = r.read()
    check("HEAD", (200, "15", b""), (r.status, r.getheader("Content-Length"), body))
    saw(f"HEAD /world -> {r.status}, Content-Length {r.getheader('Content-Length')}, no body")

    conn.request("POST", "/form", body=b"a=1&b=2", headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = conn.getresponse()
    body = r.read()
    check("POST", (200, b'Hello, "/form"'), (r.status, body))
    saw(f"POST /form with a 7-byte body -> {r.status}, {body.decode()}")

    conn.request("GET", "/%3Cb%3E%26%27%22?q=1")
    r = conn.getresponse()
    body = r.read()
    check("escaped", b'Hello, "/&lt;b&gt;&amp;&#39;&#34;"', body)
    saw(f"GET /%3Cb%3E%26%27%22?q=1 -> {body.decode()}")

    conn.request("GET", "/caf%C3%A9/%FF/%09")
    r = conn.getresponse()
    body = r.read()
    check("quoted", 'Hello, "/café/\\xff/\\t"'.encode(), body)
    saw(f"GET /caf%C3%A9/%FF/%09 -> {body.decode()}")

    conn.request("GET", "//x/./y")
    r = conn.getresponse()
    body = r.read()
    check("redirect", (301, "/x/y", b'<a href="/x/y">Moved Permanently</a>.\n\n'),
          (r.status, r.getheader("Location"), body))
    saw(f"GET //x/./y -> {r.status} {r.reason}, Location {r.getheader('Location')}")

    long_path = "/" + "b" * 2100
    conn.request("GET", long_path)
    r = conn.getresponse()
    body = r.read()
    check("chunked", ("chunked", None), (r.getheader("Transfer-Encoding"), r.getheader("Content-Length")))
    check("long body", f'Hello, "{long_path}"'.encode(), body)
    saw(f"GET /b...b (2100 letters) -> Transfer-Encoding {r.getheader('Transfer-Encoding')}, {len(body)} bytes")

    check("connects for seven requests", 1, CountingConnection.connects)
    saw(f"seven requests on {CountingConnection.connects} connection")
    conn.close()

    old = Http10Connection("127.0.0.1", 8080, timeout=10)
    old.request("GET", "/old")
    r = old.getresponse()
    body = r.read()
    check("HTTP/1.0", (10, 200, b'Hello, "/old"', None, True),
          (r.version, r.status, body, r.getheader("Connection"), r.will_close))
    saw(f"GET /old at HTTP/1.0 -> version {r.version}, {r.status}, {body.decode()}, will close: {r.will_close}")
    old.close()

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
