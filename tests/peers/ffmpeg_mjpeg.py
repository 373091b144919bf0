#!/usr/bin/python3
# A live multipart MJPEG stream (a generated 320x240 clip at 10 fps) from
# ffmpeg's own HTTP server on http://127.0.0.1:PORT/, for any number of
# clients at once. ffmpeg's server (-listen 1) takes one client and exits, so
# each client that connects here gets an ffmpeg of its own, listening on a
# private port, and the bytes pass both ways unchanged: every client sees
# ffmpeg's reply as ffmpeg sends it (chunked body).
#   ffmpeg_mjpeg.py PORT
import socket
import subprocess
import sys
import threading
import time

FFMPEG = [
    "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
    "-c:v", "mjpeg", "-q:v", "5", "-f", "mpjpeg", "-boundary_tag", "kelvoraframe",
    "-content_type", "multipart/x-mixed-replace;boundary=kelvoraframe", "-listen", "1",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ffmpeg():
    """An ffmpeg serving a private port, and the one connection it serves."""
    # A port taken between the probe and ffmpeg's bind ends that ffmpeg: try another.
    for _ in range(3):
        port = free_port()
        proc = subprocess.Popen(FFMPEG + [f"http://127.0.0.1:{port}/"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        # Connecting is the readiness test here: this connection is the client ffmpeg serves.
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                return proc, socket.create_connection(("127.0.0.1", port))
            except ConnectionRefusedError:
                time.sleep(0.02)
        proc.kill()
        proc.wait()
    return None, None


def pump(src, dst, half_close):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        half_close = False
    try:
        # The client's end of its request goes on to ffmpeg; anything else ends both sides.
        dst.shutdown(socket.SHUT_WR if half_close else socket.SHUT_RDWR)
        if not half_close:
            src.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def serve(client):
    proc, upstream = start_ffmpeg()
    if proc is None:
        print("ffmpeg_mjpeg: ffmpeg did not start", file=sys.stderr)
        client.close()
        return
    to_ffmpeg = threading.Thread(target=pump, args=(client, upstream, True), daemon=True)
    to_ffmpeg.start()
    pump(upstream, client, False)
    to_ffmpeg.join()
    proc.kill()
    proc.wait()
    upstream.close()
    client.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[1])))
    server.listen(16)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
