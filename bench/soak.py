#!/usr/bin/env python3
"""Soak: one run of the real program window against the stand-in service and
the stand-in recognizer: 1,000 section loads, 200 form submissions and 100
spoken clip commands, with the program's resident memory, open files,
threads and children sampled along the way.

The window is driven through TIDEWHISTLE_BENCH_DRIVE (clicks on the sidebar,
the action button, "Ausführen", "← Zurück"); each step waits until the window
shows its result. The recognizer is tests/support/fake-whisper-stream fed
"say Clip erstellen." through its FIFO; since the program takes one clip
command per 12 s, the clips run beside the clicks and set the soak's length
(~21 minutes). Each clip counts once the demo has logged create_clip with
source=voice.

Figures: RSS, open files and threads after a warm-up (20 loads, 5 posts, the
first clip) and at the end; the most seen along the way; children and
zombies; after the window is closed, whether any child is left.
Goals: RSS growth <= 2 MiB, no growth in open files or threads, no zombie, no
child left.

  bench/soak     (TW_SOAK_LOADS, TW_SOAK_POSTS, TW_SOAK_CLIPS change the counts)
"""
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tw_window  # noqa: E402
from tw_window import ROOT, Demo, Program, stored_token, write_config  # noqa: E402

LOADS = int(os.environ.get("TW_SOAK_LOADS", "1000"))
POSTS = int(os.environ.get("TW_SOAK_POSTS", "200"))
CLIPS = int(os.environ.get("TW_SOAK_CLIPS", "100"))
CLIP_GAP = 12.3  # the program's debounce is 12 s

# Sidebar title -> a button only that section's page shows.
SECTIONS = [("Übersicht", "Dashboard im Browser"), ("Stream", "Streamtitel ändern"),
            ("Chat & Moderation", "Nutzer sperren"), ("Clips", "Clips im Browser verwalten"),
            ("Alerts", "Test-Alert auslösen"), ("Sendeplan", "Termin hinzufügen"),
            ("Uploads", "Video hochladen"), ("Einstellungen", "Verbindung prüfen")]


def proc_figures(pid):
    def status(key):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1
    children, zombies = [], []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            children.append(int(d))
            if fields[0] == "Z":
                zombies.append(int(d))
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":")[0] if target.startswith(("socket:", "pipe:")) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return {"rss_kib": status("VmRSS"), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "sockets": kinds.get("socket", 0), "fd_kinds": kinds,
            "threads": len(os.listdir("/proc/%d/task" % pid)), "children": children,
            "zombies": zombies}


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                               sys.executable] + sys.argv)
    tw_window.build()
    tmp = tempfile.mkdtemp(prefix="tw-soak-")
    whisper_fifo = os.path.join(tmp, "whisper.fifo")
    os.mkfifo(whisper_fifo, 0o600)
    model = os.path.join(tmp, "model.bin")
    open(model, "w").close()
    demo = Demo(tmp)
    conf = write_config(tmp, demo.base, voice=True)
    prog = Program(tmp, {
        "TIDEWHISTLE_WHISPER_STREAM": os.path.join(ROOT, "tests", "support", "fake-whisper-stream"),
        "TIDEWHISTLE_WHISPER_MODEL": model, "TW_FAKE_WHISPER_FIFO": whisper_fifo})
    failures = []
    figs = {}

    def clips_done():
        return sum(1 for _, _, f in demo.requests()
                   if f.get("op") == "create_clip" and f.get("source") == "voice")

    def say_clips(stop):
        fd = None
        while fd is None and not stop.is_set():
            try:
                fd = os.open(whisper_fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.1)
        sent = 0
        while sent < CLIPS and not stop.is_set():
            before = clips_done()
            os.write(fd, b"say Clip erstellen.\n")
            sent += 1
            deadline = time.monotonic() + 30
            while clips_done() <= before and time.monotonic() < deadline and not stop.is_set():
                time.sleep(0.1)
            stop.wait(CLIP_GAP)
        os.close(fd)

    def load(i):
        title, marker = SECTIONS[i % len(SECTIONS)]
        if not prog.click(title):
            return False
        return prog.wait_texts(lambda l, b: marker in b and "Lade Bereich …" not in l, 60)[2]

    def post():
        steps = [("Stream", "Streamtitel ändern"), ("Streamtitel ändern", "Ausführen")]
        for click, marker in steps:
            if not prog.click(click) or not prog.wait_texts(lambda l, b: marker in b, 60)[2]:
                return False
        if not prog.click("Ausführen"):
            return False
        if not prog.wait_texts(lambda l, b: any(t.startswith("Stream gespeichert") for t in l),
                               60)[2]:
            return False
        return prog.click("← Zurück") and prog.wait_texts(
            lambda l, b: "Streamtitel ändern" in b, 60)[2]

    stop = threading.Event()
    speaker = threading.Thread(target=say_clips, args=(stop,), daemon=True)
    t0 = time.monotonic()
    loads = posts = 0
    children = []
    peak = {"rss_kib": 0, "fds": 0, "sockets": 0, "threads": 0, "children": 0, "zombies": 0}
    try:
        if not prog.wait_texts(lambda l, b: "Dashboard im Browser" in b, 60)[2]:
            raise RuntimeError("shell never came up")
        speaker.start()
        for _ in range(20):
            loads += load(loads)
        for _ in range(5):
            posts += post()
        while clips_done() < 1 and time.monotonic() - t0 < 120:
            time.sleep(0.2)
        time.sleep(1)
        figs["warm"] = proc_figures(prog.proc.pid)
        # Loads and posts spread out; the clips run beside them.
        while loads < LOADS or posts < POSTS:
            if loads < LOADS:
                ok = load(loads)
                loads += ok
                if not ok:
                    failures.append("section load %d" % loads)
                    break
            if posts < POSTS and loads * POSTS >= posts * LOADS:
                ok = post()
                posts += ok
                if not ok:
                    failures.append("post %d" % posts)
                    break
            if loads % 50 == 0:
                f = proc_figures(prog.proc.pid)
                for k in peak:
                    v = f[k] if not isinstance(f[k], list) else len(f[k])
                    peak[k] = max(peak[k], v)
        speaker.join(CLIPS * (CLIP_GAP + 31) + 60)
        time.sleep(2)
        figs["end"] = proc_figures(prog.proc.pid)
        children = figs["end"]["children"]
    finally:
        stop.set()
        exit_status = prog.close()
        time.sleep(0.5)
        demo_requests = demo.requests()
        demo.stop()
    clips = sum(1 for _, _, f in demo_requests
                if f.get("op") == "create_clip" and f.get("source") == "voice")
    left = [p for p in children if alive(p)]
    w, e = figs.get("warm"), figs.get("end")
    print("duration: %.0f s" % (time.monotonic() - t0))
    print("section loads: %d, form posts: %d, voice clips: %d" % (loads, posts, clips))
    if w and e:
        growth = (e["rss_kib"] - w["rss_kib"]) / 1024
        print("RSS after warm-up %.1f MiB, at end %.1f MiB, growth %.2f MiB (goal <= 2); peak %.1f MiB"
              % (w["rss_kib"] / 1024, e["rss_kib"] / 1024, growth, peak["rss_kib"] / 1024))
        print("open files %d -> %d (peak %d), of them sockets %d -> %d (peak %d); "
              "threads %d -> %d (peak %d)"
              % (w["fds"], e["fds"], peak["fds"], w["sockets"], e["sockets"], peak["sockets"],
                 w["threads"], e["threads"], peak["threads"]))
        print("open files by kind: after warm-up %s; at end %s"
              % (sorted(w["fd_kinds"].items()), sorted(e["fd_kinds"].items())))
        print("children at end %d, zombies seen %d (most at once), left after close %d, exit %s"
              % (len(e["children"]), peak["zombies"], len(left), exit_status))
        print("token in settings file: %s" % stored_token(conf))
        if growth > 2:
            failures.append("RSS growth %.2f MiB" % growth)
        # Kept-alive connections to the service come and go with the client's
        # connection cache; every other descriptor must be the same.
        if e["fds"] - e["sockets"] > w["fds"] - w["sockets"]:
            failures.append("open files grew")
        if e["threads"] > w["threads"]:
            failures.append("threads grew")
    else:
        failures.append("no figures")
    if peak["zombies"] or (e and e["zombies"]):
        failures.append("zombie")
    if left:
        failures.append("child left: %s" % left)
    if exit_status != 0:
        failures.append("exit status %s" % exit_status)
    if loads < LOADS or posts < POSTS or clips < CLIPS:
        failures.append("counts short")
    shutil.rmtree(tmp, ignore_errors=True)
    print("result: %s" % ("PASS" if not failures else "FAIL " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
