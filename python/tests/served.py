"""A `qvole57 serve` of its own for a test: a fresh machine in a temporary folder (home,
settings hives, data folders, socket), on which the server lays out its default
installation. The executable is $QVOLE57_BINARY (ctest sets it); without it every test
that needs a server errs.

stop() fails (AssertionError) unless the server, still running, ends with status 0 on
SIGTERM: a server that ended before it was stopped, was ended by a signal, or exited with
the status of a sanitizer's report (86, scripts/sanitize) is a fault the tests must show."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


SANITIZER_EXIT_STATUS = 86


def make_certificate(folder, name="server"):
    """A fresh self-signed certificate for localhost and 127.0.0.1 (the openssl command),
    and its key: the paths (cert, key)."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


def binary():
    path = os.environ.get("QVOLE57_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("set QVOLE57_BINARY to the built qvole57 executable (now %r)" % path)
    return path


class Server:
    def __init__(self, tcp=False, shared=False, tls=False):
        self.root = tempfile.mkdtemp(prefix="qvole57-py-")
        r = self.root
        self.env = dict(os.environ)
        self.env.update({
            "HOME": r, "XDG_CONFIG_HOME": r + "/config", "XDG_DATA_HOME": r + "/data",
            "XDG_RUNTIME_DIR": r, "XDG_STATE_HOME": r + "/state",
            "QVOLE57_USER_SETTINGS": r + "/user.ini",
            "QVOLE57_MACHINE_SETTINGS": r + "/machine.ini",
            "QVOLE57_LOCAL_APPDATA": r + "/local", "QVOLE57_COMMON_APPDATA": r + "/common",
            "QVOLE57_PROGRAM_FILES": r + "/programs", "QVOLE57_SOCKET": r + "/qvole57.sock",
        })
        self.socket = self.env["QVOLE57_SOCKET"]
        self.log_path = r + "/serve.log"
        args = [binary(), "serve", "--socket", self.socket]
        if shared:
            args.append("--shared")
        self.token = None
        self.token_file = None
        if tcp:
            self.token = "t0k3n-for-the-test"
            self.token_file = r + "/token"
            fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, (self.token + "\n").encode())
            os.close(fd)
            args += ["--listen", "127.0.0.1:0", "--token-file", self.token_file]
        self.cert = None
        if tls:
            self.cert, key = make_certificate(r)
            args += ["--tls-cert", self.cert, "--tls-key", key]
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, env=self.env, stdout=self._log, stderr=self._log)
        self.address = None
        self.fingerprint = None
        self._wait_ready(tcp)
        if tls:
            self.fingerprint = re.search(r"certificate SHA-256 ([0-9A-F:]+)", self.log()).group(1)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _wait_ready(self, tcp):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("qvole57 serve ended:\n" + self.log())
            if os.path.exists(self.socket):
                if not tcp:
                    return
                m = re.search(r"tcp (\S+:\d+)", self.log())
                if m:
                    self.address = m.group(1)
                    return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("qvole57 serve did not start:\n" + self.log())

    def stop(self):
        problem = None
        if self.process.poll() is not None:
            problem = "ended before it was stopped, with status %d" % self.process.returncode
        else:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                problem = "did not end within 10 s of SIGTERM"
            if problem is None and self.process.returncode != 0:
                problem = "ended with status %d on SIGTERM" % self.process.returncode
        if problem is not None and self.process.returncode == SANITIZER_EXIT_STATUS:
            problem += " (a sanitizer's report)"
        log = self.log() if problem is not None else ""
        self._log.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if problem is not None:
            raise AssertionError("qvole57 serve %s; its log:\n%s" % (problem, log))

    def raw(self, lines):
        """Sends raw lines on a connection of its own and returns the answer lines."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket)
        f = s.makefile("rwb")
        out = []
        for line in lines:
            f.write(line.encode() + b"\n")
            f.flush()
            out.append(f.readline().decode())
        s.close()
        return out
