#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the stand-in
service's dashboard (demo/dashboard.json), the recognizer's recorded output
(what tests/support/fake-whisper-stream prints) and a few hand-made cases.
Run it again after the dashboard changes; the fuzzers add their own finds
in a separate folder (build/fuzz/found/<target>)."""
import base64
import hashlib
import json
import os
import struct
import subprocess

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
KEY = bytes(range(0x40, 0x60))  # the fixed key the settings and envelope targets write


def put(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def envelope(token, nonce):
    sealed = nonce + AESGCM(KEY).encrypt(nonce, token.encode(), None)
    return "twgcm1:" + base64.b64encode(sealed).decode().rstrip("=")


def run(prog, args, env):
    """The program's output, as far as it comes within 3 s (the listing waits
    to be killed)."""
    p = subprocess.Popen([prog] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=3)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return subprocess.CompletedProcess(args, p.returncode, out, err)


def compact(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def main():
    with open(os.path.join(ROOT, "demo", "dashboard.json"), encoding="utf-8") as f:
        dash = json.load(f)
    channel = dash.get("channel", {})

    # Replies as the stand-in service sends them.
    replies = [
        {"ok": True, "api_version": dash.get("api_version"), "csrf": "c" * 32,
         "site_owner": dash.get("site_owner"), "channel": channel},
        {"ok": True, "api_version": dash.get("api_version"), "channel": channel,
         "sections": [{"id": s["id"], "title": s.get("title", "")} for s in dash["sections"]]},
        {"ok": True, "token": "ab" * 32},
        {"ok": True, "url": "https://example.org/x"},
        {"ok": True, "message": "Clip erstellt: https://clips.example/abc"},
        {"ok": True, "flash": {"message": "Gespeichert.", "type": "success"}},
        {"ok": False, "error": "Nicht angemeldet."},
        None, [], "x", 1.5,
    ]
    for s in dash["sections"]:
        replies.append({"ok": True, "section": s})
        put("format", b"\x04" + compact(s.get("data")).encode())
    for r in replies:
        put("records", compact(r))
    put("records", '{"ok":true,"section":{"actions":[{"fields":[{"value":1e300}]}]}}')
    put("records", '{"ok":"yes"}')
    put("format", b"\x04" + b'{"token":"x","a_b":[1,2,3,4,5,6,7,8,9,10,11,12,13],"n":-0.0}')
    put("format", b"\x00" + b'[[[[[["tief"]]]]]]')
    put("format", b"\x04" + struct.pack("<d", 0.1) + b"\xc3\xa4_key")

    # Settings files.
    base = {"base_url": "http://127.0.0.1:8080", "voice_capture_id": 2,
            "voice_device_name": "VirtMic", "voice_enabled": True}
    put("settings", json.dumps(dict(base, token=envelope("5eed" * 16, b"\x01" * 12)), indent=2))
    put("settings", json.dumps(dict(base, token="5eed" * 16), indent=2))
    put("settings", json.dumps({"api_key": "ab" * 32, "base_url": "https://x.example///"}))
    put("settings", json.dumps({"voice_capture_id": 1e30, "voice_device_name": "Mikrofon \u00e4"}))
    put("settings", "null")
    put("settings", "")

    # Envelopes.
    put("envelope", envelope("5eed" * 16, b"\x02" * 12))
    put("envelope", envelope("", b"\x03" * 12))
    put("envelope", "twgcm1:AAAA")
    put("envelope", base64.b64encode(b"abc").decode() + "\n")

    # The recognizer: its listing (stderr) and transcript records (stdout).
    fake = os.path.join(ROOT, "tests", "support", "fake-whisper-stream")
    env = dict(os.environ, TW_FAKE_WHISPER_DEVICES="0=VirtMic;1=Built-in Audio Analog Stereo;"
               "12=USB \u00c4udio 'Pro'", TW_FAKE_WHISPER_THEN="exit:0",
               TW_FAKE_WHISPER_SAY="Clip erstellen.|Erstelle den Clip|(Musik)",
               TW_FAKE_WHISPER_SCENARIO="ok")
    listing = run(fake, ["-m", "/dev/null", "-t", "1", "--step", "500", "--length", "1000",
                         "-l", "de"], env)
    put("devices", b"\x00" + listing.stderr)
    put("devices", b"\xc0" + listing.stderr)
    listen = run(fake, ["-m", "/dev/null", "-t", "1", "--step", "0", "--length", "5000",
                        "--keep", "200", "-vth", "0.55", "-fth", "100", "-l", "de", "-c", "0"],
                 env)
    put("devices", b"\x00" + listen.stderr)
    for line in listen.stdout.split(b"\n"):
        put("transcript", line)
    put("devices", b"\x00init: found 0 capture devices:\ninit: couldn't open an audio device "
        b"for capture: ALSA: Couldn't open audio device: No such file or directory!\n")
    put("devices", b"\x00\x1b[1minit:    - Capture device #99999999999999999999: 'X'\x1b[0m\r\n")
    for line in [
        "[00:00:00.000 --> 00:00:01.000]   Clip erstellen.",
        "### Transcription 0 START | t0 = 0 ms | t1 = 4513 ms",
        "### Transcription 0 END",
        "[Start speaking]",
        "\x1b[2K\r" + " " * 100 + "\x1b[2K\rErstelle Clip!",
        "  CLIP   ERSTELLEN  ",
        "[BLANK_AUDIO]",
    ]:
        put("transcript", line)
    put("transcript", b"Clip \xff erstellen\x00")

    # The writers take their input through libFuzzer's data provider; a few
    # byte strings give it a start.
    for seed in [b"", b"\x03name\x00value\x01caf\xc3\xa9 & co", b"\x05a\r\nb\\\"c\x01\x02" * 8]:
        put("form", seed)
        put("multipart", seed)

    html_seeds()
    cut_seeds()


def html_seeds():
    """Error bodies as proxies, firewalls and the service send them."""
    for page in [
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
        "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
        "</body>\r\n</html>\r\n",
        "<!DOCTYPE html><HTML><Head><TITLE>\n  Wartung &amp; Pflege &#8211; &#x1F600;\n</TITLE>"
        "</head></html>",
        "<html><head><title> </title><style>p{color:red}</style><script>var a = '<b>';</script>"
        "</head><body><!-- intern -->\n<h1>Zu gro&szlig;</h1><p>Die Anfrage&nbsp;ist\t zu gro&#223; "
        "&lt;413&gt; SECRET&#45;tok.</p></body></html>",
        "<html><head><title>" + "&" * 4096 + "</title></head></html>",
        "<html><body>" + "<script>" * 512 + "Fehler",
        "<body><p>Fehler",
        '{"error":"Kaputt SECRET-tok","message":"m"}',
        '{"error":"","message":"Nicht erlaubt"}',
    ]:
        put("html", page)
    # The first two bytes name a head and a part repeated after it: the page
    # of a million "&" in a title, which the reader once took 20 s for (its
    # regression input).
    head, part, tail = b"<html><head><title>", b"&", b"</title></head></html>"
    put("html", read_large(bytes([len(head), len(part)]) + head + part + tail))


def fnv1a(data):
    h = 2166136261
    for c in data:
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def read_large(data):
    """The input with white space after it, the first that fuzz_html repeats
    to a page of 1 MiB: one input in 64 is, by the FNV-1a hash of its bytes."""
    endings = [b""]
    while True:
        for end in endings:
            if fnv1a(data + end) % 64 == 0:
                return data + end
        endings = [end + c for end in endings for c in (b" ", b"\t", b"\n", b"\r")]


def cut_seeds():
    """A limit (two bytes, little-endian) and a text."""
    for limit, text in [(200, "Übersicht"), (5, "sechs!"), (3, "😀😀😀😀"), (1, "ab"),
                        (1000, "ü" * 1200), (4, "a\udcff".encode("utf-8", "surrogatepass"))]:
        data = text if isinstance(text, bytes) else text.encode()
        put("cut", struct.pack("<H", limit) + data)
    put("cut", struct.pack("<H", 3) + b"a\xffbc\x00")


if __name__ == "__main__":
    main()
