#!/usr/bin/env bash
# The ffmpeg MJPEG peer started in a folder that does not exist yet: it must
# print its address and give three clients at once, then one more, each
# ffmpeg's chunked multipart reply with frames in it. Exits 77 (skipped)
# when ffmpeg is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d)
dir=$top/not/made/yet
trap 'bash "$here/ffmpeg_mjpeg.sh" stop "$dir"; rm -rf "$top"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
code=0
url=$(bash "$here/ffmpeg_mjpeg.sh" start "$dir" "$port") || code=$?
[ "$code" -ne 3 ] || { echo "ffmpeg_mjpeg_test: ffmpeg is not installed; skipped" >&2; exit 77; }
[ "$code" -eq 0 ] || { echo "ffmpeg_mjpeg_test: the peer did not start ($code)" >&2; exit 1; }
[ "$url" = "http://127.0.0.1:$port/" ] || { echo "ffmpeg_mjpeg_test: printed \"$url\"" >&2; exit 1; }
python3 - "$port" <<'PY'
import socket
import sys
import threading

port = int(sys.argv[1])


def fetch(results, i):
    """The reply's head and enough of its body for three frames' boundaries."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while data.count(b"--kelvoraframe") < 3:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        results[i] = data
    except OSError as e:
        results[i] = repr(e).encode()


def check(data, who):
    head = data.split(b"\r\n\r\n", 1)[0]
    for want in (b"HTTP/1.1 200", b"Transfer-Encoding: chunked",
                 b"Content-Type: multipart/x-mixed-replace;boundary=kelvoraframe"):
        if want not in head:
            sys.exit(f"ffmpeg_mjpeg_test: {who}: no {want.decode()} in {head[:300]!r}")
    if data.count(b"--kelvoraframe") < 3 or b"\xff\xd8" not in data:
        sys.exit(f"ffmpeg_mjpeg_test: {who}: the body ended before three frames ({len(data)} bytes)")


results = [b""] * 3
threads = [threading.Thread(target=fetch, args=(results, i)) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for i, data in enumerate(results):
    check(data, f"client {i + 1} of 3 at once")
later = [b""]
fetch(later, 0)
check(later[0], "a client after them")
print("ffmpeg_mjpeg_test: ok")
PY
