#!/usr/bin/python3
"""Builds the virtual router's disk: a 32-bit ARM root file system made from
Debian's armhf packages (unpacked on this machine, never run here), the
cross-built agent and tagrelay as `cmake --install` lays them out, and the
files of root/ (init, the device's stand-in programs).

    router/vm/build.py [--build-dir build-armhf] [--out build-vm]

prints the directory of the image: root.ext4, vlmr.ext4 (the device's own
partition, mounted on /vlmr), vmlinuz and initrd.  The
directory is named after a hash of everything that went in (package
versions, installed tree, root/, this script), so a second run with the same
inputs returns at once.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
TRIPLET = "arm-linux-gnueabihf"
MULTIARCH_DIRS = ("/usr/lib/" + TRIPLET, "/lib/" + TRIPLET)
KERNEL_META = "linux-image-armmp"
# The kernel of the armhf package has these as modules: the initramfs loads
# the disk's and the network's (in this order), the root holds the rest for
# the tests (netem for a slow, lossy link).
INITRD_MODULES = (
    "drivers/virtio/virtio_mmio", "drivers/block/virtio_blk", "net/core/failover",
    "drivers/net/net_failover", "drivers/net/virtio_net", "drivers/char/hw_random/virtio-rng",
    "lib/crc16", "crypto/crc32c_generic", "lib/libcrc32c", "fs/mbcache", "fs/jbd2/jbd2", "fs/ext4/ext4",
)
ROOT_MODULES = ("net/sched/sch_netem", "net/sched/sch_tbf")
# Programs of the guest beside busybox's: {package: paths taken from it}.
# Their libraries come from the machine's armhf packages (scripts/router-vm
# installs them), as the agent's do.
GUEST_PROGRAMS = {
    "busybox-static": ("bin/busybox",),
    # tc with netem's delay tables, for a slow, lossy link in the guest's kernel.
    "iproute2": ("sbin/tc", "usr/lib/%s/tc/normal.dist" % TRIPLET, "usr/lib/%s/tc/pareto.dist" % TRIPLET,
                 "usr/lib/%s/tc/paretonormal.dist" % TRIPLET),
}
IMAGE_MB = 160
# /vlmr, the device's settings, logs and firmware image, is a partition of
# its own as on the router: an image downloaded into the agent's working
# directory reaches it by a copy, not a rename.
VLMR_MB = 64


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


def installed_version(pkg):
    return run("dpkg-query", "-W", "-f=${Version}", pkg).strip()


def candidate_version(pkg):
    out = run("apt-cache", "policy", pkg)
    m = re.search(r"Candidate:\s*(\S+)", out)
    if not m or m.group(1) == "(none)":
        raise SystemExit("router-vm: no candidate for %s (apt-get update?)" % pkg)
    return m.group(1)


def kernel_package():
    out = run("apt-cache", "depends", KERNEL_META + ":armhf")
    m = re.search(r"Depends:\s*(linux-image-\S+?)(:armhf)?\s*$", out, re.M)
    if not m:
        raise SystemExit("router-vm: cannot tell the kernel package of %s" % KERNEL_META)
    return m.group(1)


def needed(elf):
    out = run("readelf", "-d", str(elf))
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def find_library(name):
    if name == "ld-linux-armhf.so.3":
        name = "libc.so.6"  # the loader comes with the C library
    for d in MULTIARCH_DIRS:
        p = Path(d) / name
        if p.exists():
            return p
    raise SystemExit("router-vm: armhf library %s not found (scripts/cross-build and scripts/router-vm"
                     " install the packages)" % name)


def owner(path):
    """The armhf package that installed `path` (usr-merged or not)."""
    real = os.path.realpath(path)
    candidates = [str(path), real] + [c.replace("/usr/lib/", "/lib/", 1) for c in (str(path), real)
                                      if c.startswith("/usr/lib/")]
    for candidate in candidates:
        r = subprocess.run(["dpkg", "-S", candidate], text=True, capture_output=True)
        for line in r.stdout.splitlines():
            if ":armhf:" in line:
                return line.split(":armhf:", 1)[0]
    raise SystemExit("router-vm: no armhf package owns %s" % path)


def library_closure(programs):
    """{soname: host path} of every library the programs need, recursively."""
    todo = [lib for p in programs for lib in needed(p)]
    out = {}
    while todo:
        name = todo.pop()
        if name in out:
            continue
        out[name] = find_library(name)
        todo += needed(out[name])
    return out


def download(pkgs, cache):
    """{pkg: .deb path}; `pkgs` maps package (":armhf") to version."""
    cache.mkdir(parents=True, exist_ok=True)
    out, missing = {}, []
    for pkg, ver in pkgs.items():
        name = pkg.split(":")[0]
        hits = [p for p in cache.glob(name + "_*_armhf.deb")
                if p.name.split("_")[1].replace("%3a", ":") == ver]
        if hits:
            out[pkg] = hits[0]
        else:
            missing.append("%s=%s" % (pkg, ver))
    if missing:
        subprocess.run(["apt-get", "download", "-q", *missing], cwd=cache, check=True,
                       stdout=subprocess.DEVNULL)
        return download(pkgs, cache)
    return out


def module_depends(ko):
    data = ko.read_bytes()
    m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def module_closure(modroot, wanted):
    """Module paths (relative, no .ko) in load order."""
    by_name = {}
    for ko in modroot.rglob("*.ko"):
        by_name[ko.stem.replace("-", "_")] = ko.relative_to(modroot).with_suffix("")
    order = []

    def add(rel):
        rel = str(rel)
        if rel in order:
            return
        for dep in module_depends(modroot / (rel + ".ko")):
            add(by_name[dep.replace("-", "_")])
        order.append(rel)

    for w in wanted:
        add("kernel/" + w)
    return order


def tree_hash(h, root):
    for p in sorted(Path(root).rglob("*")):
        rel = str(p.relative_to(root))
        if p.is_symlink():
            h.update(b"L" + rel.encode() + b"\0" + os.readlink(p).encode() + b"\0")
        elif p.is_file():
            h.update(b"F" + rel.encode() + b"\0" + oct(p.stat().st_mode & 0o7777).encode())
            h.update(hashlib.sha256(p.read_bytes()).digest())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(REPO / os.environ.get("ARMHF_BUILD_DIR", "build-armhf")))
    ap.add_argument("--out", default=str(REPO / "build-vm"))
    a = ap.parse_args()
    build = Path(a.build_dir).resolve()
    out = Path(a.out).resolve()
    if not (build / "agent" / "main" / "agent").exists():
        raise SystemExit("router-vm: no armhf build in %s: run scripts/cross-build" % build)
    started = time.monotonic()

    # The device's tree as installed (stripped), into a staging directory
    # of this run's own: cmake --install is quick.
    out.mkdir(parents=True, exist_ok=True)
    stage = Path(tempfile.mkdtemp(prefix="stage.", dir=out))
    try:
        return build_image(build, out, stage, started)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def build_image(build, out, stage, started):
    env = dict(os.environ, DESTDIR=str(stage))
    subprocess.run(["cmake", "--install", str(build), "--strip"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    programs = [p for p in stage.rglob("*") if p.is_file() and not p.is_symlink() and is_elf(p)]

    kernel = kernel_package()
    guest = {pkg + ":armhf": candidate_version(pkg + ":armhf") for pkg in (kernel, *GUEST_PROGRAMS)}
    # The guest programs' packages first (unpacked into a cache of their
    # own), for the libraries they need.
    guest_debs = download(guest, out / "debs")
    guest_tree = out / "guest-programs"
    for pkg, deb in guest_debs.items():
        name = pkg.split(":")[0]
        if name == kernel:
            continue
        mark = guest_tree / (name + ".unpacked")
        if not mark.exists() or mark.read_text() != deb.name:
            shutil.rmtree(guest_tree / name, ignore_errors=True)
            guest_tree.mkdir(parents=True, exist_ok=True)
            subprocess.run(["dpkg-deb", "-x", str(deb), str(guest_tree / name)], check=True)
            mark.write_text(deb.name)
        programs += [guest_tree / name / p for p in GUEST_PROGRAMS[name] if not p.endswith(".dist")]

    libs = library_closure(programs)
    pkgs = {owner(p) + ":armhf": None for p in libs.values()}
    pkgs["libc6:armhf"] = None
    for pkg in pkgs:
        pkgs[pkg] = installed_version(pkg)
    pkgs.update(guest)

    h = hashlib.sha256()
    for pkg in sorted(pkgs):
        h.update(("%s=%s\n" % (pkg, pkgs[pkg])).encode())
    h.update(("IMAGE_MB=%d VLMR_MB=%d\n" % (IMAGE_MB, VLMR_MB)).encode())
    tree_hash(h, stage)
    tree_hash(h, HERE / "root")
    tree_hash(h, HERE / "initrd")
    h.update(Path(__file__).read_bytes())
    key = h.hexdigest()[:16]
    image = out / key
    if (image / "vlmr.ext4").exists():
        print(image)
        return 0

    debs = download(pkgs, out / "debs")
    work = Path(tempfile.mkdtemp(prefix="unpack.", dir=out))
    try:
        for pkg, deb in debs.items():
            subprocess.run(["dpkg-deb", "-x", str(deb), str(work / pkg.split(":")[0])], check=True)
        kdir = work / kernel
        kver = next((kdir / "lib" / "modules").iterdir()).name
        modroot = kdir / "lib" / "modules" / kver

        root = work / "root"
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "proc", "sys", "dev", "tmp", "run",
                  "var", "mnt/seed", "root", "etc/init.d", "vlmr/etc", "vlmr/logs"):
            (root / d).mkdir(parents=True, exist_ok=True)
        (root / "var/run").symlink_to("../run")
        for name, paths in GUEST_PROGRAMS.items():
            for p in paths:
                (root / p).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(work / name / p, root / p)
        # busybox: /bin/sh and init; the other applets are linked at boot
        # (busybox --install), as the list of them comes from running it.
        (root / "bin/sh").symlink_to("busybox")
        (root / "sbin/init").symlink_to("../bin/busybox")
        # The C library's loader and every library the programs need, from
        # the packages unpacked above.
        for soname, host in libs.items():
            pkgdir = work / owner(host)
            real = os.path.basename(os.path.realpath(host))
            hits = [f for f in pkgdir.rglob(real) if f.is_file()] or [f for f in pkgdir.rglob(soname)]
            if not hits:
                raise SystemExit("router-vm: %s not in the package %s" % (soname, pkgdir.name))
            src = Path(os.path.realpath(hits[0]))
            dst = root / "usr/lib" / TRIPLET / soname
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dst)
        ld = "lib/ld-linux-armhf.so.3"
        (root / "lib" / TRIPLET).symlink_to("../usr/lib/" + TRIPLET)
        loader = [f for f in (work / "libc6").rglob("ld-linux-armhf.so.3") if f.is_file() or f.is_symlink()]
        shutil.copy2(os.path.realpath(loader[0]), root / "usr/lib" / TRIPLET / "ld-linux-armhf.so.3")
        (root / ld).symlink_to(TRIPLET + "/ld-linux-armhf.so.3")
        shutil.copytree(stage, root, symlinks=True, dirs_exist_ok=True)
        shutil.copytree(HERE / "root", root, symlinks=True, dirs_exist_ok=True)
        for rel in module_closure(modroot, ROOT_MODULES):
            dst = root / "lib/modules" / kver / (rel + ".ko")
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(modroot / (rel + ".ko"), dst)
        (root / "etc/modules-netem").write_text(
            "".join("/lib/modules/%s/%s.ko\n" % (kver, r) for r in module_closure(modroot, ROOT_MODULES)))

        # The initramfs: busybox, the disk's and network's modules, /init.
        initrd = work / "initrd"
        for d in ("bin", "dev", "proc", "sys", "newroot", "modules"):
            (initrd / d).mkdir(parents=True)
        shutil.copy2(root / "bin/busybox", initrd / "bin/busybox")
        (initrd / "bin/sh").symlink_to("busybox")
        order = module_closure(modroot, INITRD_MODULES)
        for i, rel in enumerate(order):
            shutil.copy2(modroot / (rel + ".ko"), initrd / "modules" / ("%02d-%s.ko" % (i, Path(rel).name)))
        shutil.copy2(HERE / "initrd" / "init", initrd / "init")
        os.chmod(initrd / "init", 0o755)

        tmp = Path(tempfile.mkdtemp(prefix=key + ".", dir=out))
        files = run("sh", "-c", "cd %s && find . | sort" % initrd)
        with open(tmp / "initrd", "wb") as f:
            cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=initrd,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            gz = subprocess.Popen(["gzip", "-9n"], stdin=cpio.stdout, stdout=f)
            cpio.stdin.write(files.encode())
            cpio.stdin.close()
            cpio.stdout.close()
            if cpio.wait() or gz.wait():
                raise SystemExit("router-vm: initramfs failed")
        shutil.copy2(kdir / "boot" / ("vmlinuz-" + kver), tmp / "vmlinuz")
        # Owned by root, the files keep their modes: the image is made as
        # root would have installed it.
        vlmr = work / "vlmr"
        (root / "vlmr").rename(vlmr)
        (root / "vlmr").mkdir()
        for label, tree, name, mb in (("router", root, "root.ext4", IMAGE_MB), ("vlmr", vlmr, "vlmr.ext4", VLMR_MB)):
            subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", label, "-E", "root_owner=0:0", "-d", str(tree),
                            str(tmp / name), "%dM" % mb], check=True, stdout=subprocess.DEVNULL)
        (tmp / "packages").write_text("".join("%s=%s\n" % kv for kv in sorted(pkgs.items())))
        (tmp / "kernel-release").write_text(kver + "\n")
        try:
            tmp.rename(image)
        except OSError:
            # Built by another run meanwhile: the same inputs, the same image.
            shutil.rmtree(tmp)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # Older images go once unused for a day (every boot touches its image):
    # a run on another build may still boot one.
    images = sorted((p for p in out.iterdir() if re.fullmatch(r"[0-9a-f]{16}", p.name)),
                    key=lambda p: p.stat().st_mtime, reverse=True)
    for old in images[3:]:
        if time.time() - old.stat().st_mtime > 86400:
            shutil.rmtree(old, ignore_errors=True)
    print("router-vm: image built in %.1f s" % (time.monotonic() - started), file=sys.stderr)
    print(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
