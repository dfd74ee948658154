#!/usr/bin/python3
"""Fuzz targets for the console's readers of agent input, with a small
coverage-guided mutation fuzzer that speaks libFuzzer's options and output,
so that scripts/fuzz runs and replays them like the C++ targets.

    console_parsers.py --targets                   name kind max_len timeout dict, one a line
    console_parsers.py TARGET [options] DIR...     fuzz; new inputs go to the first DIR
    console_parsers.py TARGET [options] FILE...    run each input once (replay)
    console_parsers.py TARGET -growth FILE         time the input grown to 64 KiB .. 1 MiB

Options as libFuzzer's: -max_len -timeout -max_total_time -rss_limit_mb
-malloc_limit_mb -dict -artifact_prefix -print_final_stats -minimize_crash
-exact_artifact_path.  Coverage is the set of line-to-line steps taken in
the console's code and in the avro and json modules it reads with.

Targets:
  console_text      a text on /manager: protocol.parse_text, then what the
                    console does with a registration or a message
  console_envelope  a binary frame on /files: avro_envelope.open_envelope
"""

import hashlib
import json
import os
import random
import resource
import signal
import sys
import time
import traceback
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

import avro.io  # noqa: E402

from console import avro_envelope, protocol  # noqa: E402
from console.devices import Fleet  # noqa: E402
from console.store import Store  # noqa: E402


class PropertyFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise PropertyFailed(what)


def strict_json(obj, what):
    """`obj` as the page's JSON.parse reads it: no NaN, no Infinity."""
    try:
        return json.dumps(obj, allow_nan=False, separators=(",", ":"))
    except (ValueError, TypeError, RecursionError) as e:
        raise PropertyFailed("%s is not plain JSON: %s" % (what, e)) from None


# ------------------------------------------------------------- targets

def console_text(data):
    text = data.decode("utf-8", "replace")  # text frames arrive decoded
    kind = protocol.parse_text(text)
    check(isinstance(kind, tuple) and kind and kind[0] in ("register", "message", "bad"), "result %r" % (kind,))
    if kind[0] == "bad":
        check(len(kind) == 2 and isinstance(kind[1], str), "bad without a reason")
        return
    obj = protocol.loads(text)
    check(json.loads(strict_json(obj, "the text")) == obj, "the text does not re-encode to the same value")
    fleet = Fleet(Store(":memory:"))
    if kind[0] == "register":
        _, serial, attrs = kind
        check(isinstance(serial, str) and serial and serial == obj["clientId"], "serial %r" % (serial,))
        check(isinstance(attrs, dict), "attributes %r" % (attrs,))
        device = fleet.register(serial)
        device.facts = attrs
        device.connected_since = device.last_seen = time.time()
        device.note("in", obj)
    else:
        msg = kind[1]
        check(isinstance(msg, dict) and isinstance(msg.get("type"), str), "message %r" % (msg,))
        device = fleet.register("FUZZ")
        device.on_message(msg)
    # What the page is then served.
    strict_json(fleet.listing(), "the device list")
    strict_json(device.details(), "the device's details")
    for text in list(device.activity_since(0)) + list(device.stats):
        check(json.loads(text, parse_constant=lambda c: None) == json.loads(text), "NaN served: " + text)


def console_envelope(data):
    try:
        env, body = avro_envelope.open_envelope(data)
    except avro_envelope.EnvelopeError:
        return
    for schema, datum, what in ((avro_envelope.MESSAGE, env, "envelope"),
                                (avro_envelope.SCHEMAS.get(env["type"]), body, "body")):
        if datum is None and what == "body":
            check(env["body"] is None, "a body that decoded to nothing")
            continue
        check(avro.io.validate(schema, datum), "the %s read is not a valid %s" % (what, schema.name))
        again = avro_envelope.decode(schema, avro_envelope.encode(schema, datum))
        check(again == datum, "the %s does not re-encode to the same value" % what)


TARGETS = {
    # name: (function, longest input, seconds per input, dictionary)
    "console_text": (console_text, 65536, 10, "json"),
    "console_envelope": (console_envelope, 65536, 10, "avro"),
}


# ------------------------------------------------------------- coverage

WATCHED = tuple(str(Path(m.__file__).resolve().parent) for m in (protocol, avro.io, json))


class Coverage:
    """Line-to-line steps taken in the watched modules."""

    def __init__(self):
        self.seen = set()
        self.run = set()
        self._watch = {}

    def _local(self, frame, event, arg):
        if event == "line":
            key = (frame.f_code, frame.f_lineno)
            self.run.add((self._last.get(frame), key))
            self._last[frame] = key
        return self._local

    def _global(self, frame, event, arg):
        code = frame.f_code
        watch = self._watch.get(code.co_filename)
        if watch is None:
            watch = self._watch[code.co_filename] = code.co_filename.startswith(WATCHED)
        return self._local if watch else None

    def trace(self, fn, data):
        """Runs fn(data); returns the number of new steps."""
        self.run, self._last = set(), {}
        sys.settrace(self._global)
        try:
            fn(data)
        finally:
            sys.settrace(None)
        new = self.run - self.seen
        self.seen |= new
        return len(new)


# ------------------------------------------------------------ mutation

def read_dict(path):
    words = []
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if line.startswith('"') and line.endswith('"'):
            words.append(line[1:-1].encode("latin-1").decode("unicode_escape").encode("latin-1"))
    return words


INTERESTING = (None, True, False, 0, -1, 1.5, 2**64, -2**63, 1e308, "", "x" * 300, "\ud800", [], {}, [[]], {"a": {}},
               "Completed", "StatsNotify", "PARTIAL")


def mutate_json(rng, data, corpus):
    """The input with one value of its JSON replaced, or None if it is no
    JSON: reaches what the console does with values of unexpected types."""
    try:
        obj = json.loads(data)
    except (ValueError, RecursionError):
        return None
    nodes = [(None, None, obj)]
    todo = [obj]
    while todo:
        o = todo.pop()
        items = o.items() if isinstance(o, dict) else enumerate(o) if isinstance(o, list) else ()
        for k, v in items:
            nodes.append((o, k, v))
            todo.append(v)
    parent, key, value = rng.choice(nodes)
    new = rng.choice(INTERESTING + (value, obj))
    if isinstance(value, (dict, list)) and rng.random() < 0.3:
        new = [value] if rng.random() < 0.5 else {"k": value}
    if parent is None:
        obj = new
    else:
        parent[key] = new
    try:
        return json.dumps(obj, separators=(",", ":")).encode()
    except (ValueError, RecursionError):
        return None


def mutate(rng, data, corpus, words, max_len):
    if rng.random() < 0.3:
        done = mutate_json(rng, data, corpus)
        if done is not None:
            return done[:max_len]
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 4, 8))):
        op = rng.randrange(9)
        pos = rng.randrange(len(data) + 1)
        if op == 0 and data:  # flip a bit
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        elif op == 1 and data:  # a random byte
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 2 and data:  # erase a run
            del data[pos:pos + rng.randint(1, 16)]
        elif op == 3:  # insert random bytes
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 4 and words:  # insert a dictionary word
            data[pos:pos] = rng.choice(words)
        elif op == 5 and data:  # repeat a run
            n = rng.randint(1, min(64, len(data)))
            start = rng.randrange(len(data) - n + 1)
            data[pos:pos] = data[start:start + n] * rng.choice((2, 8, 64, 512))
        elif op == 6 and corpus:  # splice with another input
            other = rng.choice(corpus)
            data = data[:pos] + other[rng.randrange(len(other) + 1):]
        elif op == 7 and data:  # an interesting number in text
            data[pos:pos] = rng.choice((b"0", b"-1", b"1e400", b"-1e400", b"NaN", b"Infinity", b"9" * 400,
                                        b"1.5", b"4294967296", b"true", b"null"))
        elif op == 8 and data:  # an interesting varint, in place of one or beside it
            varint = rng.choice((b"\x00", b"\x01", b"\x7f", b"\xff\xff\xff\xff\x0f", b"\xff" * 9 + b"\x01",
                                 b"\xff" * 20 + b"\x01", b"\x80\x80\x80\x80\x80\x00"))
            data[pos:pos + rng.choice((0, 1))] = varint
    return bytes(data[:max_len])


# ------------------------------------------------------------- running

class Timeout(BaseException):
    pass


def on_alarm(signum, frame):
    raise Timeout()


def run_one(fn, data, timeout):
    """None, or the text of what went wrong."""
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        fn(data)
    except PropertyFailed as e:
        return "property failed: %s" % e
    except Timeout:
        return "ERROR: timeout: the input took more than %s s" % timeout
    except MemoryError:
        return "ERROR: out of memory\n" + traceback.format_exc()
    except Exception:
        return "ERROR: uncaught exception\n" + traceback.format_exc()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return None


def parse_options(argv):
    opts, paths = {}, []
    for a in argv:
        if a.startswith("-") and "=" in a:
            k, v = a[1:].split("=", 1)
            opts[k] = v
        else:
            paths.append(Path(a))
    return opts, paths


def minimise(fn, data, timeout, seconds):
    """Shorter inputs that still fail, by cutting runs out."""
    deadline = time.monotonic() + seconds
    chunk = max(1, len(data) // 2)
    while chunk >= 1 and time.monotonic() < deadline:
        i, cut = 0, False
        while i < len(data) and time.monotonic() < deadline:
            candidate = data[:i] + data[i + chunk:]
            if run_one(fn, candidate, timeout):
                data, cut = candidate, True
            else:
                i += chunk
        if not cut:
            chunk //= 2
    return data


def growth(fn, path):
    base = path.read_bytes()
    previous, previous_size = 0, 0
    for size in (1 << 16, 1 << 18, 1 << 20):
        data = (base * (size // max(1, len(base)) + 1))[:size]
        t = time.perf_counter()
        run_one(fn, data, 600)
        secs = time.perf_counter() - t
        line = "growth: %7d bytes in %.4f s" % (size, secs)
        if previous > 0.01 and secs / previous > 2.0 * size / previous_size:
            line += "  (super-linear: x%.1f for x%d input)" % (secs / previous, size // previous_size)
        print(line)
        previous, previous_size = secs, size
    return 0


def fuzz(name, fn, opts, dirs):
    max_len = int(opts.get("max_len", TARGETS[name][1]))
    timeout = float(opts.get("timeout", TARGETS[name][2]))
    total = float(opts.get("max_total_time", 60))
    words = read_dict(opts["dict"]) if opts.get("dict") else []
    out_dir = dirs[0]
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(int(opts.get("seed", time.time_ns() & 0xFFFFFFFF)))
    cov = Coverage()
    corpus = []
    for d in dirs:
        for f in sorted(d.iterdir()) if d.is_dir() else []:
            data = f.read_bytes()[:max_len]
            problem = run_one(lambda x: cov.trace(fn, x), data, timeout)
            if problem:
                return finding(name, fn, data, problem, opts, timeout)
            corpus.append(data)
    if not corpus:
        corpus.append(b"")
    start, execs, last_print = time.monotonic(), 0, 0.0
    print("#%d\tINITED cov: %d ft: %d corp: %d/%db" % (execs, len(cov.seen), len(cov.seen), len(corpus),
                                                       sum(map(len, corpus))), flush=True)
    while time.monotonic() - start < total:
        data = mutate(rng, rng.choice(corpus), corpus, words, max_len)
        new = []
        problem = run_one(lambda x: new.append(cov.trace(fn, x)), data, timeout)
        execs += 1
        if problem:
            return finding(name, fn, data, problem, opts, timeout)
        if new and new[0]:
            corpus.append(data)
            (out_dir / hashlib.sha1(data).hexdigest()).write_bytes(data)
            print("#%d\tNEW    cov: %d ft: %d corp: %d/%db exec/s: %d" % (
                execs, len(cov.seen), len(cov.seen), len(corpus), sum(map(len, corpus)),
                execs / max(1e-9, time.monotonic() - start)), flush=True)
        elif time.monotonic() - last_print > 10:
            last_print = time.monotonic()
            print("#%d\tpulse  cov: %d ft: %d corp: %d/%db" % (execs, len(cov.seen), len(cov.seen), len(corpus),
                                                               sum(map(len, corpus))), flush=True)
    print("#%d\tDONE   cov: %d ft: %d corp: %d/%db" % (execs, len(cov.seen), len(cov.seen), len(corpus),
                                                       sum(map(len, corpus))))
    if opts.get("print_final_stats") == "1":
        print("stat::number_of_executed_units: %d" % execs)
    return 0


def finding(name, fn, data, problem, opts, timeout):
    print("==%d== %s" % (os.getpid(), problem), flush=True)
    path = Path(opts.get("artifact_prefix", "./") + "crash-" + hashlib.sha1(data).hexdigest())
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print("SUMMARY: %s: %s" % (name, problem.splitlines()[0]))
    print("Test unit written to %s" % path, flush=True)
    return 1


def main(argv):
    if argv[:1] == ["--targets"]:
        for name, (_, max_len, timeout, dict_name) in TARGETS.items():
            print(name, "target", max_len, timeout, REPO / "fuzz" / "dict" / (dict_name + ".dict"))
        return 0
    if not argv or argv[0] not in TARGETS:
        print(__doc__, file=sys.stderr)
        return 2
    name, fn = argv[0], TARGETS[argv[0]][0]
    signal.signal(signal.SIGALRM, on_alarm)
    sys.setrecursionlimit(10000)
    if argv[1:2] == ["-growth"]:
        return growth(fn, Path(argv[2]))
    opts, paths = parse_options(argv[1:])
    for key in ("rss_limit_mb", "malloc_limit_mb"):
        if key in opts:  # one limit for both: the address space
            limit = int(opts[key]) << 20
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            if soft == resource.RLIM_INFINITY or limit < soft:
                resource.setrlimit(resource.RLIMIT_AS, (max(limit, 1 << 30), hard))
    timeout = float(opts.get("timeout", TARGETS[name][2]))
    if opts.get("minimize_crash") == "1":
        data = minimise(fn, paths[0].read_bytes(), timeout, float(opts.get("max_total_time", 30)))
        Path(opts["exact_artifact_path"]).write_bytes(data)
        print("minimised to %d bytes" % len(data))
        return 0
    if paths and all(p.is_dir() for p in paths):
        return fuzz(name, fn, opts, paths)
    failed = 0
    for p in paths:
        print("Running: %s" % p, flush=True)
        problem = run_one(fn, p.read_bytes(), timeout)
        if problem:
            print(problem, flush=True)
            failed += 1
    print("Executed %d inputs, %d failed" % (len(paths), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
