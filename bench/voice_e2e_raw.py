#!/usr/bin/env python3
"""Runs the real whisper-stream the way Tidewhistle runs it and times it.

The audio comes from SDL's disk driver: a raw float32 / 16 kHz / mono file that
SDL plays in real time from the moment the capture device opens, which the
recognizer reports with its "obtained spec for input device" line on stderr.

Measures, and prints as "key: value" lines:
  - the transcript records on stdout, byte for byte (repr), checked against the
    record format the program parses;
  - the time from the end of the spoken words in the feed to the transcript
    line (end of utterance -> line on stdout);
  - the CPU the recognizer uses while it listens to quiet noise.

usage: voice_e2e_raw.py WHISPER_STREAM MODEL FEED.f32 SPEECH_END_S [--seconds N] [--idle-from S --idle-to S]
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

RECORD = re.compile(
    rb"\n### Transcription (\d+) START \| t0 = \d+ ms \| t1 = \d+ ms\n\n"
    rb"\[\d\d:\d\d:\d\d\.\d\d\d --> \d\d:\d\d:\d\d\.\d\d\d\]   Clip erstellen\.\n\n"
    rb"### Transcription \1 END\n"
)
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("model")
    ap.add_argument("feed")
    ap.add_argument("speech_end", type=float, help="end of the words in the feed, seconds")
    ap.add_argument("--seconds", type=float, default=14.0)
    ap.add_argument("--idle-from", type=float, default=None, help="feed time where quiet listening starts")
    ap.add_argument("--idle-to", type=float, default=None)
    ap.add_argument("--threads", default=str(min(os.cpu_count() or 1, 4)))
    a = ap.parse_args()

    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILEIN=a.feed)
    argv = [a.exe, "-m", a.model, "-t", a.threads, "--step", "0", "--length", "5000", "--keep", "200",
            "-vth", "0.55", "-fth", "100", "-l", "de", "-c", "0"]
    started = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    opened = threading.Event()
    marks = {}
    out_chunks = []  # (time, bytes)
    err_lines = []

    def read_err():
        for line in p.stderr:
            err_lines.append(line)
            if b"obtained spec for input device" in line and not opened.is_set():
                marks["open"] = time.monotonic()
                opened.set()
            if b"whisper_init" in line or b"whisper_model_load" in line:
                marks.setdefault("model_load_start", time.monotonic())

    def read_out():
        while True:
            b = p.stdout.read1(65536)
            if not b:
                return
            out_chunks.append((time.monotonic(), b))

    threads = [threading.Thread(target=read_err, daemon=True), threading.Thread(target=read_out, daemon=True)]
    for t in threads:
        t.start()

    if not opened.wait(20):
        p.kill()
        print("error: the recognizer never opened the capture device")
        sys.stdout.write(b"".join(err_lines).decode(errors="replace"))
        return 1
    t_open = marks["open"]

    idle = None
    if a.idle_from is not None and a.idle_to is not None:
        delay = t_open + a.idle_from - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        c0, w0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(a.idle_to - a.idle_from)
        c1, w1 = cpu_seconds(p.pid), time.monotonic()
        idle = 100.0 * (c1 - c0) / (w1 - w0)

    remaining = t_open + a.seconds - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)
    rss_kb = 0
    try:
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss_kb = int(line.split()[1])
    except OSError:
        pass
    p.kill()
    p.wait()
    for t in threads:
        t.join(2)

    out = b"".join(b for _, b in out_chunks)
    print("load_average_1min: %.2f" % os.getloadavg()[0])
    print("start_to_open_s: %.3f" % (t_open - started))
    print("stdout_bytes: %r" % out)
    records = list(RECORD.finditer(out))
    print("records_exact: %d" % len(records))
    ok = out.startswith(b"[Start speaking]\n") and len(records) >= 1
    # Time of the first transcript line: the chunk that completed the first
    # "Clip erstellen." line.
    first_line_end = out.find(b"Clip erstellen.\n")
    if first_line_end >= 0:
        upto = first_line_end + len(b"Clip erstellen.\n")
        seen = 0
        for t, b in out_chunks:
            seen += len(b)
            if seen >= upto:
                print("utterance_end_to_line_ms: %.0f" % ((t - (t_open + a.speech_end)) * 1000))
                break
    if idle is not None:
        print("idle_cpu_percent_of_one_core: %.2f (feed %.1f-%.1f s)" % (idle, a.idle_from, a.idle_to))
    print("rss_mib: %.0f" % (rss_kb / 1024))
    print("result: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
