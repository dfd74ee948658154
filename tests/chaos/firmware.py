"""Firmware images for the chaos driver: a loopback HTTP server whose answer
for each image the step chooses, and what an update then has to report.

Each step serves its own path (/<request id>/<file name>), so an image and
its behaviour never mix with another step's:

    right   the image as the request describes it
    md5     a byte changed, or the request's digest in upper case
    size    more or fewer bytes than the request says (the digest matches)
    stall   half the image, then nothing (the agent ends it at its limit)
    cut     part of the image, the connection closed; wget's retry finds
            the image gone (404)
    resume  the same cut, but the retry gets the rest (a range answer)
    slow    the whole image in small pieces over some seconds
"""

import hashlib
import http.server
import random
import threading

DOWNLOADING = ("Pending", "IN_PROGRESS", "Downloading the new firmware file")
DOWNLOAD_FAILED = ("Failed", "FAILED", "Error while downloading the firmware file")
SUCCESS = [
    DOWNLOADING,
    ("Pending", "IN_PROGRESS", "Successfully downloaded the firmware file "),
    ("Pending", "IN_PROGRESS", "Moving the firmware file to correct location"),
    ("Pending", "IN_PROGRESS", "Firmware file moved successfully"),
    ("Completed", "REBOOTING", "Rebooting the device"),
]
REFUSED = [("Failed", "FAILED", "Firmware update already in progress")]

# The agent ends a download that made no progress for this long.
STALL_LIMIT_S = 120

# Behaviour -> the agent's log line that names the failure (None: success).
FAILURE_TEXT = {
    "right": None,
    "resume": None,
    "slow": None,
    "md5": "Md5 expected and for downloaded file are different",
    "size": "FileSize expected and for downloaded file are different",
    "stall": "download made no progress for %d s" % STALL_LIMIT_S,
    "cut": "Error while downloading the file: ",
}


def image(step):
    """The image a step's request describes (its bytes follow from the step)."""
    return random.Random(step["seed"]).randbytes(step["size"])


def request_data(step, url):
    """The UpdateFirmware data of a step."""
    body = image(step)
    md5 = hashlib.md5(body).hexdigest()
    data = {"secureDownloadUrl": url, "desiredFirmwareVersion": step["version"]}
    serve = step["serve"]
    if serve == "md5":
        data["downloadMD5"] = md5.upper() if step.get("upper") else md5
    elif serve == "size":
        data["downloadSize"] = str(len(body))
        if step.get("md5"):
            data["downloadMD5"] = hashlib.md5(served(step)).hexdigest()
    else:
        if step.get("md5"):
            data["downloadMD5"] = md5
        if step.get("size_given"):
            data["downloadSize"] = str(len(body))
    return data


def served(step):
    """The bytes the server sends for a step's image."""
    body = image(step)
    if step["serve"] == "md5" and not step.get("upper"):
        at = len(body) // 2
        return body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
    if step["serve"] == "size":
        return body + b"\0" * step["extra"] if step["extra"] > 0 else body[:step["extra"]]
    return body


def expected(step):
    """The progress messages a step's update sends, in order."""
    if step.get("stop"):
        return [DOWNLOADING]
    return SUCCESS if FAILURE_TEXT[step["serve"]] is None else [DOWNLOADING, DOWNLOAD_FAILED]


class Image:
    def __init__(self, step):
        self.step = step
        self.body = served(step)
        self.requested = threading.Event()  # the first GET came
        # With a hold, the body stops after its first part until released.
        self.go = threading.Event()
        if not (step.get("overlap") or step.get("stop")) or step["serve"] == "stall":
            self.go.set()
        self.gets = 0


class ImageServer:
    """Serves the images steps register, on 127.0.0.1 at a port of its own,
    from a thread of its own."""

    def __init__(self):
        self.images = {}  # path -> Image
        self.closing = threading.Event()
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with server.lock:
                    img = server.images.get(self.path)
                    if img is not None:
                        img.gets += 1
                if img is None:
                    self._empty(404)
                    return
                img.requested.set()
                try:
                    server.serve(self, img)
                except OSError:
                    pass  # wget gave up, or was ended
                self.close_connection = True

            def _empty(self, code):
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.Handler = Handler
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="chaos-fw-http", daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.httpd.server_address[1]

    def add(self, step):
        """Registers a step's image; its URL."""
        path = "/%s/rld50-%s.img" % (step["rid"], step["version"])
        img = Image(step)
        with self.lock:
            self.images[path] = img
        return "http://127.0.0.1:%d%s" % (self.port, path), img

    def serve(self, h, img):
        serve, body = img.step["serve"], img.body
        first = len(body) // 3
        if serve in ("cut", "resume") and img.gets > 1:
            rng = h.headers.get("Range", "")
            start = int(rng[len("bytes="):].split("-")[0]) if rng.startswith("bytes=") else 0
            if serve == "cut" or start >= len(body):
                h._empty(404)
                return
            if start == 0:
                h.send_response(200)
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                h.wfile.write(body)
                return
            h.send_response(206)
            h.send_header("Content-Length", str(len(body) - start))
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
            h.end_headers()
            h.wfile.write(body[start:])
            return
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body[:first])
        h.wfile.flush()
        self._wait(img.go, 120)
        if serve == "stall":
            # Nothing more: wget waits far longer than the agent does.
            self._wait(self.closing, 3 * STALL_LIMIT_S)
            return
        if serve in ("cut", "resume"):
            h.connection.shutdown(2)
            return
        if serve == "slow":
            rest, pieces = body[first:], 10
            n = max(1, len(rest) // pieces + 1)
            for i in range(0, len(rest), n):
                h.wfile.write(rest[i:i + n])
                h.wfile.flush()
                if self.closing.wait(img.step["seconds"] / pieces):
                    return
            return
        h.wfile.write(body[first:])

    def _wait(self, event, seconds):
        """Until `event` or the server's end."""
        for _ in range(int(seconds * 10)):
            if event.wait(0.1) or self.closing.is_set():
                return

    def close(self):
        self.closing.set()
        with self.lock:
            for img in self.images.values():
                img.go.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def firmware_step(rng, n):
    """An update whose image the driver's server serves as the step says.
    A stall costs the agent's whole stall limit: drawn rarely."""
    serve = rng.choices(["right", "md5", "size", "stall", "cut", "resume", "slow"],
                        weights=[30, 14, 14, 3, 14, 10, 15])[0]
    st = {"a": "firmware", "rid": "fw%d" % n, "serve": serve, "version": "4.3.%d" % rng.randrange(100),
          "seed": rng.randrange(1 << 30), "size": rng.choice([1, 700, 4096, 50000, 300000, 2 << 20]),
          "md5": rng.random() < 0.7, "size_given": rng.random() < 0.7,
          # A second update while this one downloads, refused.
          "overlap": rng.random() < 0.3,
          # After a success: one more update before the reboot, refused.
          "again": rng.random() < 0.3}
    if rng.random() < 0.15:
        # The agent stopped or killed while the download runs.
        st["stop"] = rng.choice(["agent_term", "agent_kill"])
    if serve == "md5":
        st["upper"] = rng.random() < 0.3
    elif serve == "size":
        st["extra"] = rng.choice([-1, 1, 100, -(st["size"] // 2)]) or 1
        if st["size"] + st["extra"] < 0 or st["extra"] == 0:
            st["extra"] = 1
    elif serve == "slow":
        st["seconds"] = rng.choice([2, 4, 8])
    return st
