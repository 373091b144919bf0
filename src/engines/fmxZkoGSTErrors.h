// The numbered error texts of the GStreamer engine (4097 to 4145) and the
// routines that report them through the engine's error and log events, on the
// thread that reports (the engine thread while it builds a pipeline).
#pragma once

#include <string>

namespace kelvora::gst {

class TKoxGstreamer;

inline constexpr int kGstErrorFirst = 4097;
inline constexpr int kGstErrorLast = 4145;

// The text of an engine error code; empty for any other code.
std::string GetErrorMessage(int Code);
// Reports Code with its text; nothing without an engine.
void ShowError(TKoxGstreamer* Engine, int Code);
// OnError (engine, code, text) and then OnLog (engine, text), each when
// assigned; nothing without an engine.
void ReportError(TKoxGstreamer* Engine, int Code, const std::string& Text);

// The HTTP status an error's debug text names, as souphttpsrc writes it for
// an error reply ("Not Found (404), URL: ..."); 0 when it names none.
int HttpStatusOfDebug(const std::string& Debug);
// The RTSP status an error's debug text ends with, as rtspsrc writes it for
// an error reply ("Not Found (404)"), and the reply's phrase before it; 0,
// Phrase untouched, when it ends with none.
int RtspStatusOfDebug(const std::string& Debug, std::string& Phrase);

}  // namespace kelvora::gst
