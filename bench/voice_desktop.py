#!/usr/bin/env python3
"""The voice trigger of the real window, with the real recognizer, on a virtual
microphone that is unplugged and plugged in again, on a sound server that is
killed and started again.

Run by bench/voice-desktop, which builds the program and the stand-in service
and installs whisper-stream beside the program; this part needs a display (the
script runs it under xvfb-run).

  1. Starts a private PulseAudio: its own folder as runtime folder and home, no
     bus, no default modules but a null sink, anonymous clients on a socket in
     that folder. The microphone is a pipe source with a USB-like description,
     fed with low noise (never digital zeros: the recognizer would transcribe
     them).
  2. Starts tidewhistle-demo with a preset token and the program with voice on
     and that microphone saved; the program and its recognizer reach the
     server through PULSE_SERVER, the recognizer captures through SDL's
     pulseaudio driver. TIDEWHISTLE_BENCH_STATUS makes the program print every
     new text of its voice label with the CLOCK_MONOTONIC time.
  3. Unplug/replug cycles: unloads the microphone's module, then measures the
     time to the label "MIKROFON GETRENNT · <name>" and until the recognizer
     has ended, the CPU of the program and its children over a stretch while
     the microphone is gone (no child may run then), loads the module again and
     measures the time to "VOICE AKTIV", to "MIKROFON BEREIT · <name>" and until
     a new whisper-stream has a record stream on that source (the server's own
     event, from `pactl subscribe`).
  4. Server restarts: kills the server (SIGKILL, as a crash), the same figures
     from the kill, then starts it again on the same socket with the same
     microphone and measures from the moment the new server answers.
  5. Closes the window as a window manager does; the program must end with
     status 0 and leave no recognizer.
  Throughout, a thread samples the program's children every 25 ms: more than
  one whisper-stream at a time is a failure.

Prints one line per event, a summary per figure (median, min, max, spread) and
"result: PASS" or "result: FAIL ..."; exits 0 only on PASS.

usage: voice_desktop.py --program EXE --demo EXE [--cycles N] [--restarts N]
                        [--gone-seconds S] [--settle S] [--keep DIR]
"""
import argparse
import json
import os
import random
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from voice_window_e2e import Lines, end_processes, now_ns, read_requests, running, \
    send_wm_delete, wait_until, window_id

WINDOW_TITLE = "Tidewhistle Desktop 0.1.2 Alpha"
MIC_ID = "benchmic"
MIC_NAME = "Bench USB Microphone Analog Mono"
TICK = os.sysconf("SC_CLK_TCK")
# Bounds on failures, not figures.
LABEL_TIMEOUT = 15
START_TIMEOUT = 45


def ms(ns):
    return ns / 1e6


# --- the private sound server -------------------------------------------------------------------


class SoundServer:
    """A private PulseAudio with one pipe-source microphone fed with low noise."""

    def __init__(self, folder):
        self.dir = folder
        self.socket = os.path.join(folder, "native")
        self.conf = os.path.join(folder, "server.pa")
        self.log = os.path.join(folder, "server.log")
        self.fifo = os.path.join(folder, MIC_ID + ".fifo")
        # A sink as every desktop has one (PulseAudio's default setup adds a null
        # sink when there is none): SDL 2.26's pulseaudio driver crashes the
        # recognizer on a server without a default sink before it lists a
        # single microphone. Its monitor is hidden from SDL and from the program.
        with open(self.conf, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                    "load-module module-null-sink sink_name=speakers\n" % self.socket)
        # No client may start the user's own server instead of reaching this one.
        client_conf = os.path.join(folder, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        self.client_env = {"PULSE_SERVER": "unix:" + self.socket,
                           "PULSE_CLIENTCONFIG": client_conf}
        self.proc = None
        self.module = None
        self.events = None  # `pactl subscribe` of the running server, as Lines
        self.subscriber = None
        self.lock = threading.Lock()
        self.fd = -1
        self.stop_feed = threading.Event()
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def pactl(self, *args):
        env = dict(os.environ, LC_ALL="C", **self.client_env)
        out = subprocess.run(["pactl"] + list(args), env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
        return out.returncode == 0, out.stdout

    def start(self):
        """Starts the server (again, on the same socket); the time it answered, or None."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir)
        for key in ("PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        log = open(self.log, "a")
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", self.conf,
             "--log-target=stderr"], env=env, stdin=subprocess.DEVNULL, stdout=log,
            stderr=log, start_new_session=True)
        log.close()
        up = wait_until(lambda: self.proc.poll() is None and self.pactl("info")[0], 30, 0.02)
        if not up:
            return None
        answered = now_ns()
        env = dict(os.environ, LC_ALL="C", **self.client_env)
        self.subscriber = subprocess.Popen(["pactl", "subscribe"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
        self.events = Lines(self.subscriber.stdout)
        return answered

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        self._close_fifo()
        self.module = None
        if self.subscriber:
            try:
                self.subscriber.wait(5)
            except subprocess.TimeoutExpired:
                self.subscriber.kill()
                self.subscriber.wait()
            self.subscriber = None

    def plug(self):
        # The source makes its FIFO itself; one left by a killed server is stale.
        self._close_fifo()
        try:
            os.unlink(self.fifo)
        except FileNotFoundError:
            pass
        ok, out = self.pactl("load-module", "module-pipe-source", "source_name=" + MIC_ID,
                             "file=" + self.fifo, "format=s16le", "rate=16000", "channels=1",
                             "source_properties='device.description=\"%s\"'" % MIC_NAME)
        if not ok:
            return False
        self.module = out.strip()
        # Read-write, so writing never fails for want of a reader; non-blocking,
        # so a full pipe just drops noise.
        with self.lock:
            self.fd = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        return True

    def unplug(self):
        ok = self.module is not None and self.pactl("unload-module", self.module)[0]
        self.module = None
        self._close_fifo()
        return ok

    def streams(self):
        """(index, source name, process id) of every record stream."""
        ok, short = self.pactl("list", "short", "sources")
        names = {}
        for line in short.splitlines():
            parts = line.split("\t")
            if len(parts) > 1:
                names[parts[0]] = parts[1]
        ok, text = self.pactl("list", "source-outputs")
        out = []
        for line in text.splitlines():
            line = line.strip()
            m = re.match(r"Source Output #(\d+)", line)
            if m:
                out.append([int(m.group(1)), None, 0])
            elif out and line.startswith("Source: "):
                out[-1][1] = names.get(line[8:], line[8:])
            elif out and line.startswith('application.process.id = "'):
                out[-1][2] = int(line.split('"')[1])
        return [tuple(s) for s in out]

    def new_stream_event(self, index, after):
        """When the server announced record stream `index` (after `after`), or None."""
        if not self.events:
            return None
        want = "Event 'new' on source-output #%d" % index
        with self.events.cond:
            for ns, line in self.events.lines:
                if ns > after and line.strip() == want:
                    return ns
        return None

    def _close_fifo(self):
        with self.lock:
            if self.fd >= 0:
                os.close(self.fd)
            self.fd = -1

    def _feed(self):
        # Low noise, 100 ms at a time: never digital zeros.
        blocks, seed = [], 7
        for _ in range(10):
            block = bytearray()
            for _ in range(1600):
                seed = (seed * 48271) % 0x7FFFFFFF
                block += ((seed % 17) - 8).to_bytes(2, "little", signed=True)
            blocks.append(bytes(block))
        n = 0
        while not self.stop_feed.is_set():
            block = blocks[n % len(blocks)]
            n += 1
            with self.lock:
                if self.fd >= 0:
                    try:
                        os.write(self.fd, block)
                    except BlockingIOError:
                        pass
            self.stop_feed.wait(0.1)

    def close(self):
        self.stop_feed.set()
        self.kill()


# --- the program's children ---------------------------------------------------------------------


def proc_stat(pid):
    """(name, state, fields after the name) of pid, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            line = f.read()
    except OSError:
        return None
    rest = line.rsplit(")", 1)[1].split()
    return line[line.index("(") + 1:line.rindex(")")], rest[0], rest


def children_of(pid):
    """Live (not zombie) children of pid, from every thread's children list."""
    kids = set()
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids.update(int(k) for k in f.read().split())
        except OSError:
            pass
    return {k for k in kids if (proc_stat(k) or (None, "Z"))[1] != "Z"}


def is_recognizer(pid):
    """A whisper-stream that listens (the device listing runs it with --step 500)."""
    st = proc_stat(pid)
    if not st or st[0] != "whisper-stream" or st[1] == "Z":
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return any(a == b"--step" and b == b"0" for a, b in zip(args, args[1:]))


def thread_cpu_ns(pid):
    """CPU time in nanoseconds of each live thread of pid (schedstat), or None once it is gone.

    Finer than the clock ticks of /proc/PID/stat, which a process that sleeps
    almost all the time barely moves in a few seconds."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return out or None


def cpu_ticks_s(pid):
    """utime + stime of pid, threads that ended included (10 ms steps)."""
    st = proc_stat(pid)
    return (int(st[2][11]) + int(st[2][12])) / TICK if st else None


def reaped_child_cpu_s(pid):
    """CPU of pid's children that it has already reaped (cutime + cstime)."""
    st = proc_stat(pid)
    return (int(st[2][13]) + int(st[2][14])) / TICK if st else None


def whisper_streams_on(server_socket):
    """Live whisper-stream processes anywhere that were pointed at this sound server."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        st = proc_stat(int(entry))
        if not st or st[0] != "whisper-stream" or st[1] == "Z":
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("PULSE_SERVER=unix:" + server_socket).encode() in env:
            found.append(int(entry))
    return found


class ChildWatch:
    """Samples the program's children every 25 ms on a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.whisper_max = 0  # most whisper-stream children seen at once
        self.crowded = []  # (ns, pids) of samples with more than one
        self.seen = []  # (ns, pid, is whisper-stream) of every sample's children
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            t = now_ns()
            kids = children_of(self.pid)
            whisper = [k for k in kids if (proc_stat(k) or ("",))[0] == "whisper-stream"]
            with self.lock:
                for k in kids:
                    self.seen.append((t, k, k in whisper))
                if len(whisper) > self.whisper_max:
                    self.whisper_max = len(whisper)
                if len(whisper) > 1:
                    self.crowded.append((t, sorted(whisper)))
            self.stop.wait(0.025)

    def between(self, t0, t1):
        """Children seen in samples between t0 and t1: (pid, is whisper-stream)."""
        with self.lock:
            return sorted({(k, w) for t, k, w in self.seen if t0 <= t <= t1})


# --- the run ------------------------------------------------------------------------------------


class Run:
    def __init__(self, a, program, err, sound, watch):
        self.a = a
        self.program = program
        self.err = err
        self.sound = sound
        self.watch = watch
        self.failures = []
        self.events = []  # per event: dict of figures
        self.rand = random.Random(a.seed)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print("FAILED: %s" % what, flush=True)
        return ok

    def labels(self, after=0):
        """(ns, text) of the voice label's texts shown after `after`."""
        out = []
        with self.err.cond:
            for _, line in self.err.lines:
                m = re.match(r"tw-status (\d+) voice (.*)$", line)
                if m and int(m.group(1)) > after:
                    out.append((int(m.group(1)), m.group(2)))
        return out

    def wait_label(self, text, after, timeout=LABEL_TIMEOUT, prefix=False):
        """When the voice label first showed `text` after `after`, or None."""
        deadline = time.monotonic() + timeout
        with self.err.cond:
            while True:
                for ns, shown in self.labels(after):
                    if shown == text or (prefix and shown.startswith(text)):
                        return ns
                left = deadline - time.monotonic()
                if left <= 0 or self.program.poll() is not None:
                    return None
                self.err.cond.wait(min(left, 0.5))

    def recognizer(self):
        kids = [k for k in children_of(self.program.pid) if is_recognizer(k)]
        return kids

    def wait_capture(self, after, timeout=START_TIMEOUT):
        """The listening recognizer and when its record stream on the microphone
        appeared (the server's event), once it has one: (pid, ns, index) or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.program.poll() is None:
            kids = self.recognizer()
            if len(kids) == 1:
                mine = [s for s in self.sound.streams() if s[2] == kids[0] and s[1] == MIC_ID]
                if mine:
                    seen = now_ns()
                    # The event line may still be on its way through the pipe.
                    at = wait_until(lambda: self.sound.new_stream_event(mine[0][0], after), 2,
                                    0.01)
                    return kids[0], at or seen, mine[0][0]
            time.sleep(0.02)
        return None

    def steady(self, what):
        """Listening on the microphone: one recognizer with its record stream,
        the label on "MIKROFON BEREIT"; then a pause so the model has loaded."""
        got = self.wait_capture(0)
        if not self.check(got is not None, "%s: a recognizer recording from the microphone"
                          % what):
            return None
        # Also what makes the checks while the microphone is gone meaningful:
        # the recognizer is found by its sound server.
        on_server = whisper_streams_on(self.sound.socket)
        self.check(on_server == [got[0]], "%s: the one whisper-stream on this sound server is the "
                   "program's recognizer %d (found %s)" % (what, got[0], on_server))
        shown = self.labels()
        self.check(shown and shown[-1][1] == "MIKROFON BEREIT · " + MIC_NAME,
                   "%s: the label shows MIKROFON BEREIT (shows %r)" % (what, shown[-1:]))
        time.sleep(self.a.settle)
        return got[0]

    def gone_phase(self, name, t_away, recognizer, fig):
        """The figures while the microphone (or the server) is away: label, the
        recognizer's end, and the CPU with no child running."""
        t_label = self.wait_label("MIKROFON GETRENNT · " + MIC_NAME, t_away)
        if self.check(t_label is not None, "%s: the label never showed MIKROFON GETRENNT" % name):
            fig["away_to_label_ms"] = ms(t_label - t_away)
        gone = wait_until(lambda: not running(recognizer), LABEL_TIMEOUT, 0.002)
        t_gone = now_ns()
        if self.check(gone, "%s: the recognizer %d still runs while the microphone is gone"
                      % (name, recognizer)):
            fig["away_to_recognizer_gone_ms"] = ms(t_gone - t_away)
        # Reaped, so its CPU is counted before the stretch, not in it.
        wait_until(lambda: not os.path.exists("/proc/%d" % recognizer), 5, 0.01)
        time.sleep(0.5)
        pid = self.program.pid
        c0, t0, w0, k0 = thread_cpu_ns(pid), cpu_ticks_s(pid), now_ns(), reaped_child_cpu_s(pid)
        time.sleep(self.a.gone_seconds)
        c1, t1, w1, k1 = thread_cpu_ns(pid), cpu_ticks_s(pid), now_ns(), reaped_child_cpu_s(pid)
        kids = sorted({k for k, _ in self.watch.between(w0, w1)} | children_of(pid))
        left = whisper_streams_on(self.sound.socket)
        if self.check(None not in (c0, c1, t0, t1, k0, k1), "%s: the program still runs" % name):
            wall = (w1 - w0) / 1e9
            # Threads that ended within the stretch take their time with them
            # here; the clock ticks below keep it.
            used = sum(ns - c0.get(tid, 0) for tid, ns in c1.items())
            fig["gone_cpu_program_pct"] = 100 * used / 1e9 / wall
            fig["gone_cpu_program_ticks_ms"] = 1000 * (t1 - t0)
            fig["gone_cpu_children_ms"] = 1000 * (k1 - k0)
        fig["gone_children"] = len(kids)
        self.check(not kids, "%s: no child of the program runs while the microphone is gone "
                   "(seen: %s)" % (name, kids))
        self.check(not left, "%s: no whisper-stream on this sound server while the microphone "
                   "is gone (left: %s)" % (name, left))

    def back_phase(self, name, t_back, fig):
        t_active = self.wait_label("VOICE AKTIV", t_back, START_TIMEOUT, prefix=True)
        if self.check(t_active is not None, "%s: the label never showed VOICE AKTIV" % name):
            fig["back_to_active_ms"] = ms(t_active - t_back)
        t_ready = self.wait_label("MIKROFON BEREIT · " + MIC_NAME, t_back, START_TIMEOUT)
        if self.check(t_ready is not None, "%s: the label never showed MIKROFON BEREIT" % name):
            fig["back_to_ready_ms"] = ms(t_ready - t_back)
        got = self.wait_capture(t_back)
        if self.check(got is not None, "%s: no recognizer records from the microphone again"
                      % name):
            fig["back_to_capture_ms"] = ms(got[1] - t_back)
            streams = [s for s in self.sound.streams() if s[1] == MIC_ID]
            self.check(len(streams) == 1, "%s: exactly one record stream on the microphone "
                       "(%s)" % (name, streams))

    def sequence(self, name, t_away, fig):
        want = ["MIKROFON GETRENNT · " + MIC_NAME, "VOICE STARTET …", "VOICE AKTIV",
                "VOICE AKTIV · " + MIC_NAME, "MIKROFON BEREIT · " + MIC_NAME]
        shown = [t for _, t in self.labels(t_away)]
        fig["labels"] = shown
        self.check(shown == want, "%s: the label went %s" % (name, " → ".join(shown)))

    def unplug_cycle(self, i):
        name = "unplug %d" % i
        recognizer = self.steady(name)
        if recognizer is None:
            return False
        fig = {"event": name, "recognizer": recognizer}
        t_away = now_ns()
        if not self.check(self.sound.unplug(), "%s: pactl unload-module" % name):
            return False
        self.gone_phase(name, t_away, recognizer, fig)
        t_back = now_ns()
        if not self.check(self.sound.plug(), "%s: pactl load-module" % name):
            return False
        self.back_phase(name, t_back, fig)
        self.sequence(name, t_away, fig)
        self.report(fig)
        return True

    def restart_cycle(self, i):
        name = "restart %d" % i
        recognizer = self.steady(name)
        if recognizer is None:
            return False
        fig = {"event": name, "recognizer": recognizer}
        t_away = now_ns()
        self.sound.kill()
        self.gone_phase(name, t_away, recognizer, fig)
        # The program looks for the server every 1.5 s: a random further wait
        # spreads the restarts over that interval, so the figures after the
        # restart show its whole range instead of one phase of it.
        time.sleep(self.rand.uniform(0, 1.5))
        t_start = now_ns()
        t_back = self.sound.start()
        if not self.check(t_back is not None, "%s: the sound server did not start again" % name):
            return False
        fig["server_start_ms"] = ms(t_back - t_start)
        if not self.check(self.sound.plug(), "%s: pactl load-module" % name):
            return False
        fig["plugged_after_ms"] = ms(now_ns() - t_back)
        self.back_phase(name, t_back, fig)
        self.sequence(name, t_away, fig)
        self.report(fig)
        return True

    def report(self, fig):
        self.events.append(fig)
        keys = [k for k in ("away_to_label_ms", "away_to_recognizer_gone_ms",
                            "gone_cpu_program_pct", "gone_cpu_program_ticks_ms",
                            "gone_cpu_children_ms", "back_to_active_ms",
                            "back_to_ready_ms", "back_to_capture_ms") if k in fig]
        print("%-10s %s" % (fig["event"], "  ".join(
            "%s=%.*f" % (k, 3 if k.endswith("pct") else 0, fig[k]) for k in keys)), flush=True)


def summary(events, kind):
    rows = [e for e in events if e["event"].startswith(kind)]
    if not rows:
        return
    print("== %s: %d events" % (kind, len(rows)))
    print("%-28s %8s %8s %8s %8s" % ("figure", "median", "min", "max", "spread"))
    for key in ("away_to_label_ms", "away_to_recognizer_gone_ms", "back_to_active_ms",
                "back_to_ready_ms", "back_to_capture_ms", "gone_cpu_program_pct",
                "gone_cpu_program_ticks_ms", "gone_cpu_children_ms", "gone_children",
                "server_start_ms",
                "plugged_after_ms"):
        vals = [e[key] for e in rows if key in e]
        if not vals:
            continue
        digits = 3 if key.endswith("pct") else 0
        print("%-28s %8.*f %8.*f %8.*f %8.*f" % (key, digits, statistics.median(vals), digits,
                                                  min(vals), digits, max(vals), digits,
                                                  max(vals) - min(vals)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--restarts", type=int, default=5)
    ap.add_argument("--gone-seconds", type=float, default=3.0)
    ap.add_argument("--settle", type=float, default=2.0,
                    help="pause after the recognizer records before the next event")
    ap.add_argument("--seed", type=int, default=1, help="for the waits before server restarts")
    ap.add_argument("--keep", default=None)
    a = ap.parse_args()

    token = secrets.token_hex(32)
    tmp = tempfile.mkdtemp(prefix="tw-voice-desktop-")
    os.chmod(tmp, 0o700)
    sound_dir = os.path.join(tmp, "sound")
    os.mkdir(sound_dir, 0o700)
    sound = SoundServer(sound_dir)
    demo = program = watch = None
    demo_out = err = None
    try:
        if sound.start() is None or not sound.plug():
            print("result: FAIL (the private sound server did not start)")
            return 1

        demo = subprocess.Popen([a.demo, "--port", "0", "--log-requests",
                                 os.path.join(tmp, "requests.log")],
                                env=dict(os.environ, TW_DEMO_TOKEN=token),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        demo_out = Lines(demo.stdout)
        got = demo_out.wait_for(lambda l: l.startswith("Base URL: "), 20)
        if got is None:
            print("result: FAIL (the stand-in service did not report its address)")
            return 1
        base_url = got[1].split(": ", 1)[1].strip()

        conf_dir = os.path.join(tmp, "config", "tidewhistle-desktop")
        os.makedirs(conf_dir, mode=0o700)
        fd = os.open(os.path.join(conf_dir, "desktop.json"),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"base_url": base_url, "token": token, "voice_capture_id": 0,
                       "voice_device_name": MIC_NAME, "voice_enabled": True}, f, indent=2)

        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), NO_AT_BRIDGE="1",
                   GSETTINGS_BACKEND="memory", SDL_AUDIODRIVER="pulseaudio",
                   TIDEWHISTLE_BENCH_STATUS="1", **sound.client_env)
        for key in ("TIDEWHISTLE_WHISPER_STREAM", "TIDEWHISTLE_WHISPER_MODEL",
                    "SDL_DISKAUDIOFILEIN"):
            env.pop(key, None)
        t_exec = now_ns()
        program = subprocess.Popen([a.program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = Lines(program.stderr)
        watch = ChildWatch(program.pid)
        run = Run(a, program, err, sound, watch)

        t_ready = run.wait_label("MIKROFON BEREIT · " + MIC_NAME, 0, 60)
        if not run.check(t_ready is not None, "start: the label never showed MIKROFON BEREIT"):
            return finish(run, demo_out, tmp, a.keep, token)
        print("start: exec to MIKROFON BEREIT %.0f ms" % ms(t_ready - t_exec), flush=True)

        for i in range(1, a.cycles + 1):
            if not run.unplug_cycle(i):
                return finish(run, demo_out, tmp, a.keep, token)
        for i in range(1, a.restarts + 1):
            if not run.restart_cycle(i):
                return finish(run, demo_out, tmp, a.keep, token)
        run.steady("end")

        # Close the window as a window manager would.
        win = window_id(WINDOW_TITLE)
        if not run.check(win is not None and send_wm_delete(win), "window found and close sent"):
            program.send_signal(signal.SIGTERM)
        try:
            code = program.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        run.check(code == 0, "the program ended with status 0 (got %s)" % code)
        wait_until(lambda: not whisper_streams_on(sound.socket), 5)
        left = whisper_streams_on(sound.socket)
        run.check(not left, "no whisper-stream left after the window closed (%s)" % left)
        return finish(run, demo_out, tmp, a.keep, token)
    finally:
        if watch:
            watch.stop.set()
        end_processes(program, demo)
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            if os.path.exists(sound.log):
                shutil.copy(sound.log, os.path.join(a.keep, "sound-server.log"))
        sound.close()
        shutil.rmtree(tmp, ignore_errors=True)


def finish(run, demo_out, tmp, keep, token):
    watch = run.watch
    run.check(not watch.crowded, "at most one whisper-stream child at a time (more at: %s)"
              % watch.crowded[:5])
    print("most_whisper_stream_children_at_once: %d" % watch.whisper_max)
    heard = [l for _, l in run.err.lines if re.match(r"tw-status \d+ status GEHÖRT: ", l)]
    print("heard_messages: %d (the synthetic model decodes any speech-like burst as the command)"
          % len(heard))
    print("clip_requests: %d" % len([r for r in read_requests(os.path.join(tmp, "requests.log"))
                                     if r[2].get("op") == "create_clip"]))
    summary(run.events, "unplug")
    summary(run.events, "restart")
    print("load_average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    texts = {"program.err": run.err.text(), "demo.out": demo_out.text() if demo_out else ""}
    for name, text in texts.items():
        if token in text:
            run.failures.append("the token appeared in %s" % name)
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name, text in texts.items():
            with open(os.path.join(keep, name), "w") as f:
                f.write(text + "\n")
        with open(os.path.join(keep, "events.json"), "w") as f:
            json.dump(run.events, f, indent=1, ensure_ascii=False)
    if run.failures:
        print("--- program stderr (last 30 lines)")
        print("\n".join(run.err.text().splitlines()[-30:]))
        print("result: FAIL (%s)" % "; ".join(run.failures))
        return 1
    print("result: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
