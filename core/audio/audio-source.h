// The PC's sound for the connected client.
//
// An AudioSource captures from construction to destruction and delivers 48000 Hz stereo signed
// 16-bit interleaved PCM through its AudioCallback, on its own capture thread. When no device can
// be opened, or the captured device fails, it retries every 3 s in the background. Deleting it
// stops and joins everything; it must be deleted on a thread other than its own.
#pragma once

class AudioCallback {
 public:
  // Capture thread. `pcm` holds frames × 4 bytes and is valid only during the call.
  virtual void OnAudio(const void* pcm, int frames) = 0;

 protected:
  virtual ~AudioCallback() = default;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
};

// Captures the default output device in loop-back mode. Never null: without a device the source
// waits for one. The callback is borrowed and must outlive the source.
AudioSource* CreateAudioSource(AudioCallback* callback);
