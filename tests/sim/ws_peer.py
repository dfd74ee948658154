"""A scriptable TLS WebSocket server for the C++ client's unit tests.

    /usr/bin/python3 tests/sim/ws_peer.py CERTDIR [--unix PATH] [--proxy]

Makes the test certificates in CERTDIR (tests/sim/certs.py) and serves any
path with them, on 127.0.0.1 (or the Unix socket PATH). With --proxy it also
runs an HTTP CONNECT proxy on 127.0.0.1 that forwards to any host and port,
and the same proxy behind TLS (an https:// proxy, with the server's
certificate, which names localhost).
One JSON object per line goes to standard output:

    {"event": "listening", "port": N, "proxy": M, "tls_proxy": K, "ca": "CERTDIR/ca.pem"}
    {"event": "connect", "path": "/streams?x=1", "host": "localhost:N"}
    {"event": "binary" | "text", "data": HEX}
    {"event": "ping" | "pong", "data": HEX}       frames the client sent
    {"event": "close", "data": HEX}               the client's close frame payload
    {"event": "closed"}
    {"event": "proxied", "target": "host:port", "request": TEXT, "tls": BOOL}

and commands come one per line on standard input:

    {"cmd": "send", "data": HEX}                  a binary message
    {"cmd": "ping", "data": HEX}
    {"cmd": "close", "code": 1000 | null}         a close frame (null: no status)
    {"cmd": "raw", "data": HEX}                   bytes as they are (hand-made frames)
    {"cmd": "drop"}                               abort the TCP connection
"""

import argparse
import asyncio
import json
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from websockets.frames import OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT  # noqa: E402
from websockets.legacy.server import WebSocketServerProtocol, serve, unix_serve  # noqa: E402

from tests.sim.certs import ensure_certs  # noqa: E402


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Protocol(WebSocketServerProtocol):
    async def read_frame(self, max_size):
        # Every frame is reported as it is read, so events keep wire order.
        frame = await super().read_frame(max_size)
        kinds = {OP_PING: "ping", OP_PONG: "pong", OP_CLOSE: "close", OP_TEXT: "text", OP_BINARY: "binary"}
        if frame.opcode in kinds:
            emit(event=kinds[frame.opcode], data=bytes(frame.data).hex())
        return frame

    async def pong(self, data=b""):
        pass  # the tests see pings; answering is not what they check


current = []


async def handler(ws):
    current.append(ws)
    emit(event="connect", path=ws.path, host=ws.request_headers.get("Host", ""))
    try:
        async for _ in ws:
            pass
    except Exception:
        pass
    finally:
        await ws.wait_closed()
        emit(event="closed")


async def command(line):
    cmd = json.loads(line)
    ws = current[-1]
    if cmd["cmd"] == "send":
        await ws.send(bytes.fromhex(cmd["data"]))
    elif cmd["cmd"] == "ping":
        await ws.write_frame(True, OP_PING, bytes.fromhex(cmd.get("data", "")))
    elif cmd["cmd"] == "close":
        code = cmd.get("code")
        await ws.write_close_frame(_Close(code or 1005), b"" if code is None else None)
    elif cmd["cmd"] == "raw":
        ws.transport.write(bytes.fromhex(cmd["data"]))
    elif cmd["cmd"] == "drop":
        ws.transport.abort()


class _Close:
    """Serializes as a close payload with a status and no reason."""

    def __init__(self, code):
        self.code = code

    def serialize(self):
        return struct.pack("!H", self.code)


async def proxy_conn(reader, writer, tls=False):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = await reader.read(1024)
        if not chunk:
            writer.close()
            return
        head += chunk
    target = head.split(b" ")[1].decode()
    emit(event="proxied", target=target, request=head.decode(errors="replace"), tls=tls)
    _, port = target.rsplit(":", 1)
    # Every target is the peer itself: the client's host name is only for show.
    up_r, up_w = await asyncio.open_connection("127.0.0.1", int(port))
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

    async def pipe(r, w):
        try:
            while data := await r.read(65536):
                w.write(data)
                await w.drain()
        except Exception:
            pass
        finally:
            w.close()

    await asyncio.gather(pipe(reader, up_w), pipe(up_r, writer))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("certdir")
    ap.add_argument("--unix")
    ap.add_argument("--proxy", action="store_true")
    opts = ap.parse_args()
    certs = ensure_certs(Path(opts.certdir))
    import ssl
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(certs.server_cert, certs.server_key)
    common = dict(ssl=ctx, create_protocol=Protocol, max_size=None, ping_interval=None, compression=None,
                  close_timeout=2)
    if opts.unix:
        server = await unix_serve(handler, opts.unix, **common)
        port = 0
    else:
        server = await serve(handler, "127.0.0.1", 0, **common)
        port = server.sockets[0].getsockname()[1]
    proxy_port = tls_proxy_port = 0
    if opts.proxy:
        proxy = await asyncio.start_server(proxy_conn, "127.0.0.1", 0)
        proxy_port = proxy.sockets[0].getsockname()[1]
        tls_proxy = await asyncio.start_server(lambda r, w: proxy_conn(r, w, tls=True), "127.0.0.1", 0, ssl=ctx)
        tls_proxy_port = tls_proxy.sockets[0].getsockname()[1]
    emit(event="listening", port=port, proxy=proxy_port, tls_proxy=tls_proxy_port, ca=str(certs.ca_cert))
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 26)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while line := await reader.readline():
        await command(line)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
