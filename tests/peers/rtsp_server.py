#!/usr/bin/python3
# GStreamer's RTSP server on 127.0.0.1 for the client tests: /mjpeg (RTP/JPEG
# video), /h264 (H.264), /h264_1080 (1080p H.264), /av (JPEG video and PCMU
# audio), /audio (PCMU audio alone); optional Basic or Digest authentication
# for user "camuser", password "campass" (or the one given).
#   rtsp_server.py PORT [none|basic|digest [PASSWORD]]
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PIPELINES = {
    # Without the I420 caps the payloader fails and DESCRIBE is never answered.
    "/mjpeg": "( videotestsrc is-live=true ! video/x-raw,format=I420,width=160,height=120,framerate=10/1 "
    "! jpegenc ! rtpjpegpay name=pay0 pt=26 )",
    "/h264": "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=10/1 "
    "! x264enc tune=zerolatency threads=1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
    # The engine benchmark's stream: 1080p H.264 at 25 fps.
    "/h264_1080": "( videotestsrc is-live=true ! video/x-raw,width=1920,height=1080,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast threads=2 ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
    "/av": "( videotestsrc is-live=true ! video/x-raw,format=I420,width=160,height=120,framerate=10/1 "
    "! jpegenc ! rtpjpegpay name=pay0 pt=26 "
    "audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 )",
    # Sound alone: a stream with no video in it.
    "/audio": "( audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc "
    "! rtppcmupay name=pay0 pt=0 )",
}


def main():
    port = sys.argv[1]
    auth_kind = sys.argv[2] if len(sys.argv) > 2 else "none"
    password = sys.argv[3] if len(sys.argv) > 3 else "campass"
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    mounts = server.get_mount_points()
    for path, launch in PIPELINES.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        if auth_kind != "none":
            factory.add_role_from_structure(
                Gst.Structure.from_string("user, media.factory.access=(boolean)true, "
                                          "media.factory.construct=(boolean)true")[0])
        mounts.add_factory(path, factory)
    if auth_kind != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if auth_kind == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest("camuser", password, token)
        else:
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic("camuser", password), token)
        server.set_auth(auth)
    # 0 when the port cannot be opened (taken by another process, say).
    if not server.attach(None):
        sys.exit(f"rtsp_server: cannot listen on 127.0.0.1:{port}")
    GLib.MainLoop().run()


main()
