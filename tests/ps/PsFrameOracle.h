#pragma once
// Short program streams whose pictures name their own frame (testsrc2's counter), with camera packs in
// front of every GOP, and what FFmpeg says of them: every picture in display order as the renderer
// converts it, its time stamp, picture type and the GOP whose camera pack it follows. The oracle of the
// frame-exactness tests: the picture on screen is frame n when it matches FFmpeg's frame n and not its
// neighbours, and the panel names frame n when its time-stamp line and record are those of frame n.
#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/common/PixelLoops.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsInjector.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsStampEdits.h"

namespace pstest {

struct ShortClip {
    const char* name;
    const char* args; // the video part of the ffmpeg command
    const char* muxer = "dvd";
    // What is done to the stream before its camera packs go in (null: nothing).
    void (*edit)(std::vector<uint8_t>&) = nullptr;
    // Which picture-bearing video packets keep their time stamps (n counts them; null: all). A clip
    // stamped on some pictures has a twin stamped on all, whose times FFmpeg knows for every picture.
    bool (*keepStamp)(int n, int type) = nullptr;
};

// 3 s with GOPs of 15: PAL with I and P pictures only, NTSC 16:9 with two B pictures between references
// (open GOPs after the first, so the last two frames of a GOP are coded after the next GOP's I picture).
inline const ShortClip kPalIp{"short_pal_ip.MOD",
                              "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 "
                              "-t 3 -threads 4 -target pal-dvd -bf 0 -g 15 -aspect 4:3"};
inline const ShortClip kNtscB{"short_ntsc_b.MOD",
                              "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i "
                              "sine=frequency=700:sample_rate=48000 -t 3 -threads 4 -target ntsc-dvd -bf 2 -g 15 "
                              "-aspect 16:9"};
// 90 frames of NTSC 4:3 as the MPEG-2 encoder makes them by default (open GOPs, at its own low rate, so
// that small pictures share packs), with GOPs of 15 and two B pictures, AC-3, muxed with nothing but -f dvd.
inline const ShortClip kNtscOpen{"short_ntsc_open.MOD",
                                 "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i "
                                 "sine=frequency=600:sample_rate=48000 -t 3 -threads 4 -c:v mpeg2video -g 15 -bf 2 "
                                 "-aspect 4:3 -c:a ac3"};
// The same for 50 frames a second in PAL's picture, 2 s.
inline const ShortClip kPal50Open{"short_pal50_open.MOD",
                                  "-f lavfi -i testsrc2=size=720x576:rate=50 -f lavfi -i "
                                  "sine=frequency=800:sample_rate=48000 -t 2 -threads 4 -c:v mpeg2video -g 15 -bf 2 "
                                  "-aspect 16:9 -c:a ac3"};

// Streams as discs and capture devices leave them. 3 s of PAL in closed GOPs with two B pictures, stamped
// only on the I pictures, as some encoders stamp a GOP's first picture alone:
inline const ShortClip kPalIOnlyStamps{
    "short_pal_ionly_stamps.MOD",
    "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 -t 3 -threads 1 "
    "-target pal-dvd -flags +cgop -sc_threshold 1000000000 -bf 2 -g 15 -aspect 4:3",
    "dvd", nullptr, [](int, int type) { return type == 1; }};
// NTSC in open GOPs with two B pictures, a stamp on every third picture's packet:
inline const ShortClip kNtscThirdStamps{
    "short_ntsc_third_stamps.MOD",
    "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=700:sample_rate=48000 -t 3 "
    "-threads 1 -target ntsc-dvd -bf 2 -g 15 -aspect 4:3",
    "dvd", nullptr, [](int n, int) { return n % 3 == 0; }};
// NTSC in closed GOPs of an I and 14 P pictures with MPEG audio, muxed without DVD's alignment, so that
// GOPs start in the middle of a video packet as capture devices write them (a camera pack before each):
inline const ShortClip kNtscGopInPacket{
    "short_ntsc_gop_in_packet.MOD",
    "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=600:sample_rate=48000 -t 3 "
    "-threads 1 -c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 15 -bf 0 -aspect 4:3 -c:a mp2 -b:a 192k "
    "-muxrate 10080000 -packetsize 2048",
    "vob", InsertNavPacksAtGops};

inline std::string MakeShortClip(const ShortClip& c);
// The open-GOP NTSC clip cut as `dd bs=2048 skip=N` cuts a MOD file, at the pack just before its second
// GOP's navigation pack: its sound starts inside an AC-3 frame, its first GOP's B pictures lack the
// picture before them.
inline const ShortClip kNtscCutAtGop{
    "short_ntsc_cut_at_gop.MOD",
    "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=600:sample_rate=48000 -t 4 "
    "-threads 1 -c:v mpeg2video -g 15 -bf 2 -aspect 4:3 -c:a ac3",
    "dvd", [](std::vector<uint8_t>& b) {
        int navs = 0;
        for (size_t at = 0; at + kPack <= b.size(); at += kPack)
            if (IsNavPack(&b[at]) && ++navs == 2) {
                b.erase(b.begin(), b.begin() + long(at - kPack));
                return;
            }
    }};

// The twin of a clip stamped on some pictures that is stamped on all (the clip itself when it is).
inline std::string StampedTwin(const ShortClip& c)
{
    const std::string path = MakeShortClip(c);
    return c.keepStamp ? path + ".stamped.MOD" : path;
}

// The clip with camera packs, made once in the media folder (beside its final name, then renamed).
inline std::string MakeShortClip(const ShortClip& c)
{
    const std::string dir = vokt::test::MediaDir() + "/ps-variants";
    const std::string path = dir + "/" + c.name;
    if (access(path.c_str(), R_OK) == 0 && (!c.keepStamp || access((path + ".stamped.MOD").c_str(), R_OK) == 0))
        return path;
    vokt::test::RunCommand("mkdir -p '" + dir + "'");
    const std::string raw = path + ".raw" + std::to_string(getpid()) + ".MOD";
    int rc = -1;
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y " + std::string(c.args) + " -f " + c.muxer + " '" + raw + "'",
                           &rc);
    std::vector<uint8_t> b = ReadAll(raw);
    std::remove(raw.c_str());
    if (rc != 0 || b.empty()) {
        ADD_FAILURE() << "ffmpeg could not make " << c.name;
        return path;
    }
    if (c.edit) c.edit(b);
    InjectCameraPacks(b);
    auto save = [&](const std::string& to) {
        const std::string temp = to + ".part" + std::to_string(getpid());
        if (!WriteAll(temp, b)) ADD_FAILURE() << "cannot write " << temp;
        std::rename(temp.c_str(), to.c_str());
    };
    if (c.keepStamp) {
        save(path + ".stamped.MOD");
        KeepPictureStamps(b, c.keepStamp);
    }
    save(path);
    return path;
}

inline double Psnr(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull() || a.depth() != 32 || b.depth() != 32) return 0;
    // Over red, green and blue: the fourth byte of each pixel is left out.
    const double sum = double(vokt::test::SquaredDifference(a.constBits(), size_t(a.bytesPerLine()), b.constBits(),
                                                            size_t(b.bytesPerLine()), size_t(a.width()) * 4,
                                                            size_t(a.height()), true));
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct ClipOracle {
    std::string path;
    int width = 0, height = 0;
    std::vector<int64_t> pts;   // display order
    std::vector<char> type;     // 'I', 'P' or 'B', display order
    std::vector<int> codedGop;  // the camera pack each frame follows
    std::vector<ProbeGop> gops; // coded order
    std::string rawPath;        // every picture, BGRA
    int64_t dur = 0;
    // Added to the times the panel names (90 kHz): the recordings before this one in a joined file.
    int64_t timeLineShift = 0;

    // The pictures of the first `pictures` frames only (all when 0): a long file's would fill the memory.
    ClipOracle(const std::string& file, int w, int h, int pictures = 0) : path(file), width(w), height(h)
    {
        const auto packets = ProbeVideoPackets(path);
        pts = DisplayPts(packets);
        codedGop = CodedGopOfDisplayFrames(packets);
        gops = GopsOf(packets);
        dur = pts.size() > 1 ? pts[1] - pts[0] : 0;
        std::vector<std::pair<int64_t, char>> types;
        std::istringstream in(vokt::test::RunCommand(
            "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp,pict_type -of csv=p=0 '" +
            path + "'"));
        std::string line;
        while (std::getline(in, line)) {
            const auto comma = line.find(',');
            if (comma == std::string::npos) continue;
            const std::string a = line.substr(0, comma), b = line.substr(comma + 1);
            // Either order of the two columns.
            const bool ptsFirst = !a.empty() && isdigit(uint8_t(a[0]));
            const std::string p = ptsFirst ? a : b, t = ptsFirst ? b : a;
            if (p.empty() || !isdigit(uint8_t(p[0])) || t.empty()) continue;
            types.emplace_back(std::stoll(p), t[0]);
        }
        std::sort(types.begin(), types.end());
        for (const auto& e : types) type.push_back(e.second);
        // FFmpeg's pictures as the renderer converts the decoder's: through planar 4:2:0 into BGRA.
        rawPath = vokt::test::ScratchDir("clip_oracle") + "/frames.raw";
        const std::string limit = pictures > 0 ? " -frames:v " + std::to_string(pictures) : std::string();
        vokt::test::RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
                               "' -vf format=yuv420p -vsync passthrough" + limit + " -pix_fmt bgra -f rawvideo '" +
                               rawPath + "'");
        pictured = pictures > 0 ? std::min(pictures, Frames()) : Frames();
        frames = ReadAll(rawPath);
    }
    int Frames() const { return int(pts.size()); }
    bool Complete() const
    {
        return !pts.empty() && type.size() == pts.size() && codedGop.size() == pts.size() &&
               frames.size() == size_t(width) * size_t(height) * 4 * size_t(pictured);
    }
    QImage Picture(int n) const
    {
        const size_t bytes = size_t(width) * size_t(height) * 4;
        if (n < 0 || size_t(n + 1) * bytes > frames.size()) return QImage();
        QImage img(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            std::memcpy(img.scanLine(y), frames.data() + size_t(n) * bytes + size_t(y) * size_t(width) * 4,
                        size_t(width) * 4);
        return img;
    }
    // Empty when `shown` is FFmpeg's frame n and no neighbour's; else what it matches.
    std::string PictureIsNot(const QImage& shown, int n) const
    {
        const double at = Psnr(shown, Picture(n));
        std::ostringstream why;
        if (at < 35.0) why << "PSNR " << at << " dB against frame " << n;
        for (int k : {n - 1, n + 1}) {
            if (k < 0 || k >= Frames()) continue;
            const double other = Psnr(shown, Picture(k));
            if (other >= at) why << (why.tellp() ? "; " : "") << "frame " << k << " matches as well (" << other << " dB)";
        }
        if (why.tellp()) {
            // Name the frame it is, to read the fault from the report.
            int best = -1;
            double bestDb = 0;
            for (int k = std::max(0, n - 20); k < std::min(Frames(), n + 21); ++k) {
                const double db = Psnr(shown, Picture(k));
                if (db > bestDb) bestDb = db, best = k;
            }
            why << " (the picture is frame " << best << ", " << bestDb << " dB)";
        }
        return why.str();
    }
    // The panel's time-stamp line of frame n: the time since the first picture and the picture's type.
    QString PtsLine(int n) const
    {
        const int64_t ms = (pts[size_t(n)] - pts[0] + timeLineShift + 45) * 1000 / 90000;
        return QString::asprintf("%02d:%02d:%02d.%03d%c", int(ms / 3600000 % 24), int(ms / 60000 % 60),
                                 int(ms / 1000 % 60), int(ms % 1000), type[size_t(n)]);
    }
    // The recording time of frame n's record.
    QString Time(int n) const
    {
        const GopValues v = ValuesOfGop(codedGop[size_t(n)]);
        return QString::asprintf("%02d:%02d:%02d", v.hour, v.minute, v.second);
    }
    // Its date as date format 3 writes it.
    QString Date(int n) const
    {
        const GopValues v = ValuesOfGop(codedGop[size_t(n)]);
        return QString::asprintf("%04d-%02d-%02d", v.year, v.month, v.day);
    }

    // Frames whose pictures were decoded (from the first on).
    int Pictured() const { return pictured; }

private:
    std::vector<uint8_t> frames;
    int pictured = 0;
};

} // namespace pstest
