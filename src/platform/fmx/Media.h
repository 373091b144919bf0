// UI framework stand-in: the media player class (Qt Multimedia behind it, in
// both Qt generations). Qt's objects live on the thread that made them: make,
// use and free a TMediaPlayer on the main thread.
#pragma once

#include <memory>
#include <string>

#include "fmx/Types.h"

namespace kelvora {

enum class TMediaState { Unavailable, Playing, Stopped };

class TMediaPlayer {
public:
  TMediaPlayer();
  ~TMediaPlayer();
  TMediaPlayer(const TMediaPlayer&) = delete;
  TMediaPlayer& operator=(const TMediaPlayer&) = delete;

  // The file to play (a local path); "" clears it.
  void SetFileName(const std::string& Value);
  const std::string& FileName() const { return FFileName; }
  void Play();
  void Stop();
  // Unavailable without a file (or one the framework cannot open).
  TMediaState State() const;
  // The video's size in pixels, 0 x 0 until the framework knows it.
  TSizeF VideoSize() const;
  // 0 (silent) to 1 (full).
  Single Volume() const;
  void SetVolume(Single Value);
  // The framework's last error text, "" when none.
  std::string ErrorText() const;

private:
  struct TImpl;
  std::string FFileName;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kelvora
