#!/usr/bin/env python3
"""Fault trials: the real program window against the stand-in service's fault
switches, on connect, on a section and on a form submission.

For each fault kind and each place, one run of the real program (under Xvfb,
driven through TIDEWHISTLE_BENCH_DRIVE, watched through its shown texts and
the demo's --log-requests):
  connect  --fault connect=KIND; the program starts with a stored token. What
           the window shows is recorded; then the demo is restarted without
           the fault on the same port and "Erneut verbinden" is clicked (when
           offered): the shell must come up.
  section  --fault section:stream=KIND; after the overview, "Stream" is
           clicked; the page must show a German message (or the section, for
           a reply that is only slow); then "Übersicht" must load.
  submit   --fault submit=KIND; "Streamtitel ändern" -> "Ausführen"; the form
           must show a result line ("Fehler: …" or the service's message); then
           "← Zurück" must load the section again.
Everywhere: the program keeps running, the window never shows raw HTML, and
the settings file keeps the token unless the service itself refused it (an
outage, a proxy's HTML 403 or a 5xx is no refusal).

Prints one line per case and a summary; exits 0 only when every case passes.
  bench/fault-trials [KIND...]     (kinds: slow drop cut huge badutf8 redirect html500 html403)
"""
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tw_window  # noqa: E402
from tw_window import Demo, Program, stored_token, write_config  # noqa: E402

KINDS = ["slow:8000", "drop", "cut", "huge", "badutf8", "redirect", "html500", "html403"]
SHELL = "Übersicht"  # the overview's title: shown once the shell is up
HTML = re.compile(r"<\s*(html|head|body|title|h1|center|hr)\b", re.I)


def raw_html(labels):
    return any(HTML.search(t) for t in labels)


def german_message(labels):
    """The message the window shows for a failure, if any."""
    for t in labels:
        for prefix in ("Verbindung fehlgeschlagen: ", "Bereich konnte nicht geladen werden: ",
                       "Fehler: ", "Kopplung fehlgeschlagen: "):
            if t.startswith(prefix):
                return t
    return None


def short(text, n=150):
    return text if len(text) <= n else text[:n] + "…"


def case_connect(tmp, kind):
    demo = Demo(tmp, ["--fault", "connect=" + kind])
    conf = write_config(tmp, demo.base)
    prog = Program(tmp)
    seen = {}
    try:
        # The shell (slow reply), the error screen or the pairing screen.
        labels, buttons, ok = prog.wait_texts(
            lambda l, b: SHELL in b or "Erneut verbinden" in b or "Desktop koppeln" in b, 90)
        seen["message"] = german_message(labels) or ("(Shell)" if SHELL in buttons else None)
        seen["screen"] = ("shell" if SHELL in buttons else "error screen" if "Erneut verbinden"
                          in buttons else "pairing" if "Desktop koppeln" in buttons else "none")
        seen["raw_html"] = raw_html(labels)
        seen["token"] = stored_token(conf)
        if seen["screen"] == "error screen":
            # The service is back: the same port, no fault.
            port = demo.port
            demo.stop()
            demo = Demo(tmp, [], port=port)
            prog.click("Erneut verbinden")
            _, buttons, ok = prog.wait_texts(lambda l, b: SHELL in b, 60)
            seen["recovered"] = ok
        else:
            seen["recovered"] = seen["screen"] == "shell"
        seen["alive"] = prog.proc.poll() is None
    finally:
        seen["exit"] = prog.close()
        demo.stop()
    token_kept = seen["token"] in ("plain", "envelope")
    passed = (seen["alive"] and seen["exit"] == 0 and not seen["raw_html"] and token_kept and
              seen["recovered"] and seen["screen"] in ("shell", "error screen") and
              (seen["screen"] == "shell" or bool(seen["message"])))
    return passed, seen


def open_shell(prog):
    _, buttons, ok = prog.wait_texts(lambda l, b: SHELL in b and "Aktualisieren" in b, 60)
    return ok


def case_section(tmp, kind):
    demo = Demo(tmp, ["--fault", "section:stream=" + kind])
    conf = write_config(tmp, demo.base)
    prog = Program(tmp)
    seen = {}
    try:
        if not open_shell(prog):
            return False, {"error": "shell never came up"}
        prog.click("Stream")
        labels, buttons, ok = prog.wait_texts(
            lambda l, b: "Streamtitel ändern" in b or any(
                t.startswith("Bereich konnte nicht geladen werden") for t in l), 90)
        seen["message"] = german_message(labels) or (
            "(Bereich geladen)" if "Streamtitel ändern" in buttons else None)
        seen["raw_html"] = raw_html(labels)
        prog.click(SHELL)
        _, _, seen["recovered"] = prog.wait_texts(lambda l, b: "Aktualisieren" in b, 60)
        seen["token"] = stored_token(conf)
        seen["alive"] = prog.proc.poll() is None
    finally:
        seen["exit"] = prog.close()
        demo.stop()
    passed = (seen["alive"] and seen["exit"] == 0 and not seen["raw_html"] and
              seen["token"] in ("plain", "envelope") and seen["recovered"] and
              bool(seen["message"]))
    return passed, seen


def case_submit(tmp, kind):
    demo = Demo(tmp, ["--fault", "submit=" + kind])
    conf = write_config(tmp, demo.base)
    prog = Program(tmp)
    seen = {}
    try:
        if not open_shell(prog):
            return False, {"error": "shell never came up"}
        prog.click("Stream")
        prog.wait_texts(lambda l, b: "Streamtitel ändern" in b, 60)
        prog.click("Streamtitel ändern")
        prog.wait_texts(lambda l, b: "Ausführen" in b, 60)
        prog.click("Ausführen")
        labels, _, ok = prog.wait_texts(
            lambda l, b: any(t.startswith("Fehler: ") or t.startswith("Stream gespeichert") or
                             t == "Aktion abgeschlossen." for t in l), 90)
        seen["message"] = next((t for t in labels if t.startswith("Fehler: ") or
                                t.startswith("Stream gespeichert") or
                                t == "Aktion abgeschlossen."), None)
        seen["raw_html"] = raw_html(labels)
        prog.click("← Zurück")
        _, _, seen["recovered"] = prog.wait_texts(lambda l, b: "Streamtitel ändern" in b, 60)
        seen["token"] = stored_token(conf)
        seen["alive"] = prog.proc.poll() is None
        # The client asks for the flash message only after a post it took as done.
        seen["flash_asked"] = sum(1 for _, _, f in demo.requests() if f.get("action") == "flash")
    finally:
        seen["exit"] = prog.close()
        demo.stop()
    passed = (seen["alive"] and seen["exit"] == 0 and not seen["raw_html"] and
              seen["token"] in ("plain", "envelope") and seen["recovered"] and
              bool(seen["message"]))
    # A connection that dropped before the reply was whole may have lost the
    # post: the window must not call it done.
    if kind == "drop" and not (seen["message"] or "").startswith("Fehler: "):
        passed = False
    return passed, seen


def known_faults(kind, place, seen, message):
    """The faults of the trust issue a failed case shows."""
    notes = []
    if seen.get("raw_html"):
        notes.append("raw HTML on screen (trust fault 16)")
    if place == "connect" and seen.get("screen") == "pairing":
        notes.append("pairing forgotten on a proxy's HTML 403 (trust fault 2)")
    if kind == "drop" and place == "submit" and not (message or "").startswith("Fehler: "):
        notes.append("dropped reply reported as success (trust fault 9)")
    return notes


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                               sys.executable] + sys.argv)
    tw_window.build()
    kinds = sys.argv[1:] or KINDS
    failures = 0
    for kind in kinds:
        for place, fn in (("connect", case_connect), ("section", case_section),
                          ("submit", case_submit)):
            tmp = tempfile.mkdtemp(prefix="tw-fault-")
            t0 = time.monotonic()
            try:
                passed, seen = fn(tmp, kind)
            except Exception as e:  # a harness failure is a failed case, not a crash
                passed, seen = False, {"error": repr(e)}
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            failures += not passed
            msg = seen.pop("message", None)
            notes = [] if passed else known_faults(kind, place, seen, msg)
            print("%-9s %-8s %s  %.1fs  %s  message: %s%s" % (
                kind, place, "PASS" if passed else "FAIL", time.monotonic() - t0,
                " ".join("%s=%s" % kv for kv in seen.items()), short(msg or "(none)"),
                "".join("  [%s]" % n for n in notes)))
            sys.stdout.flush()
    print("result: %s (%d failed)" % ("PASS" if failures == 0 else "FAIL", failures))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
