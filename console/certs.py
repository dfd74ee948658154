"""Test certificates made with the openssl command-line tool.

`ensure_certs(dir)` makes (or reuses) in `dir`:
- ca.pem / ca.key: the test CA the agent is told to trust;
- server.pem / server.key: signed by the CA for localhost and 127.0.0.1;
- other.pem / other.key: signed by the CA for another host name only
  (OTHER_HOST), to check that the agent verifies the host name;
- rogue-ca.pem and rogue-server.pem / rogue-server.key: a localhost
  certificate from a CA the agent does not trust.
"""

import os
import secrets
import subprocess
from dataclasses import dataclass
from pathlib import Path

OTHER_HOST = "manager.other.test"
CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(map(str, args)), r.stderr))


def make_ca(directory, name, common_name):
    """A self-signed CA: returns (cert path, key path)."""
    d = Path(directory)
    cert, key = d / (name + ".pem"), d / (name + ".key")
    _openssl("req", "-x509", *CURVE, "-keyout", key, "-out", cert, "-days", "3650",
             "-subj", "/O=Test/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    return cert, key


def make_server_cert(directory, name, ca_cert, ca_key, dns_names, ips=()):
    """A server certificate signed by the CA for the given names and IP
    addresses: returns (cert path, key path)."""
    d = Path(directory)
    cert, key, csr, ext = (d / (name + s) for s in (".pem", ".key", ".csr", ".ext"))
    san = ",".join(["DNS:" + n for n in dns_names] + ["IP:" + ip for ip in ips])
    ext.write_text("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % san)
    _openssl("req", "-new", *CURVE, "-keyout", key, "-out", csr, "-subj", "/O=Test/CN=" + dns_names[0], cwd=d)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
             "-set_serial", "0x" + secrets.token_hex(8), "-days", "825", "-extfile", ext, "-out", cert, cwd=d)
    csr.unlink()
    ext.unlink()
    return cert, key


@dataclass(frozen=True)
class CertSet:
    dir: Path
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path
    other_cert: Path
    other_key: Path
    rogue_ca_cert: Path
    rogue_server_cert: Path
    rogue_server_key: Path
    other_host: str = OTHER_HOST


def ensure_certs(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    files = dict(
        ca_cert=d / "ca.pem", ca_key=d / "ca.key",
        server_cert=d / "server.pem", server_key=d / "server.key",
        other_cert=d / "other.pem", other_key=d / "other.key",
        rogue_ca_cert=d / "rogue-ca.pem", rogue_server_cert=d / "rogue-server.pem",
        rogue_server_key=d / "rogue-server.key",
    )
    if not all(p.exists() for p in files.values()):
        ca, ca_key = make_ca(d, "ca", "Manager Test CA")
        make_server_cert(d, "server", ca, ca_key, ["localhost"], ["127.0.0.1"])
        make_server_cert(d, "other", ca, ca_key, [OTHER_HOST])
        rogue, rogue_key = make_ca(d, "rogue-ca", "Untrusted Test CA")
        make_server_cert(d, "rogue-server", rogue, rogue_key, ["localhost"], ["127.0.0.1"])
    return CertSet(dir=d, **files)


@dataclass(frozen=True)
class ConsoleCerts:
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path
    names: tuple


def _is_ip(name):
    import ipaddress
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def ensure_console_certs(directory, names):
    """The console's own CA (made once, kept across restarts: agents trust
    it) and a server certificate for `names` (host names and addresses),
    made again whenever the names change."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    os.chmod(d, 0o700)
    names = tuple(dict.fromkeys(n for n in names if n))
    ca, ca_key = d / "ca.pem", d / "ca.key"
    if not (ca.exists() and ca_key.exists()):
        make_ca(d, "ca", "Orvo Console CA")
    server, server_key, recorded = d / "server.pem", d / "server.key", d / "server.names"
    if not (server.exists() and server_key.exists() and recorded.exists()
            and tuple(recorded.read_text().split()) == names):
        dns = [n for n in names if not _is_ip(n)] or ["localhost"]
        make_server_cert(d, "server", ca, ca_key, dns, [n for n in names if _is_ip(n)])
        recorded.write_text("\n".join(names) + "\n")
    for key in (ca_key, server_key):
        os.chmod(key, 0o600)
    return ConsoleCerts(ca, ca_key, server, server_key, names)


def ensure_page_cert(certs, names):
    """A certificate for the page, from the console's CA (`certs`, a
    ConsoleCerts), for `names`: made again whenever the names change.
    Returns (cert path, key path)."""
    d = certs.ca_cert.parent
    names = tuple(dict.fromkeys(n for n in names if n))
    cert, key, recorded = d / "page.pem", d / "page.key", d / "page.names"
    if not (cert.exists() and key.exists() and recorded.exists()
            and tuple(recorded.read_text().split()) == names):
        dns = [n for n in names if not _is_ip(n)] or ["localhost"]
        make_server_cert(d, "page", certs.ca_cert, certs.ca_key, dns, [n for n in names if _is_ip(n)])
        recorded.write_text("\n".join(names) + "\n")
    os.chmod(key, 0o600)
    return cert, key
