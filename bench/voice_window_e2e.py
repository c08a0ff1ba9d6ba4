#!/usr/bin/env python3
"""The spoken clip through the real program window, with the real recognizer.

Run by bench/voice-window-e2e, which builds the program and the stand-in
service, installs whisper-stream beside the program and makes the feed; this
part needs a display (the script runs it under xvfb-run).

  1. Starts tidewhistle-demo with a preset 64-hex token (handed over in the
     environment, never on a command line) and --log-requests.
  2. Gives the program a private configuration: the demo's base URL, that
     token as a plain token, voice on, no saved device.
  3. Starts the program on SDL's disk audio driver with the feed, and with
     TIDEWHISTLE_BENCH_STATUS, which makes it print every new text of its status
     line and voice label with the CLOCK_MONOTONIC time.
  4. Waits for the voice label "MIKROFON BEREIT" (the recognizer opened its
     device, which is when the feed starts playing), the demo's line for
     "create_clip" with source=voice, and the service's message on the status
     line.
  5. Measures the CPU of the program and the recognizer over a quiet stretch
     of the feed after the command.
  6. Closes the window the way a window manager does (WM_DELETE_WINDOW) and
     checks that the program ends with status 0 and that no whisper-stream
     process is left.
  Checks along the way: exactly one clip request, none from another source, the
  token nowhere in any output or log and no longer in clear in the
  configuration once the program has saved it.

Prints "key: value" figures and "result: PASS" or "result: FAIL ..."; exits 0
only on PASS.

usage: voice_window_e2e.py --program EXE --demo EXE --feed FEED.f32 --speech-end S
                           [--idle-after S] [--idle-seconds S] [--keep DIR]
"""
import argparse
import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
WINDOW_TITLE = "Tidewhistle Desktop 0.1.2 Alpha"
CLIP_MESSAGE = re.compile(r"Clip erstellt: https://clips\.example/moewenfunk/\S+")


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def cpu_seconds(pid):
    """utime + stime of all threads of pid, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_ns(pid):
    """CPU time of the live threads of pid in nanoseconds (schedstat), or None once it is gone.

    Finer than the clock ticks of /proc/PID/stat, which a process that sleeps
    almost all the time barely moves in a few seconds."""
    total, read = 0, 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
                read += 1
            except OSError:
                pass  # the thread ended meanwhile
    except OSError:
        return None
    # No thread readable: gone, or a kernel without schedstat; never a silent 0.
    return total if read else None


def end_processes(*procs):
    """SIGTERM to each process still running, SIGKILL after 10 s."""
    for p in procs:
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def running(pid):
    """Whether pid is a live whisper-stream (an unreaped zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            line = f.read()
    except OSError:
        return False
    name = line[line.index("(") + 1:line.rindex(")")]
    return name == "whisper-stream" and line.rsplit(")", 1)[1].split()[0] != "Z"


def rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def proc_name_and_parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            line = f.read()
    except OSError:
        return None, None
    name = line[line.index("(") + 1:line.rindex(")")]
    return name, int(line.rsplit(")", 1)[1].split()[1])


def reads_feed(pid, feed):
    """Whether process pid was started to play `feed` (other runs on this machine use others)."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    return ("SDL_DISKAUDIOFILEIN=" + feed).encode() in env


def recognizers(parent=None, feed=None):
    """Pids of whisper-stream processes: children of `parent`, playing `feed`, if given."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        name, ppid = proc_name_and_parent(int(entry))
        if not running(int(entry)) or (parent is not None and ppid != parent):
            continue
        if feed is None or reads_feed(int(entry), feed):
            found.append(int(entry))
    return found


class Lines:
    """Reads a pipe line by line on a thread, keeping each line with its arrival time."""

    def __init__(self, stream):
        self.lines = []  # (ns, text)
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append((now_ns(), line))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.lines:
                    if predicate(item[1]):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(line for _, line in self.lines)


def status_lines(lines):
    """(ns, which, text) of the program's tw-status lines."""
    out = []
    for _, line in lines.lines:
        m = re.match(r"tw-status (\d+) (status|voice) (.*)$", line)
        if m:
            out.append((int(m.group(1)), m.group(2), m.group(3)))
    return out


def read_requests(path):
    """(ns, method, {action, op, source}) of the demo's request log."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                fields = dict(p.split("=", 1) for p in parts[2:] if "=" in p)
                out.append((int(parts[0]), parts[1], fields))
    except OSError:
        pass
    return out


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# --- closing the window the way a window manager does ----------------------------------------


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def window_id(title):
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    m = re.search(r"Window id: (0x[0-9a-f]+)", out.stdout)
    return int(m.group(1), 16) if m else None


def send_wm_delete(win):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        return False
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = win
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    ok = x11.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev)) != 0
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return ok


# --- the run ------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--feed", required=True)
    ap.add_argument("--speech-end", type=float, required=True,
                    help="seconds into the feed where the words end")
    ap.add_argument("--idle-after", type=float, default=8.0,
                    help="quiet stretch starts this many seconds after the words end")
    ap.add_argument("--idle-seconds", type=float, default=12.0)
    ap.add_argument("--keep", default=None, help="copy logs here")
    a = ap.parse_args()

    failures = []
    figures = []

    def fig(key, value):
        figures.append((key, value))
        print("%s: %s" % (key, value), flush=True)

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAILED: %s" % what, flush=True)
        return ok

    feed = os.path.abspath(a.feed)
    if recognizers(feed=feed):
        print("error: whisper-stream processes already play this feed: %s" %
              recognizers(feed=feed))
        return 1

    token = secrets.token_hex(32)
    tmp = tempfile.mkdtemp(prefix="tw-voice-window-")
    os.chmod(tmp, 0o700)
    request_log = os.path.join(tmp, "requests.log")
    demo = program = None
    demo_out = prog_err = prog_out = None
    try:
        demo = subprocess.Popen([a.demo, "--port", "0", "--log-requests", request_log],
                                env=dict(os.environ, TW_DEMO_TOKEN=token),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        demo_out = Lines(demo.stdout)
        got = demo_out.wait_for(lambda l: l.startswith("Base URL: "), 20)
        if not check(got is not None, "the stand-in service did not report its address"):
            return finish(failures, demo_out, None, tmp, a.keep, token)
        base_url = got[1].split(": ", 1)[1].strip()
        fig("service", base_url)

        conf_dir = os.path.join(tmp, "config", "tidewhistle-desktop")
        os.makedirs(conf_dir, mode=0o700)
        conf = os.path.join(conf_dir, "desktop.json")
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"base_url": base_url, "token": token, "voice_capture_id": 0,
                       "voice_device_name": "", "voice_enabled": True}, f, indent=2)

        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), NO_AT_BRIDGE="1",
                   GSETTINGS_BACKEND="memory", SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILEIN=feed, TIDEWHISTLE_BENCH_STATUS="1")
        # The program must find the recognizer where a user's program does:
        # in "voice" beside itself.
        env.pop("TIDEWHISTLE_WHISPER_STREAM", None)
        env.pop("TIDEWHISTLE_WHISPER_MODEL", None)
        t_exec = now_ns()
        program = subprocess.Popen([a.program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        prog_err = Lines(program.stderr)
        prog_out = Lines(program.stdout)

        opened = prog_err.wait_for(lambda l: re.match(r"tw-status \d+ voice MIKROFON BEREIT", l),
                                   60)
        if not check(opened is not None, "the voice label never showed MIKROFON BEREIT"):
            return finish(failures, demo_out, prog_err, tmp, a.keep, token)
        t_open = int(opened[1].split()[1])
        fig("exec_to_device_open_s", "%.3f" % ((t_open - t_exec) / 1e9))
        recognizer = wait_until(lambda: recognizers(program.pid), 5)
        check(len(recognizer or []) == 1, "one whisper-stream child of the program "
              "(found %s)" % recognizer)
        recognizer = recognizer[0] if recognizer else None
        t_words_end = t_open + int(a.speech_end * 1e9)

        def voice_clip():
            for ns, method, f in read_requests(request_log):
                if f.get("action") == "execute" and f.get("op") == "create_clip":
                    return (ns, method, f)
            return None

        clip = wait_until(voice_clip, a.speech_end + 30)
        if not check(clip is not None, "the service never received create_clip"):
            return finish(failures, demo_out, prog_err, tmp, a.keep, token)
        check(clip[1] == "POST", "create_clip came as POST (came as %s)" % clip[1])
        check(clip[2].get("source") == "voice",
              'create_clip had source "voice" (had "%s")' % clip[2].get("source"))
        fig("utterance_end_to_request_ms", "%.0f" % ((clip[0] - t_words_end) / 1e6))

        shown = prog_err.wait_for(
            lambda l: re.match(r"tw-status \d+ status ", l) and
            CLIP_MESSAGE.fullmatch(l.split(" ", 3)[3]), 15)
        if check(shown is not None, "the status line never showed the service's message"):
            fig("status_line", shown[1].split(" ", 3)[3])
            t_shown = int(shown[1].split()[1])
            fig("utterance_end_to_status_line_ms", "%.0f" % ((t_shown - t_words_end) / 1e6))
            fig("request_to_status_line_ms", "%.0f" % ((t_shown - clip[0]) / 1e6))

        # Quiet listening after the command.
        idle_start = t_words_end + int(a.idle_after * 1e9)
        delay = (idle_start - now_ns()) / 1e9
        if delay > 0:
            time.sleep(delay)
        requests_before_idle = len(read_requests(request_log))
        status_before_idle = len(status_lines(prog_err))
        pt0, rt0 = cpu_seconds(program.pid), cpu_seconds(recognizer)
        p0, r0, w0 = cpu_ns(program.pid), cpu_ns(recognizer), now_ns()
        time.sleep(a.idle_seconds)
        p1, r1, w1 = cpu_ns(program.pid), cpu_ns(recognizer), now_ns()
        pt1, rt1 = cpu_seconds(program.pid), cpu_seconds(recognizer)
        if check(None not in (p0, r0, p1, r1, pt0, rt0, pt1, rt1),
                 "program and recognizer still ran while idle"):
            wall = (w1 - w0) / 1e9
            fig("cpu_before_idle_s", "program %.3f, recognizer %.3f" % (p0 / 1e9, r0 / 1e9))
            fig("idle_window_s", "%.1f-%.1f after the words end" %
                (a.idle_after, a.idle_after + wall))
            fig("idle_cpu_recognizer_pct_of_one_core", "%.2f" % (100 * (r1 - r0) / 1e9 / wall))
            fig("idle_cpu_program_pct_of_one_core", "%.3f" % (100 * (p1 - p0) / 1e9 / wall))
            fig("idle_cpu_total_pct_of_one_core", "%.2f" % (100 * (r1 - r0 + p1 - p0) / 1e9 / wall))
            # The same from the clock ticks of /proc/PID/stat (10 ms steps, but
            # counting threads that ended within the stretch too).
            fig("idle_cpu_ticks_recognizer_program_pct", "%.2f %.2f" %
                (100 * (rt1 - rt0) / wall, 100 * (pt1 - pt0) / wall))
        fig("requests_while_idle", len(read_requests(request_log)) - requests_before_idle)
        fig("status_changes_while_idle", len(status_lines(prog_err)) - status_before_idle)
        fig("rss_program_mib", "%.0f" % (rss_mib(program.pid) or 0))
        fig("rss_recognizer_mib", "%.0f" % (rss_mib(recognizer) or 0))
        fig("load_average_1min", "%.2f" % os.getloadavg()[0])

        # Close the window as a window manager would.
        win = window_id(WINDOW_TITLE)
        closed_by = "WM_DELETE_WINDOW"
        if not check(win is not None and send_wm_delete(win), "window found and close sent"):
            program.send_signal(signal.SIGTERM)
            closed_by = "SIGTERM"
        t_close = now_ns()
        gone_at = [None]

        def watch_recognizer():
            while recognizer is not None and running(recognizer):
                time.sleep(0.005)
            gone_at[0] = now_ns()

        watcher = threading.Thread(target=watch_recognizer, daemon=True)
        watcher.start()
        try:
            code = program.wait(20)
        except subprocess.TimeoutExpired:
            code = None
            program.kill()
            program.wait()
        t_exit = now_ns()
        fig("closed_by", closed_by)
        fig("close_to_program_exit_ms", "%.0f" % ((t_exit - t_close) / 1e6))
        check(code == 0, "the program ended with status 0 (got %s)" % code)
        watcher.join(5)
        if check(gone_at[0] is not None,
                 "the recognizer ended with the program (pid %s still runs)" % recognizer):
            fig("close_to_recognizer_gone_ms", "%.0f" % ((gone_at[0] - t_close) / 1e6))
        left = recognizers(feed=feed)
        check(not left, "no whisper-stream process of this run left (left: %s)" % left)

        # What the service saw, all of it.
        requests = read_requests(request_log)
        clips = [r for r in requests if r[2].get("op") == "create_clip"]
        check(len(clips) == 1, "exactly one create_clip request (got %d: %s)" %
              (len(clips), [r[2] for r in clips]))
        fig("requests", ", ".join("%s %s%s" % (m, f.get("action"),
                                                "/" + f["op"] if f.get("op") else "")
                                  for _, m, f in requests))
        texts = status_lines(prog_err)
        fig("status_texts", " | ".join("%s: %s" % (w, t) for _, w, t in texts))
        heard = [t for _, w, t in texts if w == "status" and t.startswith("GEHÖRT: ")]
        fig("heard_messages", len(heard))
        check(any(w == "status" and t == "Sprachbefehl erkannt · Clip wird erstellt"
                  for _, w, t in texts), 'status line showed "Sprachbefehl erkannt · Clip '
              'wird erstellt"')

        with open(conf) as f:
            saved = f.read()
        check(token not in saved, "the token is no longer in clear in the configuration "
              "after the program saved it")
        return finish(failures, demo_out, prog_err, tmp, a.keep, token, prog_out)
    finally:
        end_processes(program, demo)
        # After a failure the recognizer goes with its program (the kernel
        # kills it when its parent dies); give that a moment before leaving.
        wait_until(lambda: not recognizers(feed=feed), 5)
        shutil.rmtree(tmp, ignore_errors=True)


def finish(failures, demo_out, prog_err, tmp, keep, token, prog_out=None):
    outputs = {"demo.out": demo_out, "program.err": prog_err, "program.out": prog_out}
    log_path = os.path.join(tmp, "requests.log")
    request_text = open(log_path).read() if os.path.exists(log_path) else ""
    for name, text in [(n, l.text()) for n, l in outputs.items() if l] + [("requests.log",
                                                                            request_text)]:
        if token in text:
            failures.append("the token appeared in %s" % name)
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name, lines in outputs.items():
            if lines:
                with open(os.path.join(keep, name), "w") as f:
                    f.write(lines.text() + "\n")
        with open(os.path.join(keep, "requests.log"), "w") as f:
            f.write(request_text)
    if failures:
        if prog_err:
            print("--- program stderr (last 40 lines)")
            print("\n".join(prog_err.text().splitlines()[-40:]))
        print("result: FAIL (%s)" % "; ".join(failures))
        return 1
    print("result: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
