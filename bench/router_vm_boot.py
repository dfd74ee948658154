#!/usr/bin/python3
"""Power-on to registration on the virtual router (tests/vm): the image is
built (or taken from its cache), then booted --boots times, each on a fresh
overlay; for every boot the seconds from qemu's start to the end of the boot
scripts, to the agent's registration and to its answer to a first
GetConfiguration.  Prints each boot and the medians.

    /usr/bin/python3 bench/router_vm_boot.py [--boots 10] [--cpus 2]
"""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from tests.sim.certs import ensure_certs, make_server_cert  # noqa: E402
from tests.sim.manager import ManagerSim  # noqa: E402
from tests.vm.conftest import MANAGER_PORT, request  # noqa: E402
from tests.vm.router import GUEST_HOST, RouterVM, build_image  # noqa: E402
from tests.vm.test_boot import wait_registered  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boots", type=int, default=10)
    ap.add_argument("--cpus", type=int, default=2)
    a = ap.parse_args()
    started = time.monotonic()
    image = build_image()
    print("image: %s (%.1f s)" % (image, time.monotonic() - started))
    with tempfile.TemporaryDirectory(prefix="router-vm-boot.") as tmp:
        tmp = Path(tmp)
        certs = ensure_certs(tmp / "certs")
        cert, key = make_server_cert(certs.dir, "vm", certs.ca_cert, certs.ca_key, ["manager"], [GUEST_HOST])
        rows = []
        for i in range(a.boots):
            manager = ManagerSim(str(cert), str(key))
            manager.start()
            vm = RouterVM(image, tmp / ("vm%d" % i), forwards={MANAGER_PORT: manager.port}, cpus=a.cpus)
            vm.seed({"/vlmr/etc/manager-ca.pem": certs.ca_cert.read_bytes()})
            try:
                vm.boot()
                up = vm.wait_up()
                session, registered = wait_registered(vm, manager)
                before = len(session.received)
                manager.send(request("g1", "GetConfiguration"), session=session)
                manager.wait_message(type="GetConfigurationResponse", since=before, timeout=120)
                answered = time.monotonic() - vm.power_on
            finally:
                vm.close()
                manager.stop()
            rows.append((up, registered, answered))
            print("boot %2d: scripts done %5.1f s, registered %5.1f s, first answer %5.1f s"
                  % (i + 1, up, registered, answered))
        med = [statistics.median(r[k] for r in rows) for k in range(3)]
        print("median of %d: scripts done %.1f s, registered %.1f s, first answer %.1f s (%d CPUs)"
              % (len(rows), med[0], med[1], med[2], a.cpus))


if __name__ == "__main__":
    main()
