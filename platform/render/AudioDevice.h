#pragma once
// The sound device is reached through Qt Multimedia, which lives in a module of its own
// (libvokt_audiodevice.so) with the sound server's client libraries: the program starts without them, and
// the audio thread opens the module beside the first window's building. The two sides meet only here.
class QIODevice;

namespace vokt::render
{

// A device playing what it pulls; suspended when opened. Used and deleted on the audio thread.
class IAudioDevice
{
public:
    virtual ~IAudioDevice() = default;
    virtual void Resume() = 0;
    virtual void Suspend() = 0;
};

struct AudioDeviceModule {
    // Interleaved signed 16-bit PCM pulled from `pull`, `bufferBytes` held in the device. Null when there is no
    // default device or it refuses the format.
    IAudioDevice *(*open)(int sampleRate, int channels, int bufferBytes, QIODevice *pull);
    // Finds the sound server and its default device ahead of the first open.
    void (*prepare)();
};

using AudioDeviceModuleEntry = const AudioDeviceModule *(*)();
constexpr const char *kAudioDeviceModuleEntry = "VoktAudioDeviceModule";

} // namespace vokt::render
