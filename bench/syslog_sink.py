"""A system log socket for the agents a benchmark starts.

Without a socket at the device's /dev/log the agent retries the system log
for its first seconds and then logs to standard output: a benchmark would
measure that fallback instead of the router, where a system logger always
listens.  The records are read and dropped by one thread.

    sinks = SyslogSinks([device.syslog_path, ...])   # before the agents start
    ...
    sinks.close()
"""

import os
import selectors
import socket
import threading
from pathlib import Path


class SyslogSinks:
    def __init__(self, paths):
        self.records = 0
        self._selector = selectors.DefaultSelector()
        self._socks = []
        self._paths = [Path(p) for p in paths]
        for path in self._paths:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.unlink(missing_ok=True)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(str(path))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self._selector.register(sock, selectors.EVENT_READ)
            self._socks.append(sock)
        self._wake_r, self._wake_w = os.pipe()
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._drain, name="syslog-sinks", daemon=True)
        self._thread.start()

    def _drain(self):
        while True:
            for key, _ in self._selector.select():
                if key.fileobj == self._wake_r:
                    return
                key.fileobj.recv(65536)
                self.records += 1

    def close(self):
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        for sock in self._socks:
            sock.close()
        for path in self._paths:
            path.unlink(missing_ok=True)
        os.close(self._wake_r)
        os.close(self._wake_w)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
