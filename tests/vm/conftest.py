"""Fixtures of the virtual router's tests (tests marked `vm`; run with
scripts/router-vm test).

    vm_image            the cached image (router/vm/build.py over build-armhf/)
    vm_certs            test CA and a manager certificate for 10.0.2.2
    manager             a ManagerSim on the host, reached by the guest as
                        wss://10.0.2.2:8443/manager
    router              a RouterVM forwarding 8443 to the manager, seeded with
                        the CA (not yet booted); `router.forwards` may gain more
                        ports before boot
    files_server        an HTTP server on the host (guest: http://10.0.2.2:8080)
"""

import http.server
import os
import sys
import threading
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from tests.sim.certs import ensure_certs, make_server_cert  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402
from tests.vm.router import GUEST_HOST, RouterVM, build_image  # noqa: E402

SERIAL = "RL5021340012"  # router/vm/root/etc/default/agent
MANAGER_PORT = 8443
FILES_PORT = 8080
DEVICE_MESSAGE = "com.velmora.device.messages.DeviceMessage"


def pytest_configure(config):
    config.addinivalue_line("markers", "vm: boots the virtual router (qemu-system-arm; scripts/router-vm test)")


def pytest_collection_modifyitems(items):
    for item in items:
        item.add_marker(pytest.mark.vm)


@pytest.fixture(scope="session")
def vm_image():
    build = REPO_ROOT / os.environ.get("ARMHF_BUILD_DIR", "build-armhf")
    if not (build / "agent/main/agent").exists():
        pytest.fail("no armhf build in %s: run scripts/cross-build" % build, pytrace=False)
    return build_image(build)


@pytest.fixture(scope="session")
def vm_certs(tmp_path_factory):
    certs = ensure_certs(tmp_path_factory.mktemp("certs"))
    cert, key = make_server_cert(certs.dir, "vm-manager", certs.ca_cert, certs.ca_key, ["manager"], [GUEST_HOST])
    return certs, cert, key


@pytest.fixture
def manager(vm_certs):
    _, cert, key = vm_certs
    # Pings as a manager sends them keep the session alive while the guest,
    # emulated, is slow to answer.
    sim = ManagerSim(str(cert), str(key), ping_every=10)
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def router(vm_image, vm_certs, manager, tmp_path):
    certs, _, _ = vm_certs
    vm = RouterVM(vm_image, tmp_path / "vm", forwards={MANAGER_PORT: manager.port})
    vm.seed({"/vlmr/etc/manager-ca.pem": certs.ca_cert.read_bytes()})
    yield vm
    vm.close()


class FilesServer:
    """Serves `files` {path: bytes} over HTTP on the host."""

    def __init__(self):
        self.files = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True, name="vm-files").start()

    def url(self, path):
        return "http://%s:%d%s" % (GUEST_HOST, FILES_PORT, path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def files_server(router):
    s = FilesServer()
    router.forwards[FILES_PORT] = s.port
    yield s
    s.close()


def request(rid, type, data=None):
    return {"requestId": rid, "deviceId": SERIAL, "type": type, "@class": DEVICE_MESSAGE,
            "state": "None", "partial": False, "data": data}
