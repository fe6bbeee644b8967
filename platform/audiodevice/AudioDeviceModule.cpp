// The module side of the sound device (see AudioDevice.h): the default output through Qt Multimedia.
#include "platform/render/AudioDevice.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

namespace
{

using vokt::render::IAudioDevice;

// Owns the sink given to it; pausing goes straight to the sink and keeps it open.
class CQtAudioDevice final : public IAudioDevice
{
public:
    explicit CQtAudioDevice(QAudioSink *sink) : m_sink(sink) {}
    // Stopping first ends the sink's reads from the QIODevice given to OpenDevice, which this
    // class does not own.
    ~CQtAudioDevice() override
    {
        m_sink->stop();
        delete m_sink;
    }
    void Resume() override { m_sink->resume(); }
    void Suspend() override { m_sink->suspend(); }

private:
    QAudioSink *m_sink;
};

// Returns null without a default output, when it refuses 16-bit samples at this rate and channel
// count, or when starting fails.
IAudioDevice *OpenDevice(int sampleRate, int channels, int bufferBytes, QIODevice *pull)
{
    const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
    if (dev.isNull())
        return nullptr;
    QAudioFormat fmt;
    fmt.setSampleRate(sampleRate);
    fmt.setChannelCount(channels);
    fmt.setSampleFormat(QAudioFormat::Int16);
    if (!dev.isFormatSupported(fmt))
        return nullptr;
    auto *sink = new QAudioSink(dev, fmt);
    // Qt ignores a buffer size set after start.
    sink->setBufferSize(bufferBytes);
    sink->start(pull);
    if (sink->error() != QAudio::NoError) {
        delete sink;
        return nullptr;
    }
    // Started first so that an open error shows here, then held silent until Resume.
    sink->suspend();
    return new CQtAudioDevice(sink);
}

void PrepareDevices()
{
    (void)QMediaDevices::defaultAudioOutput();
}

const vokt::render::AudioDeviceModule kModule{&OpenDevice, &PrepareDevices};

} // namespace

extern "C" Q_DECL_EXPORT const vokt::render::AudioDeviceModule *VoktAudioDeviceModule()
{
    return &kModule;
}
