"""gdb-multiarch helper for a guest core written by qemu-user.

Such a core leaves the program's and the libraries' read-only segments out
(they appear as zero-filled), so gdb cannot find where the program and its
libraries were loaded, and shows no symbols.  This command works it out
from what the core does hold: the load offset of the program from the
auxiliary vector (AT_ENTRY against the file's entry point), the loader's
from AT_BASE, and every library's from the loader's list of loaded objects
(_r_debug), then loads each one's symbols at its place.

    gdb-multiarch -ex 'set sysroot /' -ex 'core-file CORE' \
        -ex 'source tools/emulator_crashes/qemu_core.py' -ex 'qemu-core-symbols PROGRAM' \
        -ex 'thread apply all bt'
"""
import re
import subprocess

import gdb


def _auxv(name):
    out = gdb.execute("info auxv", to_string=True)
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 2 and f[1] == name:
            return int(re.search(r"0x[0-9a-f]+", line).group(0), 16)
    raise gdb.GdbError("%s not in the core's auxiliary vector" % name)


def _entry(path):
    out = subprocess.run(["readelf", "-h", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", out).group(1), 16)


def _interp(path):
    out = subprocess.run(["readelf", "-l", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Requesting program interpreter: ([^\]]+)\]", out)
    return m.group(1) if m else None


class QemuCoreSymbols(gdb.Command):
    """qemu-core-symbols PROGRAM: load the symbols of PROGRAM, its loader
    and its libraries at the places they had in the process."""

    def __init__(self):
        super().__init__("qemu-core-symbols", gdb.COMMAND_FILES)

    def invoke(self, arg, from_tty):
        program = arg.strip()
        sysroot = gdb.parameter("sysroot") or ""
        if sysroot in ("/", "target:"):
            sysroot = ""
        base = _auxv("AT_ENTRY") - _entry(program)
        gdb.execute("add-symbol-file -o 0x%x %s" % (base, program), to_string=True)
        loader = _interp(program)
        if loader is None:
            return
        ld_base = _auxv("AT_BASE")
        gdb.execute("add-symbol-file -o 0x%x %s%s" % (ld_base, sysroot, loader), to_string=True)
        # struct r_debug { int r_version; struct link_map *r_map; ... } and
        # struct link_map { l_addr, l_name, l_ld, l_next, l_prev, ... }, all
        # pointer-sized (the loader has no type information).
        ptr = gdb.lookup_type("long").sizeof
        inferior = gdb.selected_inferior()

        def word(addr):
            return int.from_bytes(inferior.read_memory(addr, ptr).tobytes(), "little")

        def text(addr):
            return gdb.parse_and_eval("(const char *) 0x%x" % addr).string()

        lm = word(int(gdb.parse_and_eval("(long) &_r_debug")) + ptr)
        seen = 0
        while lm != 0:
            addr, name = word(lm), text(word(lm + ptr))
            lm = word(lm + 3 * ptr)
            if name and not name.endswith(loader.rsplit("/", 1)[-1]):
                try:
                    gdb.execute("add-symbol-file -o 0x%x %s%s" % (addr, sysroot, name), to_string=True)
                    seen += 1
                except gdb.error as e:
                    print("%s: %s" % (name, e))
        print("qemu-core-symbols: program at 0x%x, loader at 0x%x, %d libraries" % (base, ld_base, seen))


QemuCoreSymbols()
