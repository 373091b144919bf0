// The engine's writing side: video and audio encoding into a file, and the
// audio conversion and encoding of audio-only files.
#include "engines/fmxZkoFFMPEGObject.h"

namespace kelvora::ffm {

void TKoxFFMPEG::Lock() {
  if (FCriticalSection) FCriticalSection->SafeEnter();
}

void TKoxFFMPEG::Unlock() {
  if (FCriticalSection) FCriticalSection->Release();
}

bool TKoxFFMPEG::VideoEncodeFile(const std::string&) { return false; }
void TKoxFFMPEG::EncodeVideoFrameAndAudio() {}
void TKoxFFMPEG::VideoEncodeDeinit() {}
bool TKoxFFMPEG::OpenAVFileForEncoding(const std::string&) { return false; }
Integer TKoxFFMPEG::GetOutputVideoWidth() const { return 0; }
Integer TKoxFFMPEG::GetOutputVideoHeight() const { return 0; }
Integer TKoxFFMPEG::GetInAudioSampleSize() const { return 0; }
bool TKoxFFMPEG::AudioEncodeInit(const std::string&, Integer, Integer, Integer, TKoSampleFormat, Integer,
                                 const std::string&) {
  return false;
}
bool TKoxFFMPEG::ConvertAudioStream(const void*, Integer, Integer, uint64_t, Integer, Integer, Integer& OutSize,
                                    TKoAudioBufferArray*& OutBuffers) {
  OutSize = 0;
  OutBuffers = nullptr;
  return false;
}
TKoAudioBufferArray* TKoxFFMPEG::AudioEncodeGetOutputBuffers() { return nullptr; }
Integer TKoxFFMPEG::AudioEncodeGetOutputBufferCount() const { return 1; }
bool TKoxFFMPEG::AudioEncodeFrame(Integer) { return false; }
void TKoxFFMPEG::AudioEncodeDeinit() {}

}  // namespace kelvora::ffm
