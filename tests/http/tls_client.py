#!/usr/bin/env python3
"""TLS clients for the HTTPS tests, built on Python's ssl module. Each command checks what it
sees, prints one line per fact the C++ test may look at, and exits 1 on the first fault.

Usage: tls_client.py COMMAND HOST PORT [CAFILE] [ARG]
  keepalive  N requests on one verified connection (TLS version, ALPN, the same socket)
  chunked    a POST of ARG bytes sent with chunked transfer coding
  large      a POST of ARG bytes with Content-Length, answered with its count
  split      one request whose TLS records leave the client in pieces of 1 to 7 bytes
  resume     a second connection resuming the first one's session (ARG: 1.2 or 1.3)
  strict     a connection verified with the strict X.509 checks
  plain      a TLS handshake against a port that speaks plain HTTP (must fail, not hang)
"""

import http.client
import socket
import ssl
import sys

WAIT = 20.0  # seconds any single step may take


def fail(text):
    print("FAULT: " + text, flush=True)
    sys.exit(1)


def context(cafile, version=None, strict=False):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    if strict:
        ctx.verify_flags |= ssl.VERIFY_X509_STRICT
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def connection(host, port, ctx):
    return http.client.HTTPSConnection(host, port, context=ctx, timeout=WAIT)


def expect_ok(response, body_start=b""):
    body = response.read()
    if response.status != 200:
        fail("status %d: %r" % (response.status, body[:200]))
    if not body.startswith(body_start):
        fail("body %r" % body[:200])
    return body


def keepalive(host, port, cafile, count):
    conn = connection(host, port, context(cafile))
    sock = None
    for i in range(int(count)):
        conn.request("GET", "/hello?n=%d" % i)
        body = expect_ok(conn.getresponse(), b"Hello over TLS")
        if sock is None:
            sock = conn.sock
            print("version", sock.version())
            print("alpn", sock.selected_alpn_protocol())
            print("cipher", sock.cipher()[0])
        elif conn.sock is not sock:
            fail("request %d came on a new connection" % i)
        print("body", body.decode().strip())
    conn.close()
    print("requests", count)


def post(host, port, cafile, size, chunked):
    size = int(size)
    piece = b"0123456789abcdef" * 4096  # 64 KiB

    def pieces():
        left = size
        while left > 0:
            yield piece[:min(left, len(piece))]
            left -= min(left, len(piece))

    conn = connection(host, port, context(cafile))
    headers = {"Content-Type": "application/octet-stream"}
    if chunked:
        conn.request("POST", "/upload", body=pieces(), headers=headers, encode_chunked=True)
    else:
        headers["Content-Length"] = str(size)
        conn.request("POST", "/upload", body=pieces(), headers=headers)
    body = expect_ok(conn.getresponse(), b"received ")
    print(body.decode().strip())
    # The connection stays usable after the body: the framing held.
    conn.request("GET", "/hello")
    expect_ok(conn.getresponse(), b"Hello over TLS")
    conn.close()


def split(host, port, cafile):
    """The TLS engine runs over memory buffers; every byte it emits goes out in tiny sends."""
    ctx = context(cafile)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=host)
    sock = socket.create_connection((host, port), timeout=WAIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sends = 0

    def flush():
        nonlocal sends
        data = outgoing.read()
        size = 1
        while data:
            sock.sendall(data[:size])
            data = data[size:]
            sends += 1
            size = size % 7 + 1

    def pump(step):
        while True:
            try:
                return step()
            except ssl.SSLWantReadError:
                flush()
                chunk = sock.recv(65536)
                if not chunk:
                    fail("the server closed the connection")
                incoming.write(chunk)

    pump(tls.do_handshake)
    flush()
    request = b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    tls.write(request)
    flush()
    response = b""
    while True:
        try:
            data = pump(lambda: tls.read(65536))
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
        if not data:
            break
        response += data
        if b"\r\n\r\n" in response:
            head, _, rest = response.partition(b"\r\n\r\n")
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(rest) >= length[0]:
                break
    sock.close()
    if not response.startswith(b"HTTP/1.1 200") or b"Hello over TLS" not in response:
        fail("response %r" % response[:300])
    print("version", tls.version())
    print("sends", sends)
    print("split ok")


def resume(host, port, cafile, version):
    ctx = context(cafile, version)
    first = connection(host, port, ctx)
    first.request("GET", "/hello")
    expect_ok(first.getresponse())
    session = first.sock.session  # TLS 1.3 tickets came with the first response
    print("first", first.sock.version(), "reused", first.sock.session_reused)
    first.close()
    raw = socket.create_connection((host, port), timeout=WAIT)
    tls = ctx.wrap_socket(raw, server_hostname=host, session=session)
    tls.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        fail("response %r" % data[:200])
    print("second", tls.version(), "reused", tls.session_reused)
    tls.close()


def strict(host, port, cafile):
    conn = connection(host, port, context(cafile, strict=True))
    conn.request("GET", "/hello")
    expect_ok(conn.getresponse(), b"Hello over TLS")
    print("strict ok", conn.sock.version())
    conn.close()


def plain(host, port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host, port), timeout=WAIT)
    try:
        ctx.wrap_socket(raw, server_hostname=host)
    except socket.timeout:
        fail("the handshake hung")
    except (ssl.SSLError, ConnectionError) as error:
        print("refused:", type(error).__name__, error)
        return
    fail("a TLS handshake succeeded against a plain port")


def main():
    command, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rest = sys.argv[4:]
    if command == "keepalive":
        keepalive(host, port, rest[0], rest[1])
    elif command == "chunked":
        post(host, port, rest[0], rest[1], chunked=True)
    elif command == "large":
        post(host, port, rest[0], rest[1], chunked=False)
    elif command == "split":
        split(host, port, rest[0])
    elif command == "resume":
        resume(host, port, rest[0], rest[1])
    elif command == "strict":
        strict(host, port, rest[0])
    elif command == "plain":
        plain(host, port)
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
