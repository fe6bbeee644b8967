#pragma once
// Running the HDV jobs as their owners do (build, run, drain the events, stop) and what FFmpeg says about
// their outputs.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/GraphJob.h"
#include "platform/WindowMessages.h"
#include "tests/common/FfmpegDecode.h"
#include "tests/common/JobRunner.h"
#include "tests/common/TestSupport.h"

namespace hdvjobs {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
using vokt::test::ShellQuoted;
inline bool Exists(const std::string& p) { return QFile::exists(Q(p)); }

// What the MPEG-2 burn-ins say of the decoder class {00000001-0002-0003-0405-060708090A0B} named "Gone".
inline const GUID kGoneDecoder = MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
inline QString GoneDecoderText()
{
    return QStringLiteral("Could not load the third-party MPEG-2 video decoder::\r\n\r\nName:\tGone\r\nGUID:\t"
                          "{00000001-0002-0003-0405-060708090A0B}\r\n\r\nThe decoder's registration with Windows "
                          "seems to be damaged. If this problem persists, please try uninstalling and then "
                          "reinstalling the decoder. If that does not work then you may have to reinstall Windows "
                          "to fix its registration mechanism.");
}
// What the HDV and program-stream overlays say of an AVI compressor that drops the alpha channel.
inline QString NoAlphaCompressorText(const QString& name)
{
    return QStringLiteral("Your selected AVI Compressor does not support the alpha channel that is necessary for "
                          "creating transparent metadata frames:\r\n\r\nName:\t%1\r\n\r\nPlease select another "
                          "\"AVI Compressor\" in the Tools>Options>Burn-in>Output menu.")
        .arg(name);
}

using vokt::test::OwnerWindow;
using Outcome = vokt::test::JobOutcome;

// How long a job may run before the test takes it for hung. Only a hang should reach it: under a busy
// machine's load a job of these media has taken well over two minutes.
inline constexpr int kJobHangMs = 600000;

// Runs a built job until its terminal event, then stops it: the owner's order.
template <class Job>
Outcome RunJob(Job& job, int timeoutMs = kJobHangMs)
{
    return vokt::test::RunGraphJob(job, timeoutMs);
}

// ffprobe's view of one stream: codec, size, sample aspect, pixel format and frame count (and, from
// ProbeOutput, its picture rate).
struct StreamInfo {
    std::string codec, pixfmt, sar;
    int width = 0, height = 0;
    int64_t frames = -1;
    std::string rate; // r_frame_rate, "30000/1001"
    // Seconds the pictures last at that rate (0 without one).
    double Seconds() const
    {
        const QString r = QString::fromStdString(rate);
        const double num = r.section('/', 0, 0).toDouble(), den = r.section('/', 1, 1).toDouble();
        return num > 0 && den > 0 && frames > 0 ? double(frames) * den / num : 0;
    }
};
inline StreamInfo ProbeVideo(const std::string& path)
{
    StreamInfo s;
    const std::string out = vokt::test::Ffprobe(
        "-count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,sample_aspect_ratio,pix_fmt,nb_read_frames -of default=nw=1",
        path);
    for (const QString& line : Q(out).split('\n', Qt::SkipEmptyParts)) {
        const QString key = line.section('=', 0, 0), value = line.section('=', 1);
        if (key == "codec_name") s.codec = value.toStdString();
        else if (key == "width") s.width = value.toInt();
        else if (key == "height") s.height = value.toInt();
        else if (key == "sample_aspect_ratio") s.sar = value.toStdString();
        else if (key == "pix_fmt") s.pixfmt = value.toStdString();
        else if (key == "nb_read_frames") s.frames = value.toLongLong();
    }
    return s;
}

// The codec types of every stream, in order ("video,audio").
inline std::string StreamKinds(const std::string& path)
{
    // Side data of a stream prints as empty lines of their own.
    const std::string out = vokt::test::Ffprobe("-show_entries stream=codec_type -of csv=p=0", path);
    QStringList kinds = Q(out).split('\n', Qt::SkipEmptyParts);
    for (QString& k : kinds) k = k.section(QLatin1Char(','), 0, 0).trimmed();
    kinds.removeAll(QString());
    return kinds.join(',').toStdString();
}

// Decodes the file's video with FFmpeg into raw frames of the pixel format and hands each to `frame`
// (its index and bytes) without keeping them on disk; returns the count of whole frames.
template <class OnFrame>
int64_t ForEachDecodedFrame(const std::string& path, const char* pixfmt, size_t frameBytes, OnFrame frame)
{
    const std::string cmd =
        "ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f rawvideo -pix_fmt " + pixfmt + " -";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    std::vector<uint8_t> buffer(frameBytes);
    int64_t n = 0;
    while (std::fread(buffer.data(), 1, frameBytes, pipe) == frameBytes) frame(n++, buffer);
    ::pclose(pipe);
    return n;
}

// Removes what a test wrote (uncompressed video is large) once it has been checked.
inline void RemoveOutputs(const std::string& dir)
{
    // Listed first when the outputs' hashes are being recorded.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        vokt::test::RecordOutputHashes(std::string(info->test_suite_name()) + "." + info->name(), dir);
    QDir(Q(dir)).removeRecursively();
}

// What a full decode of the file complains about (empty when FFmpeg decodes it cleanly).
inline std::string DecodeErrors(const std::string& path)
{
    return vokt::test::RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f null - 2>&1");
}

// What ProbeVideo, StreamKinds and DecodeErrors say of an output, and the codec of every stream and the
// first video stream's duration, from two tool starts and one decode: ffprobe reads the headers, and
// ffmpeg decodes the video and sound once for both its error text and the frame count (each of the three
// calls on its own started a tool, and two of them decoded the whole file).
struct OutputProbe {
    StreamInfo video; // the first video stream; its frames are those ffmpeg decoded
    std::string kinds; // the codec types of every stream, in order ("video,audio")
    std::string codecs; // the codec names of every stream that has one, in order
    double videoDuration = -1; // seconds, -1 when the file gives none
    std::string errors; // what the decode printed at error level, "" for a clean one
};
inline OutputProbe ProbeOutput(const std::string& path)
{
    OutputProbe o;
    const std::string out = vokt::test::Ffprobe(
        "-show_entries stream=codec_type,codec_name,width,height,sample_aspect_ratio,pix_fmt,r_frame_rate,duration "
        "-of json",
        path);
    QStringList kinds, codecs;
    bool video = false;
    for (const QJsonValue& v : QJsonDocument::fromJson(QByteArray::fromStdString(out))["streams"].toArray()) {
        const QJsonObject st = v.toObject();
        kinds << st["codec_type"].toString();
        if (st.contains("codec_name")) codecs << st["codec_name"].toString();
        if (video || st["codec_type"].toString() != "video") continue;
        video = true;
        o.video.codec = st["codec_name"].toString().toStdString();
        o.video.width = st["width"].toInt();
        o.video.height = st["height"].toInt();
        o.video.sar = st["sample_aspect_ratio"].toString().toStdString();
        o.video.pixfmt = st["pix_fmt"].toString().toStdString();
        o.video.rate = st["r_frame_rate"].toString().toStdString();
        bool ok = false;
        const double d = st["duration"].toString().toDouble(&ok);
        if (ok) o.videoDuration = d;
    }
    o.kinds = kinds.join(',').toStdString();
    o.codecs = codecs.join(',').toStdString();
    const vokt::test::FfmpegDecode decoded = vokt::test::DecodeWithFfmpeg(path, "0:v:0 -map 0:a?");
    o.video.frames = decoded.frames;
    o.errors = decoded.errors;
    return o;
}

} // namespace hdvjobs
