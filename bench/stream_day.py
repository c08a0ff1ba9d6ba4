#!/usr/bin/env python3
"""A stream without a restart: the real window against the stand-in service
for MINUTES (default 60), with the service forgetting every session each 5
minutes (--forget-sessions-every 300) and stopped and started again on the
same port with the same token every 10 minutes (down for DOWN seconds,
default 20). Meanwhile the window loads a section every 10 s and submits a
form ("Streamtitel ändern") every minute, driven through its
TIDEWHISTLE_BENCH_DRIVE FIFO.

Reports every submission's outcome (the form's status text), and for each
outage how long the window showed its old data without the "OFFLINE" mark
(from the stop until the mark was first seen), and how long after the
service was back the mark went. Goals: every submission succeeds; stale data
without the mark for no longer than a section load's gap plus the connect
limit.

  bench/stream-day [MINUTES]
  (TW_DAY_DOWN: seconds of each outage, default 20; TW_DAY_FORGET and
  TW_DAY_RESTART: the two periods in seconds, for a short trial run)
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tw_window  # noqa: E402
from tw_window import Demo, Program, write_config  # noqa: E402

FORGET_EVERY = int(os.environ.get("TW_DAY_FORGET", "300"))
RESTART_EVERY = int(os.environ.get("TW_DAY_RESTART", "600"))
RESTART_OFFSET = 30  # between two submissions
LOAD_EVERY = 10
SUBMIT_EVERY = 60
DOWN = float(os.environ.get("TW_DAY_DOWN", "20"))

SECTIONS = [("Übersicht", "Dashboard im Browser"), ("Stream", "Streamtitel ändern"),
            ("Clips", "Clips im Browser verwalten"), ("Alerts", "Test-Alert auslösen")]


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                               sys.executable] + sys.argv)
    tw_window.build()
    tmp = tempfile.mkdtemp(prefix="tw-day-")
    args = ["--forget-sessions-every", str(FORGET_EVERY)]
    demo = Demo(tmp, args)
    port = demo.port
    write_config(tmp, demo.base)
    prog = Program(tmp)
    t0 = time.monotonic()
    submissions, outages, loads = [], [], [0, 0]
    next_load = next_submit = 0.0
    next_restart = RESTART_EVERY + RESTART_OFFSET
    outage = None  # {"down": t, "marked": t or None, "up": t, "cleared": t or None}

    def now():
        return time.monotonic() - t0

    def offline():
        labels, _ = prog.texts()
        return "OFFLINE" in labels

    def load(i):
        title, marker = SECTIONS[i % len(SECTIONS)]
        if not prog.click(title):
            return False
        return prog.wait_texts(
            lambda l, b: "Lade Bereich …" not in l and (marker in b or any(
                t.startswith("Bereich konnte nicht geladen werden") for t in l)), 30)[2]

    def submit():
        for click, marker in [("Stream", "Streamtitel ändern"), ("Streamtitel ändern", "Ausführen")]:
            if not prog.click(click) or not prog.wait_texts(lambda l, b: marker in b, 30)[2]:
                return "Formular nicht erreicht"
        if not prog.click("Ausführen"):
            return "Ausführen nicht gefunden"
        labels, _, done = prog.wait_texts(
            lambda l, b: any(t.startswith(("Stream gespeichert", "Fehler: ")) for t in l), 120)
        shown = next((t for t in labels if t.startswith(("Stream gespeichert", "Fehler: "))),
                     "kein Ergebnis")
        prog.click("← Zurück")
        return shown

    try:
        if not prog.wait_texts(lambda l, b: "Dashboard im Browser" in b, 60)[2]:
            raise RuntimeError("shell never came up")
        while now() < minutes * 60:
            t = now()
            if outage is None and t >= next_restart:
                demo.stop()
                outage = {"down": now(), "marked": None, "up": None, "cleared": None}
                next_restart += RESTART_EVERY
            if outage is not None:
                if outage["up"] is None and now() - outage["down"] >= DOWN:
                    demo = Demo(tmp, args, port=port)
                    outage["up"] = now()
                mark = offline()
                if mark and outage["marked"] is None:
                    outage["marked"] = now()
                if outage["up"] is not None and not mark and (
                        outage["marked"] is not None or now() - outage["up"] > 120):
                    outage["cleared"] = now()
                    outages.append(outage)
                    print("outage %d: stale without OFFLINE %.1f s, mark gone %.1f s after the"
                          " service was back" % (len(outages), (outage["marked"] or outage["up"])
                                                 - outage["down"],
                                                 outage["cleared"] - outage["up"]), flush=True)
                    outage = None
            if t >= next_submit and outage is None:
                shown = submit()
                submissions.append((t, shown))
                print("%7.1f s  submission: %s" % (t, shown), flush=True)
                next_submit += SUBMIT_EVERY
            elif t >= next_load:
                loads[0] += 1
                loads[1] += load(loads[0])
                next_load += LOAD_EVERY
            time.sleep(0.5)
    finally:
        code = prog.close()
        demo.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    ok = sum(1 for _, s in submissions if s.startswith("Stream gespeichert"))
    stale = [(o["marked"] or o["up"]) - o["down"] for o in outages]
    back = [o["cleared"] - o["up"] for o in outages]
    print("\nran %.1f min: %d section loads (%d shown), %d submissions, %d succeeded, "
          "%d outages of %.0f s" % (now() / 60, loads[0], loads[1], len(submissions), ok,
                                   len(outages), DOWN))
    if stale:
        print("stale data without OFFLINE: longest %.1f s (each: %s)"
              % (max(stale), ", ".join("%.1f" % s for s in stale)))
        print("mark gone after the service was back: longest %.1f s (each: %s)"
              % (max(back), ", ".join("%.1f" % s for s in back)))
    print("window closed with status %s" % code)
    return 0 if ok == len(submissions) else 1


if __name__ == "__main__":
    sys.exit(main())
