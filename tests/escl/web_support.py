"""Shared by the web page's tests: a simulated scanner daemon with a known
document on its glass, zelto-escl in front of it, and an HTTP client that
keeps the page's session cookie."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from PIL import Image

BIN = {
    "escl": os.environ.get("ZELTO_ESCL", "zelto-escl"),
    "simd": os.environ.get("ZELTO_SIMD", "zelto-simd"),
    "zscan": os.environ.get("ZSCAN", "zscan"),
}

# The document: white, with a black square whose edges lie on whole
# millimetres, at 300 pixels per inch.
DOC_DPI = 300
SQUARE_MM = (60.0, 80.0, 110.0, 130.0)  # left, top, right, bottom


def mm_to_px(mm, dpi):
    return mm / 25.4 * dpi


def make_document(path):
    width, height = round(mm_to_px(215.9, DOC_DPI)), round(mm_to_px(297.18, DOC_DPI))
    image = Image.new("L", (width, height), 255)
    left, top, right, bottom = (round(mm_to_px(v, DOC_DPI)) for v in SQUARE_MM)
    image.paste(0, (left, top, right, bottom))
    image.save(path, dpi=(DOC_DPI, DOC_DPI))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A program in a process group of its own, ended with its children."""

    def __init__(self, argv, log, env=None, stdin=subprocess.DEVNULL):
        self.log = log
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=env)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Rig:
    """zelto-simd serving the document, zelto-escl serving the daemon."""

    def __init__(self, pace=False, escl_args=(), simd=True):
        self.dir = tempfile.mkdtemp(prefix="zelto-web-")
        self.device_dir = os.path.join(self.dir, "dev")
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.device_dir, 0o700)
        self.document = os.path.join(self.dir, "document.png")
        make_document(self.document)
        self.logs = []
        self.processes = []
        self.simd = None
        device = "embedded"
        if simd:
            argv = [BIN["simd"], "--device-dir", self.device_dir, "--document", self.document, "--noise", "off"]
            if pace:
                argv.append("--pace")
            self.simd = self.start(argv, "simd")
            wait_for(lambda: os.path.exists(os.path.join(self.device_dir, "zelto-simd.control")), 20,
                     "the daemon's control socket")
            device = "private-code:" + self.device_dir
        self.device = device
        self.port = free_port()
        self.escl = self.start([BIN["escl"], "-d", device, "--listen", f"127.0.0.1:{self.port}",
                                "--no-announce", "--hold", "1", "--state-dir", self.state_dir, *escl_args], "escl")
        wait_for(lambda: "web page at" in self.log_text("escl"), 30, "zelto-escl to start")
        self.base = f"http://127.0.0.1:{self.port}"

    def start(self, argv, name):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        self.logs.append(log)
        p = Process(argv, log)
        self.processes.append(p)
        return p

    def log_text(self, name):
        with open(os.path.join(self.dir, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    def press(self, button):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.device_dir, "zelto-simd.control"))
            s.sendall(f"press {button}\n".encode())
            return s.recv(200).decode()

    def close(self):
        for p in reversed(self.processes):
            p.stop()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """The page's API as the page uses it: the session cookie, the token header."""

    def __init__(self, port, host=None):
        self.port = port
        self.host = host or f"127.0.0.1:{port}"
        self.cookie = None
        self.token = ""

    def request(self, method, path, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"Host": self.host}
        if self.cookie:
            h["Cookie"] = self.cookie
        if self.token:
            h["X-Zelto-Token"] = self.token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        conn.request(method, path, body=data, headers=h)
        response = conn.getresponse()
        payload = response.read()
        cookie = response.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        conn.close()
        return response, payload

    def json(self, method, path, body=None, headers=None, raw=None):
        response, payload = self.request(method, path, body, headers, raw)
        try:
            value = json.loads(payload) if payload else None
        except ValueError:
            value = None
        return response.status, value

    def begin(self):
        status, session = self.json("GET", "/api/session")
        assert status == 200, (status, session)
        self.token = session.get("token", "")
        return session

    def status(self):
        status, value = self.json("GET", "/api/status")
        assert status == 200, (status, value)
        return value

    def wait_job(self, timeout=120):
        def done():
            job = self.status()["job"]
            return job if job and job["state"] not in ("starting", "scanning") else None
        return wait_for(done, timeout, "the scan to end")


def image_edges(path, threshold=128):
    """The bounding box (left, top, right, bottom; right and bottom
    exclusive) of the dark pixels of an image."""
    image = Image.open(path).convert("L")
    mask = image.point(lambda v: 255 if v < threshold else 0)
    return mask.getbbox(), image.size, image.info.get("dpi")


def pdf_images(path):
    out = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True, timeout=60, check=True)
    rows = []
    for line in out.stdout.splitlines()[2:]:
        cols = line.split()
        if len(cols) > 4 and cols[2] == "image":
            rows.append({"page": int(cols[0]), "width": int(cols[3]), "height": int(cols[4])})
    return rows


def zscan_pid_in(text):
    m = re.search(r"PID (\d+)", text)
    return int(m.group(1)) if m else None
