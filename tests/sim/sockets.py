"""Options of another process's TCP sockets, read from the sockets
themselves: each is copied into this process with pidfd_getfd(2) (root, or
the right to trace the process) and asked with getsockopt.

    tcp_sockets(pid, port)   [(fd, local port)] connected to remote `port`
    nodelay(pid, fd)         its TCP_NODELAY (bool)
"""

import ctypes
import os
import socket

_SYS_PIDFD_GETFD = 438  # the same number on every architecture
_libc = ctypes.CDLL(None, use_errno=True)


def _inodes_to_ports(pid, port):
    """{socket inode: local port} of pid's TCP connections to remote `port`."""
    found = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, inode = fields[1], fields[2], int(fields[9])
                    if int(remote.rsplit(":", 1)[1], 16) == port and inode:
                        found[inode] = int(local.rsplit(":", 1)[1], 16)
        except FileNotFoundError:
            pass
    return found


def tcp_sockets(pid, port):
    ports = _inodes_to_ports(pid, port)
    out = []
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:[") and int(target[8:-1]) in ports:
            out.append((int(name), ports[int(target[8:-1])]))
    return sorted(out)


def nodelay(pid, fd):
    pidfd = os.pidfd_open(pid)
    try:
        copy = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
        if copy < 0:
            err = ctypes.get_errno()
            raise OSError(err, "pidfd_getfd: " + os.strerror(err))
    finally:
        os.close(pidfd)
    s = socket.socket(fileno=copy)
    try:
        return bool(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
    finally:
        s.close()
