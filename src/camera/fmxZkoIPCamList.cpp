/*
 * Finds a working stream address for a camera by trying known address templates one after another.
 * CheckURLs has FillCamURLs pick the table rows for the wanted makes, PrepareURL turns them into
 * addresses for this camera, and the first one that answers is returned. Addresses with http go
 * through a TKoCamRequest, whose first block of data is searched for signs of a JPEG; the rest go
 * to the RTSP check. A TKoCamRequest owns one handle that Get opens and Read draws from, so Get
 * must succeed before Read is of use. The tables are constant, and their row order is the order of
 * the attempts.
 */
#include "camera/fmxZkoIPCamList.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "imaging/fmxZkoJpegMarkers.h"
#include "net/fmxZkoInetHttp.h"
#include "net/fmxZkoInetRtsp.h"
#include "net/fmxZkoURL.h"
#include "rtl/Thread.h"

namespace kelvora {

// clang-format off
const TKoCamURL CamAnyMJPEG[68] = {
    /* 0 */ {TKoCameraTypes{koctTrendnet}, "MJPEG", "http://IPADDRESS/cgi/mjpg/mjpg.cgi", "TV-IP501W, TV-IP422W"},
    /* 1 */ {TKoCameraTypes{koctTrendnet}, "MJPEG", "http://IPADDRESS/goform/video2", "TV-IP572WI"},
    /* 2 */ {TKoCameraTypes{koctTrendnet}, "MJPEG", "http://IPADDRESS/view2.cgi", "TV-IP672P"},
    /* 3 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/image.jpg?type=motion", "BL-C111A"},
    /* 4 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/nphContinuousServerPush", "WV-SF*"},
    /* 5 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/camera", "WV-SP306"},
    /* 6 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/jpeg?connect=start&vmdinfo=none&UID=9&ch=[CHANNEL]", "WV-SP306"},
    /* 7 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/nphMotionJpeg", "WV-SP508"},
    /* 8 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]", "WV-SW172"},
    /* 9 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg", "WV-SW175"},
    /* 10 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg?stream=[CHANNEL]", "WV-SW396"},
    /* 11 */ {TKoCameraTypes{koctPanasonic}, "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg?session_id=[CHANNEL]", "WV-SW396E, WV-SP105E, Other, BL-VP101"},
    /* 12 */ {TKoCameraTypes{koctPanasonic, koctAxis}, "MJPEG", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]", "1_Generic"},
    /* 13 */ {TKoCameraTypes{koctAxis}, "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi?VideoFormat=mjpeg&resolution=[WIDTH]x[HEIGHT]&camera=[CHANNEL]&compression=25", "AXIS M1114"},
    /* 14 */ {TKoCameraTypes{koctAxis}, "MJPEG", "http://IPADDRESS/cgi-bin/halfsize.jpg?camera=[CHANNEL]", "2401 Server Series"},
    /* 15 */ {TKoCameraTypes{koctAxis}, "MJPEG", "http://IPADDRESS/cgi-bin/fullsize.jpg?camera=[CHANNEL]", "2401 Server Series, 2400, 2100"},
    /* 16 */ {TKoCameraTypes{koctAxis}, "MJPEG", "http://IPADDRESS/cgi-bin/hugesize.jpg?camera=[CHANNEL]", "2401 Server Series, 2100"},
    /* 17 */ {TKoCameraTypes{koctAxis}, "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi", "Web Cam, Q7404, Q7041, Q6044, Q6035-E"},
    /* 18 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/img/mjpeg.jpg", "ICA-HM132/136/316, ICA-HM101, ICA-550, ICA-150"},
    /* 19 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/snapshot.cgi", "ICA-M220"},
    /* 20 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/img/mjpeg.cgi", "Other, ICA-108W, ICA-108, ICA-100C, Unknown"},
    /* 21 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/mjpg/video.mjpg", "Other"},
    /* 22 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/mjpg/video.cgi", "Other, ICA-8350, ICA-5350v, ICA-510, ICA-108, Unknown"},
    /* 23 */ {TKoCameraTypes{koctPlanet}, "MJPEG", "http://IPADDRESS/mjpg/1/video.mjpg", "Other"},
    /* 24 */ {TKoCameraTypes{koctDLink}, "MJPEG", "http://IPADDRESS/ipcam/stream.cgi", "DCS-7413, DCS3710B1, dcs-2332l"},
    /* 25 */ {TKoCameraTypes{koctDLink}, "MJPEG", "http://IPADDRESS/mjpeg.cgi", "Other"},
    /* 26 */ {TKoCameraTypes{koctDLink}, "MJPEG", "http://IPADDRESS/video/mjpg.cgi", "TV-IP572PI, Other"},
    /* 27 */ {TKoCameraTypes{koctArcVision}, "MJPEG", "http://IPADDRESS/image?res=half", "Other"},
    /* 28 */ {TKoCameraTypes{koctACTi, koctDLink}, "MJPEG", "http://IPADDRESS/mjpeg.cgi?user=[USERNAME]&password=[PASSWORD]&channel=[CHANNEL]", "ACM-4201"},
    /* 29 */ {TKoCameraTypes{koctACTi}, "MJPEG", "http://IPADDRESS/cgi-bin/cmd/system?GET_STREAM&USER=[USERNAME]&PWD=[PASSWORD]", "tcm-7811"},
    /* 30 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/user/videostream.cgi", "FI8904W"},
    /* 31 */ {TKoCameraTypes{koctFoscam, koctArcVision}, "MJPEG", "http://IPADDRESS/cgi-bin/net_jpeg.cgi?CH=[CHANNEL]", "FI8909W, C735, ARC-19220"},
    /* 32 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/getimage?camera=[CHANNEL]", "FI8918W"},
    /* 33 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/videostream.cgi?usr=[USERNAME]&pwd=[PASSWORD]", "FI8918W, FI8908, FI18905W, 241S"},
    /* 34 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/cgi-bin/CGIStream.cgi?cmd=GetMJStream", "FI9821W, FI9802W, FI9801W"},
    /* 35 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/videostream.cgi?user=[USERNAME]&pwd=[PASSWORD]", "Other"},
    /* 36 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/videostream.cgi?&user=[USERNAME]&pwd=[PASSWORD]", "Other"},
    /* 37 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/cgi/mjpg/mjpeg.cgi", "Other"},
    /* 38 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/videostream.cgi?user=[USERNAME]&password=[PASSWORD]", "Other"},
    /* 39 */ {TKoCameraTypes{koctFoscam}, "MJPEG", "http://IPADDRESS/videostream.cgi", "Other"},
    /* 40 */ {TKoCameraTypes{koctGenius}, "MJPEG", "http://IPADDRESS/video.cgi", "Other"},
    /* 41 */ {TKoCameraTypes{koctAviosys}, "MJPEG", "http://IPADDRESS/cgi-bin/Stream?Video", "9060-I"},
    /* 42 */ {TKoCameraTypes{koctAviosys}, "MJPEG", "http://IPADDRESS/GetData.cgi?CH=[CHANNEL]", "9100a"},
    /* 43 */ {TKoCameraTypes{koctAviosys}, "MJPEG", "http://IPADDRESS/GetData.cgi?camera=[CHANNEL]", "9100a"},
    /* 44 */ {TKoCameraTypes{koctAviosys}, "MJPEG", "http://IPADDRESS/ipcam/mjpeg.cgi", "Kamera 9070 Series"},
    /* 45 */ {TKoCameraTypes{koctFoscam, koctVivotek}, "MJPEG", "http://IPADDRESS/videostream.cgi", "NCL612W, Porongueta Plus, Other"},
    /* 46 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/GetData.cgi", "other, nc1600, IP Kamera 9060A, 9070"},
    /* 47 */ {TKoCameraTypes{koctAxis, koctVivotek}, "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi?camera=[CHANNEL]", "Zap"},
    /* 48 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/video2.mjpg", "pz8111W"},
    /* 49 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/video.jpg", "PZ8111W"},
    /* 50 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/video.mjpg", "SD-7313"},
    /* 51 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/video[CHANNEL].mjpg", "SD81x1"},
    /* 52 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/cgi-bin/video.jpg?cam=[CHANNEL]", "VS2403 Video Server"},
    /* 53 */ {TKoCameraTypes{koctVivotek}, "MJPEG", "http://IPADDRESS/cgi-bin/viewer/video.jpg", "VS8401 Video Server"},
    /* 54 */ {TKoCameraTypes{koctAviosys, koctSamsung}, "MJPEG", "http://IPADDRESS/GetData.cgi?CH=[CHANNEL]&Codec=jpeg&Size=[WIDTH]x[HEIGHT]", "2080r, Other, 9100A, 9070, 9000/9100 Series"},
    /* 55 */ {TKoCameraTypes{koctFoscam, koctSamsung}, "MJPEG", "http://IPADDRESS/?camid=[CHANNEL]", "Camera, FI9805W, FI8910W, Other"},
    /* 56 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/?action=stream", "Camera"},
    /* 57 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/", "GT-i0980, Camera, Other"},
    /* 58 */ {TKoCameraTypes{koctPanasonic, koctSamsung, koctTrendnet}, "MJPEG", "http://IPADDRESS/img/video.mjpeg", "Other, WV Series, TV-IP751WC"},
    /* 59 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/?&AUDIO=YES&CHOPIMAGE=YES&STREAM=YES&WANTIMAGE=[CHANNEL].JPG&SENDEMPTYIMAGES=NO", "SC-D353, DC-D353"},
    /* 60 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/cgi-bin/fwstream.cgi?ServerId=0&AppKey=0x31852907&PortId=0&CameraId=[CHANNEL]&PauseTime=0&FwCgiVer=0x0001", "SMT DVR"},
    /* 61 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/cgi-bin/video.cgi?msubmenu=mjpg", "SN\?-\?\?\?\? Camera, Camera (2)"},
    /* 62 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/mjpeg?res=full&x0=0&y0=0&x1=100%&y1=100%&2&doublescan=0", "SNP-3301, Galaxy admire"},
    /* 63 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/public/video.cgi?ch=[CHANNEL]", "STW Camera, SNP-3301"},
    /* 64 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/video?profile=[CHANNEL]", "Ultra"},
    /* 65 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/videofeed", "we"},
    /* 66 */ {TKoCameraTypes{koctSamsung}, "MJPEG", "http://IPADDRESS/video?submenu=mjpg", "xxx"},
    /* 67 */ {TKoCameraTypes{koctUnknown}, "MJPEG", "http://IPADDRESS/webcapture.jpg?command=snap&channel=[CHANNEL]", "Other"},
};
// A row holds the makes it applies to, a player name, the address template and a text of models.
// FillCamURLs reads up to and including KO_CAM_ANY_H264_LAST, so that constant must change with
// the number of rows and may not exceed 75 here. A new placeholder in a template also needs a key
// in PrepareURL, or it stays in the address as written. Putting a row further up makes CheckURLs
// try it sooner.
const TKoCamURL CamAnyH264[76] = {
    /* 0 */ {TKoCameraTypes{koctTrendnet}, "FFMPEG", "rtsp://IPADDRESS/cam/realmonitor", "IP312WN"},
    /* 1 */ {TKoCameraTypes{koctTrendnet}, "VLC", "rtsp://IPADDRESS/cam/realmonitor?channel=[CHANNEL]&authbasic=[AUTH]", "TV-312W/A"},
    /* 2 */ {TKoCameraTypes{koctTrendnet}, "VLC", "rtsp://IPADDRESS/[CHANNEL]/1:1/main", "TV-IP310PI"},
    /* 3 */ {TKoCameraTypes{koctTrendnet}, "FFMPEG", "rtsp://IPADDRESS/Streaming/Channels/2", "TV-IP310PI H264"},
    /* 4 */ {TKoCameraTypes{koctTrendnet}, "VLC", "rtsp://IPADDRESS/PSIA/Streaming/channels/1?videoCodecType=MPEG4", "TV-IP311PI, TV-IP310PI"},
    /* 5 */ {TKoCameraTypes{koctTrendnet}, "FFMPEG", "rtsp://IPADDRESS/Streaming/Channels/1", "TV-IP312"},
    /* 6 */ {TKoCameraTypes{koctTrendnet}, "FFMPEG", "rtsp://IPADDRESS/OVProfile00", "TV-IP672WI, TV-IP672PI, TVIP672PI, TV-IP662PI"},
    /* 7 */ {TKoCameraTypes{koctPanasonic}, "VLC", "rtsp://IPADDRESS/nphMpeg4/g726-640x48", "BL-C131A, BL-C111A, BL-C10A, BB-HCM531A"},
    /* 8 */ {TKoCameraTypes{koctPanasonic, koctTrendnet}, "VLC", "rtsp://IPADDRESS/cam/realmonitor?channel=[CHANNEL]", "Other, TV-312W/A"},
    /* 9 */ {TKoCameraTypes{koctPanasonic}, "VLC", "rtsp://IPADDRESS/MediaInput/mpeg4", "WV-SW355"},
    /* 10 */ {TKoCameraTypes{koctPanasonic}, "FFMPEG", "rtsp://IPADDRESS/ONVIF/MediaInput", "WV-SW458E"},
    /* 11 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/ipcam_h264.sdp", "ICA-510"},
    /* 12 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/media/media.amp", "ICA-HM120"},
    /* 13 */ {TKoCameraTypes{koctPlanet}, "FFMPEG", "http://IPADDRESS/h264", "Other"},
    /* 14 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/img/media.sav", "Other, ICA-510"},
    /* 15 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/video", "Other"},
    /* 16 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/v2", "Other, ICA-HM132/136/316"},
    /* 17 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/h264/ch1/sub/", "Other, ICA-HM132/136/316"},
    /* 18 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/jpeg", "Other, ICA-HM100, ICA-108W, Unknown"},
    /* 19 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/ipcam.sdp", "Other"},
    /* 20 */ {TKoCameraTypes{koctPlanet}, "VLC", "rtsp://IPADDRESS/cam[CHANNEL]/h264", "Planet, Kamera, HM126"},
    /* 21 */ {TKoCameraTypes{koctPlanet}, "FFMPEG", "http://IPADDRESS/jpeg", "PLANET"},
    /* 22 */ {TKoCameraTypes{koctACTi, koctPlanet}, "VLC", "rtsp://IPADDRESS/h264", "ACM-4200"},
    /* 23 */ {TKoCameraTypes{koctACTi}, "FFMPEG", "rtsp://IPADDRESS/onvif-stream1", "B95"},
    /* 24 */ {TKoCameraTypes{koctACTi}, "FFMPEG", "rtsp://IPADDRESS/stream1", "Other"},
    /* 25 */ {TKoCameraTypes{koctBeward}, "FFMPEG", "rtsp://IPADDRESS/av0_0", "B1710RV"},
    /* 26 */ {TKoCameraTypes{koctBeward}, "VLC", "rtsp://IPADDRESS/live/h264", "xxx, Other, bd4330dh, BD Series"},
    /* 27 */ {TKoCameraTypes{koctGenius}, "VLC", "rtsp://IPADDRESS/avn=2", "350TR, 310R"},
    /* 28 */ {TKoCameraTypes{koctVivotek}, "FFMPEG", "rtsp://IPADDRESS/live4.sdp", "IP8362, 8332, 8134V"},
    /* 29 */ {TKoCameraTypes{koctVivotek}, "VLC", "rtsp://IPADDRESS/[USERNAME]/stream0", "NR8x01 NVR"},
    /* 30 */ {TKoCameraTypes{koctBeward, koctVivotek}, "VLC", "rtsp://IPADDRESS/live/ch00_0", "VS2403 Video Server, Other"},
    /* 31 */ {TKoCameraTypes{koctPanasonic, koctSamsung}, "VLC", "rtsp://IPADDRESS/MediaInput/h264", "Other"},
    /* 32 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/profile[CHANNEL]/media.smp", "Others"},
    /* 33 */ {TKoCameraTypes{koctSamsung}, "VLC", "http://IPADDRESS/video/cam[CHANNEL]/2.0?audio=0&stream=0", "SNB-2000"},
    /* 34 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/mjpegunicast", "SNP-3370/TH, SNP-3301/H"},
    /* 35 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/h264unicast", "SNP-3370/TH, SNP-3301/H"},
    /* 36 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/MPEG4/media.smp", "SNV-3081, SNV-3080"},
    /* 37 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/H264/media.smp", "SNV-3081, SNV-3080, SND-3080/F, SNB-3000"},
    /* 38 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/onvif/profile2/media.smp", "SNV-6013"},
    /* 39 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/MJPEG/media.smp", "SNV-6084R, SNV-3081, SNB-3000, SNB-2000"},
    /* 40 */ {TKoCameraTypes{koctSamsung}, "FFMPEG", "rtsp://IPADDRESS/onvif/profile1/media.smp", "SNV-6084R"},
    /* 41 */ {TKoCameraTypes{koctSamsung}, "VLC", "rtsp://IPADDRESS/mpeg4unicast", "STW CAMERA, SNP-3370/TH"},
    /* 42 */ {TKoCameraTypes{koctAviosys, koctAxis}, "VLC", "rtsp://IPADDRESS/mpeg4", "206"},
    /* 43 */ {TKoCameraTypes{koctAxis, koctSamsung}, "VLC", "http://IPADDRESS/control/faststream.jpg?stream=MxPEG&needlength&fps=[FPS]", "2100, Other, Camera"},
    /* 44 */ {TKoCameraTypes{koctAxis}, "FFMPEG", "rtsp://IPADDRESS/axis-media/media.amp?videocodec=h264&resolution=[WIDTH]%C3%97[HEIGHT]&streamprofile=Quality&tcp&compression=0", "M1114"},
    /* 45 */ {TKoCameraTypes{koctAxis}, "FFMPEG", "http://IPADDRESS/stream.asf", "ILS"},
    /* 46 */ {TKoCameraTypes{koctAxis}, "VLC", "rtsp://IPADDRESS/axis-media/media.amp?videocodec=h264", "m1103, 1_Generic, HM126"},
    /* 47 */ {TKoCameraTypes{koctAxis}, "VLC", "rtsp://IPADDRESS/mpeg4cif", "Other"},
    /* 48 */ {TKoCameraTypes{koctAxis}, "FFMPEG", "rtsp://IPADDRESS/onvif-media/media.amp", "Q7401"},
    /* 49 */ {TKoCameraTypes{koctAxis}, "VLC", "rtsp://IPADDRESS/axis-media/media.amp", "WEB CAM, Q7404, Q6035-E, Q1755"},
    /* 50 */ {TKoCameraTypes{koctAxis}, "VLC", "rtsp://IPADDRESS/mpeg4/media.amp", "yes"},
    /* 51 */ {TKoCameraTypes{koctDLink}, "FFMPEG", "rtsp://IPADDRESS/live2.sdp", "DCS-7413"},
    /* 52 */ {TKoCameraTypes{koctDLink}, "VLC", "rtsp://IPADDRESS/HighResolutionVideo", "DCS-932L"},
    /* 53 */ {TKoCameraTypes{koctDLink}, "VLC", "rtsp://IPADDRESS/play2.sdp", "DSC-942L"},
    /* 54 */ {TKoCameraTypes{koctDLink}, "VLC", "rtsp://IPADDRESS/play3.sdp", "Other"},
    /* 55 */ {TKoCameraTypes{koctDLink}, "VLC", "http://IPADDRESS/cgi-bin/view.cgi?chn=[CHANNEL]&u=[USERNAME]&p=[PASSWORD]", "Other"},
    /* 56 */ {TKoCameraTypes{koctDLink}, "VLC", "rtsp://IPADDRESS/play1.sdp", "Other"},
    /* 57 */ {TKoCameraTypes{koctDLink}, "VLC", "rtsp://IPADDRESS/live3.sdp", "Other"},
    /* 58 */ {TKoCameraTypes{koctSmartec, koctACTi, koctSamsung}, "VLC", "rtsp://IPADDRESS/", "3096"},
    /* 59 */ {TKoCameraTypes{koctFoscam, koctTrendnet}, "VLC", "rtsp://IPADDRESS/cam1/mpeg4", "720p-rtsp-554, TV-IP310PI"},
    /* 60 */ {TKoCameraTypes{koctFoscam, koctDLink}, "FFMPEG", "rtsp://IPADDRESS/live1.sdp", "DCS-5222LB1"},
    /* 61 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "rtsp://IPADDRESS/cam1/onvif-h264", "FI8608W"},
    /* 62 */ {TKoCameraTypes{koctFoscam, koctDLink}, "VLC", "rtsp://IPADDRESS/live.sdp", "FI8905W"},
    /* 63 */ {TKoCameraTypes{koctFoscam, koctPlanet}, "VLC", "http://IPADDRESS/cgi-bin/net_video.cgi?channel=[CHANNEL]", "FI8909W"},
    /* 64 */ {TKoCameraTypes{koctFoscam, koctTrendnet}, "VLC", "rtsp://IPADDRESS/ch0_0.h264", "FI9820w, TV-IP310PI"},
    /* 65 */ {TKoCameraTypes{koctFoscam}, "VLC", "http://IPADDRESS/iphone/11?[USERNAME]:[PASSWORD]", "FI9820w"},
    /* 66 */ {TKoCameraTypes{koctFoscam}, "VLC", "http://IPADDRESS/img/video.asf", "FI9820W"},
    /* 67 */ {TKoCameraTypes{koctFoscam}, "VLC", "rtsp://IPADDRESS/video.mp4", "FR4020A2, FI8905W, FI8902W, FI18918W, FI 8910W, Other"},
    /* 68 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "http://IPADDRESS/videostream.cgi", "Other, FI9820, FI8910W, FI8908W, FI8905W, FI8904W, FI8602W"},
    /* 69 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "http://IPADDRESS/videostream.asf?usr=[USERNAME]&pwd=[PASSWORD]", "Other"},
    /* 70 */ {TKoCameraTypes{koctFoscam}, "VLC", "rtsp://IPADDRESS/11", "Other"},
    /* 71 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "rtsp://IPADDRESS/videoMain", "Outside, Other"},
    /* 72 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "http://IPADDRESS/videostream.asf", "poczta"},
    /* 73 */ {TKoCameraTypes{koctFoscam}, "FFMPEG", "http://IPADDRESS/videostream.asf?user=[USERNAME]&pwd=[PASSWORD]", "Valami, SPECIALIZED, SPECIAL, Other"},
    /* 74 */ {TKoCameraTypes{koctDLink}, "FFMPEG", "rtsp://IPADDRESS/live/profile.0", "DCS-8630LH"},
    /* 75 */ {TKoCameraTypes{koctUnknown}, "FFMPEG", "rtsp://IPADDRESS/user=[USERNAME]_password=[PASSWORD]_channel=0_stream=0.sdp?real_stream", "IP-Buddy"},
};
// clang-format on

namespace {

// Works on ASCII alone and ignores the locale. Bytes outside A to Z pass unchanged, including
// negative char values, for which the library's tolower would be undefined.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result has the same length as Text, and the search texts used with it must be written in
// lower case.
std::string LowerText(std::string_view Text) {
  std::string out(Text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Whether Text at Pos starts with Key, ASCII letters in any case.
bool StartsAtNoCase(std::string_view Text, size_t Pos, std::string_view Key) {
  // The subtraction is unsigned, so Pos must not exceed Text.size() or it wraps to a huge number
  // and the loop reads past the end. PrepareURL keeps to this by calling only while i is below the
  // size.
  if (Text.size() - Pos < Key.size()) return false;
  for (size_t i = 0; i < Key.size(); ++i)
    if (LowerAscii(Text[Pos + i]) != LowerAscii(Key[i])) return false;
  return true;
}

// Gives the numbers as text, ready to be put into a template. The default branch covers ko640_480
// and sizes without a case; PrepareURL does not call this for koDefault.
void ResolutionSize(TKoVideoResolution Resolution, std::string& Width, std::string& Height) {
  switch (Resolution) {
    case ko160_120:
      Width = "160", Height = "120";
      break;
    case ko320_240:
      Width = "320", Height = "240";
      break;
    case ko1024_768:
      Width = "1024", Height = "768";
      break;
    case ko1280_720:
      Width = "1280", Height = "720";
      break;
    case ko1900_1280:
      Width = "1900", Height = "1280";
      break;
    default:
      Width = "640", Height = "480";
      break;
  }
}

// Handle is a reference because closing a level changes it. The loop ends as soon as it is null,
// so a request that got no further than the first open needs fewer rounds and a null handle needs
// none. The limit of four keeps the loop finite.
void CloseAllLevels(PInet& Handle) {
  // One level per call: reply, request, connection, handle.
  for (int i = 0; i < 4 && Handle; ++i) InternetCloseHandle(Handle);
}

}  // namespace

std::string PrepareURL(const IKoIPCamValues& Camera, const std::string& Template) {
  // The scheme of the template, not the camera's format, decides which of the two ports goes into
  // the address.
  const bool rtsp = LowerText(Template).find("rtsp://") != std::string::npos;
  std::string address = Camera.CameraHost();
  const Word port = rtsp ? Camera.RTSPPort() : Camera.CameraPort();
  // Port 0 means none is set: the address then holds the host alone, and the scheme's default port
  // applies.
  if (port != 0) {
    address += ':';  // two appends: see GetRTSPPortPart on gcc 12's -Wrestrict
    address += std::to_string(port);
  }

  const TKoVideoResolution resolution = Camera.VideoResolution();
  // koDefault leaves the size to the camera, so width and height stay empty and their keys are
  // switched off below.
  const bool keepSize = resolution == koDefault;
  std::string width, height;
  if (!keepSize) ResolutionSize(resolution, width, height);

  // Longer keys first where one begins another. Under koDefault the three size
  // texts go whole and lone [WIDTH]/[HEIGHT] stay.
  struct TKey {
    // A view is enough here, since the keys are string literals and outlive the array.
    std::string_view Key;
    std::string Value;
    // An inactive key is passed over as if it were not in the list, so its text is copied
    // literally unless another key matches there.
    bool Active;
  };
  // The first active match wins, so the order matters. The size texts begin with their '?' or '&',
  // which lets them remove the separator along with the numbers. The user name and password are
  // encoded as components, so that an '&' inside a password does not start a new parameter.
  const TKey keys[] = {
      {"?[WIDTH]x[HEIGHT]", "", keepSize},
      {"&Size=[WIDTH]x[HEIGHT]", "", keepSize},
      {"&resolution=[WIDTH]%C3%97[HEIGHT]", "", keepSize},
      {"IPADDRESS", address, true},
      {"[WIDTH]", width, !keepSize},
      {"[HEIGHT]", height, !keepSize},
      {"[CHANNEL]", std::to_string(Camera.CameraChannel()), true},
      {"[FPS]", std::to_string(Camera.FramePerSecInt()), true},
      {"[USERNAME]", URLEncodeComponent(Camera.UserName()), true},
      {"[PASSWORD]", URLEncodeComponent(Camera.UserPassword()), true},
  };

  std::string out;
  // The extra 32 characters are just room for typical values; a longer result makes the string
  // grow as usual.
  out.reserve(Template.size() + 32);
  size_t i = 0;
  while (i < Template.size()) {
    const TKey* hit = nullptr;
    // Tests the keys at this one position and stops at the first hit. The pointer refers into the
    // local array and is used before the next round.
    for (const TKey& k : keys) {
      if (k.Active && StartsAtNoCase(Template, i, k.Key)) {
        hit = &k;
        break;
      }
    }
    if (hit) {
      out += hit->Value;
      // Skips the whole key in the template, not the length of its value. No key is empty, so the
      // position moves forward on this branch too and the loop ends.
      i += hit->Key.size();
    } else {
      out += Template[i++];
    }
  }
  return out;
}

// Appends to List without clearing it, so a caller that wants a fresh list clears it first.
// LastIndex is the index of the last row, not a count; a negative one adds nothing. An empty
// Filter takes the whole table. Equal addresses are not merged: rows 39 and 45 of CamAnyMJPEG have
// the same template, so a filter of koctFoscam adds it twice.
void FillCamURLs(const IKoIPCamValues& Camera, TStrings& List, const TKoCamURL* Table, Integer LastIndex,
                 TKoCameraTypes Filter) {
  if (!Table) return;
  for (Integer i = 0; i <= LastIndex; ++i) {
    // The * forms the intersection of the two sets, so one common make is enough: a row for
    // koctPanasonic and koctAxis passes a filter that holds just koctAxis.
    if (Filter.Empty() || !(Table[i].Device * Filter).Empty()) List.Add(PrepareURL(Camera, Table[i].URL));
  }
}

// Begins with '&', so it is meant to follow an address that already has a query.
std::string GetFoscamUserAndPasswordCGI(const IKoIPCamValues& Camera) {
  return "&usr=" + URLEncodeComponent(Camera.UserName()) +
         "&pwd=" + URLEncodeComponent(Camera.UserPassword());
}

// Blocks the calling thread for the whole time; the wait cannot be cut short.
void KoCamSleep(Cardinal Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

// An empty result means a direct connection. Host "proxy" with port 3128 gives "proxy:3128"; port
// 0 gives the host alone. The proxy's user name and password are not part of the text, as Get
// passes them on only after a 407.
std::string KoCamProxyText(const TKoCamProxyValues& Proxy) {
  if (!Proxy.Enabled || Proxy.Host.empty()) return {};
  if (Proxy.Port != 0) return Proxy.Host + ":" + std::to_string(Proxy.Port);
  return Proxy.Host;
}

// ---- TKoCamRequest ----

TKoCamRequest::TParams TKoCamRequest::CameraParams(const IKoIPCamValues& Camera, TKoTimeOut TimeOut) {
  // Flags is not set here and keeps the value TParams starts with.
  TParams p;
  p.Agent = Camera.Agent();
  p.Proxy = Camera.Proxy();
  p.UserName = Camera.UserName();
  p.Password = Camera.UserPassword();
  p.TimeOut = TimeOut;
  // Handed to ParseURL2 by Get as the default port.
  p.DefPort = Camera.CameraPort();
  return p;
}

// Opens the address and reports whether the reply is usable. The steps run in a fixed order: open,
// time limits, connect, request, status, and at most one repeat with credentials. On success the
// handle stays open so that Read can fetch the body. After a failure FStatus tells how far it got:
// 0 if no status was received, otherwise the server's last one. A failed call may also leave the
// handle open until the next Get or Close.
bool TKoCamRequest::Get(const std::string& URL, const TParams& Params, const TAbortTest& Aborted,
                        const std::function<void(TKoInetAbortRef)>& OnHandle) {
  // Lets one object serve several requests: FHandle is overwritten further down, and an earlier
  // handle would be lost without this.
  Close();
  // Reset before the first return, so that an early failure does not show the status of the
  // previous request.
  FStatus = 0;
  // Asked between the blocking steps, since it cannot interrupt a call that is already waiting. An
  // empty Aborted is allowed and counts as no wish to stop.
  const auto stop = [&] { return (Aborted && Aborted()) || KoxApplicationTerminating(); };
  if (URL.empty()) return false;
  ParseURL2(URL, FHost, FPath, FPort, Params.DefPort);
  if (FHost.empty()) return false;
  const std::string proxy = KoCamProxyText(Params.Proxy);
  // An empty agent or proxy text is passed as null, not as an empty string.
  FHandle = InternetOpen(Params.Agent.empty() ? nullptr : Params.Agent.c_str(), 0,
                         proxy.empty() ? nullptr : proxy.c_str(), nullptr, 0);
  if (!FHandle) return false;
  // Comes before the connection is made, so the receiver already holds the abort reference during
  // the steps that can block.
  if (OnHandle) OnHandle(KoInternetAbortRef(FHandle));
  if (stop()) return false;
  // Has to precede InternetConnect so that the limits are in place for the connection as well.
  SetInetTimeOut(FHandle, Params.TimeOut);
  if (!InternetConnect(FHandle, FHost, FPort, Params.UserName.empty() ? nullptr : Params.UserName.c_str(),
                       Params.Password.c_str(), 3))
    return false;
  if (stop()) return false;
  HttpOpenRequest(FHandle, "GET", FPath, nullptr, nullptr, nullptr, Params.Flags);
  if (!HttpSendRequest(FHandle)) return false;
  Cardinal reserved = 0;
  if (!HttpQueryInfo(FHandle, 0x20000013, FStatus, reserved)) return false;
  // 401 comes from the camera and 407 from a proxy, and each needs its own pair of credentials.
  // This is an if and not a loop, so wrong credentials cost one extra request; a second 401 stays
  // in FStatus and makes the result false.
  if (FStatus == 401 || FStatus == 407) {
    // One answer with the stored credentials; its status decides.
    const bool proxyAuth = FStatus == 407;
    const std::string& user = proxyAuth ? Params.Proxy.UserName : Params.UserName;
    const std::string& pwd = proxyAuth ? Params.Proxy.Password : Params.Password;
    const Cardinal option = proxyAuth ? INTERNET_OPTION_PROXY_USERNAME : INTERNET_OPTION_USERNAME;
    InternetSetOption(FHandle, option, user, static_cast<Cardinal>(user.size()));
    // Counts on the password option having the number right after its user name option, for the
    // camera and for the proxy alike.
    InternetSetOption(FHandle, option + 1, pwd, static_cast<Cardinal>(pwd.size()));
    if (stop()) return false;
    InternetCloseHandle(FHandle);  // the refused reply's level
    // The close works on FHandle itself and can leave it null, in which case there is no
    // connection left to open a request on.
    if (!FHandle) return false;
    HttpOpenRequest(FHandle, "GET", FPath, nullptr, nullptr, nullptr, Params.Flags);
    if (!HttpSendRequest(FHandle)) return false;
    // Overwrites the 401 or 407, so the last line judges the repeated request.
    if (!HttpQueryInfo(FHandle, 0x20000013, FStatus, reserved)) return false;
  }
  // A stop that came in during the last send or query turns even a good reply into a failure.
  if (stop()) return false;
  // 0: some camera servers answer without a status line.
  return FStatus == 200 || FStatus == 0;
}

// Makes a single read, which may deliver fewer bytes than Size. BytesRead is zeroed first, so a
// failed call does not leave an old count behind.
bool TKoCamRequest::Read(void* Buffer, Cardinal Size, Cardinal& BytesRead) {
  BytesRead = 0;
  if (!FHandle) return false;
  return InternetReadFile(FHandle, Buffer, Size, BytesRead);
}

// Can be called repeatedly, since a null handle is left alone.
void TKoCamRequest::Close() { CloseAllLevels(FHandle); }

// ---- probes ----

bool KoIsMJPEGProbeReply(std::string_view Data) {
  // An empty reply proves nothing and counts as a failure.
  if (Data.empty()) return false;
  const std::string lower = LowerText(Data);
  // Comes before the search for image/jpeg because an error page can arrive with status 200 and
  // mention that type as well. The search runs on a lower-case copy, so "404 Not Found" is caught
  // too.
  if (lower.find("404 not found") != std::string::npos ||
      lower.find("404 file not found") != std::string::npos)
    return false;
  // A multipart stream names this type in the header of a part, so it is found even if no picture
  // data has arrived yet.
  if (lower.find("image/jpeg") != std::string::npos) return true;
  const auto* d = reinterpret_cast<const Byte*>(Data.data());
  const auto n = static_cast<int64_t>(Data.size());
  // Either marker is enough: the block may end before the picture does, which leaves just the
  // start marker FF D8, or hold only the tail of a frame with FF D9. The original bytes are
  // searched, because lower-casing alters binary data. A negative result means not found.
  return KoxJpegFindPair(d, n, 0, kKoJpegSOI) >= 0 || KoxJpegFindPair(d, n, 0, kKoJpegEOI) >= 0;
}

// Runs one request and judges its first block of data. Status is 0 if nothing was sent or no
// status came back. The request is a local object, so no connection is handed to the caller.
bool DoCheckConnectMJPEG(const IKoIPCamValues& Camera, const std::string& URL, Cardinal& Status) {
  Status = 0;
  // No request goes out while commands are locked or for a device that is not an IP camera; Status
  // then stays 0.
  if (Camera.AreCommandsLocked() || Camera.DeviceType() != kodtIPCamera) return false;
  TKoCamRequest request;
  const bool ok = request.Get(URL, TKoCamRequest::CameraParams(Camera, Camera.MJPEGTimeOut()),
                              [&Camera] { return Camera.IsAborting(); });
  // Copied before the result is tested, because CheckConnectMJPEG needs the status of a failed
  // request to recognise a 504.
  Status = request.Status();
  if (!ok) return false;
  // One read: enough of a stream or a snapshot to see a JPEG in it.
  constexpr Cardinal kProbeRead = 1048576;
  // One MiB is too much for many thread stacks, so the buffer lives on the heap.
  std::vector<char> buffer(kProbeRead);
  Cardinal got = 0;
  if (!request.Read(buffer.data(), kProbeRead, got) || got == 0) return false;
  // The read can block for a while, so the wish to stop is checked again before the data is
  // judged.
  if (Camera.IsAborting() || KoxApplicationTerminating()) return false;
  // The view covers just the bytes received; the zeros that fill the rest of the buffer are not
  // searched.
  return KoIsMJPEGProbeReply(std::string_view(buffer.data(), got));
}

// Adds a pause after a 504 to the plain probe. The time limit and the abort test come from Camera
// inside DoCheckConnectMJPEG.
bool CheckConnectMJPEG(const IKoIPCamValues& Camera, const std::string& URL, Integer /*TimeOut*/,
                       const bool* /*Aborting*/, const TKoSleepProc& Sleep) {
  Cardinal status = 0;
  const bool ok = DoCheckConnectMJPEG(Camera, URL, status);
  // A gateway timeout is followed by one second of rest before the caller goes on to its next
  // address. The probe is not repeated, and the result stays as it was. Sleep takes the place of
  // KoCamSleep when it is set.
  if (status == 504) {
    if (Sleep)
      Sleep(1000);
    else
      KoCamSleep(1000);
  }
  return ok;
}

// Tries the candidates one at a time, so a long list of silent addresses can take the sum of their
// time limits; a narrow Filter shortens it. List keeps all the candidates afterwards, including
// those not tried. An empty result means that none of them answered.
std::string CheckURLs(const IKoIPCamValues& Camera, TStrings& List, TKoCameraTypes Filter,
                      TKoVideoFormat Format, const TKoSleepProc& Sleep) {
  // Needed because FillCamURLs only appends; old entries would otherwise be tried first.
  List.Clear();
  // Formats other than kovfMJPEG share the H264 table.
  if (Format != kovfMJPEG)
    FillCamURLs(Camera, List, CamAnyH264, KO_CAM_ANY_H264_LAST, Filter);
  else
    FillCamURLs(Camera, List, CamAnyMJPEG, KO_CAM_ANY_MJPEG_LAST, Filter);
  for (int i = 0; i < List.Count(); ++i) {
    // A reference into List, so the loop must not add or remove entries while it is in use.
    const std::string& entry = List[i];
    bool ok;
    // The scheme decides, not Format: the H264 table has http rows too, and those go through the
    // JPEG probe. For RTSP the user name and password are passed separately, since most of those
    // templates have no place for them.
    if (LowerText(entry).find("http://") != std::string::npos)
      ok = CheckConnectMJPEG(Camera, entry, 8000, nullptr, Sleep);
    else
      ok = CheckRTSP_URL(Camera.Agent(), entry, Camera.UserName(), Camera.UserPassword(),
                         Camera.SearchRTSPTimeOut(), Camera.RTSPPort());
    // Returns a copy, so the result stays valid when List is changed or cleared later.
    if (ok) return entry;
  }
  return {};
}

}  // namespace kelvora
