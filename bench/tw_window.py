"""Shared by bench/fault_trials.py and bench/soak.py: the stand-in service and
the real program as child processes, the program driven through its
TIDEWHISTLE_BENCH_DRIVE FIFO and watched through TIDEWHISTLE_BENCH_STATUS."""
import json
import os
import re
import subprocess
import time

from voice_window_e2e import Lines, now_ns, read_requests, send_wm_delete, wait_until, window_id

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# TW_BENCH_BUILD: a Release build folder to use instead of build/bench.
BUILD = os.environ.get("TW_BENCH_BUILD") or os.path.join(ROOT, "build", "bench")
WINDOW_TITLE = "Tidewhistle Desktop 0.1.2 Alpha"
TOKEN = "5eed" * 16  # 64 hex digits: a plain token the settings accept

__all__ = ["Demo", "Program", "read_requests", "wait_until", "now_ns", "ROOT", "BUILD", "TOKEN"]


def build():
    if os.environ.get("TW_BENCH_NO_BUILD"):
        return
    subprocess.run([os.path.join(ROOT, "scripts", "bootstrap")], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTW_BUILD_TESTS=OFF", "-DTW_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target",
                    "tidewhistle", "tidewhistle-demo"], check=True, stdout=subprocess.DEVNULL)


class Demo:
    """tidewhistle-demo with the preset token and a request log."""

    def __init__(self, tmp, args=(), port=0):
        self.log = os.path.join(tmp, "requests-%d.log" % now_ns())
        env = dict(os.environ, TW_DEMO_TOKEN=TOKEN)
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "demo", "tidewhistle-demo"), "--port", str(port),
             "--log-requests", self.log] + list(args),
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline()
        self.proc.stdout.readline()
        m = re.match(r"Base URL: (http://127\.0\.0\.1:(\d+))", first)
        if not m:
            raise RuntimeError("demo did not start: %r" % first)
        self.base, self.port = m.group(1), int(m.group(2))

    def requests(self):
        return read_requests(self.log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def write_config(tmp, base, voice=False):
    conf = os.path.join(tmp, "config", "tidewhistle-desktop")
    os.makedirs(conf, mode=0o700, exist_ok=True)
    path = os.path.join(conf, "desktop.json")
    with open(path, "w") as f:
        f.write('{\n  "base_url": "%s",\n  "token": "%s",\n  "voice_capture_id": -1,\n'
                '  "voice_device_name": "",\n  "voice_enabled": %s\n}'
                % (base, TOKEN, "true" if voice else "false"))
    os.chmod(path, 0o600)
    return path


def stored_token(config_path):
    """The token member of the settings file: '' when gone, 'plain' when the
    token is there in clear, 'envelope' when encrypted."""
    try:
        with open(config_path) as f:
            tok = json.load(f).get("token", "")
    except (OSError, ValueError):
        return "unreadable"
    if not tok:
        return ""
    if tok == TOKEN:
        return "plain"
    return "envelope" if tok.startswith("twgcm1:") else "other"


class Program:
    """The real program with a private configuration, driven through a FIFO."""

    def __init__(self, tmp, env_extra=None):
        self.fifo = os.path.join(tmp, "drive-%d.fifo" % now_ns())
        os.mkfifo(self.fifo, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), NO_AT_BRIDGE="1",
                   TIDEWHISTLE_BENCH_STATUS="1", TIDEWHISTLE_BENCH_DRIVE=self.fifo)
        env.update(env_extra or {})
        self.proc = subprocess.Popen([os.path.join(BUILD, "src", "app", "tidewhistle")], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = Lines(self.proc.stderr)
        self.fd = None
        self.mark = 0

    def _send(self, command):
        if self.fd is None:
            # Blocks until the program has opened its end.
            deadline = time.monotonic() + 30
            while self.fd is None:
                try:
                    self.fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        self.mark = len(self.err.lines)
        os.write(self.fd, (command + "\n").encode())

    def _answer(self, pattern, timeout=20):
        start = self.mark
        deadline = time.monotonic() + timeout
        with self.err.cond:
            while True:
                for _, line in self.err.lines[start:]:
                    m = re.match(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.err.cond.wait(left)

    def click(self, text, timeout=20):
        """True when a button labelled text was clicked."""
        self._send("click " + text)
        m = self._answer(r"tw-drive \d+ (clicked|missing) (.*)$", timeout)
        return bool(m and m.group(1) == "clicked")

    def texts(self, timeout=20):
        """(labels, buttons) shown now."""
        self._send("texts")
        start = self.mark
        if not self._answer(r"tw-drive \d+ texts-end", timeout):
            return [], []
        labels, buttons = [], []
        with self.err.cond:
            for _, line in self.err.lines[start:]:
                m = re.match(r"tw-drive \d+ (label|button) (.*)$", line)
                if m:
                    (labels if m.group(1) == "label" else buttons).append(m.group(2))
                if re.match(r"tw-drive \d+ texts-end", line):
                    break
        return labels, buttons

    def wait_texts(self, predicate, timeout):
        """Polls the shown texts until predicate(labels, buttons) is true; the
        last (labels, buttons) and whether it became true."""
        deadline = time.monotonic() + timeout
        while True:
            labels, buttons = self.texts()
            if predicate(labels, buttons):
                return labels, buttons, True
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return labels, buttons, False
            time.sleep(0.1)

    def close(self, timeout=20):
        """Closes the window as a window manager does; the exit status or None."""
        win = wait_until(lambda: window_id(WINDOW_TITLE), 10, 0.1)
        if win:
            send_wm_delete(win)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            if self.fd is not None:
                os.close(self.fd)
