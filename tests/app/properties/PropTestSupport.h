#pragma once
// Helpers of the file-properties tests: pages read from files, rows by label, and the tools that read
// the same files independently (ffprobe, mediainfo, exiftool).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <QString>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/properties/PropText.h"
#include "foundation/FileAccess.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace proptest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path)
{
    return vokt::test::FileContents(path);
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An open read handle that closes itself.
struct OpenFile {
    explicit OpenFile(const std::string& path) : h(OpenFileForRead(QString::fromStdString(path))) {}
    FileHandle get() const { return h.get(); }
    UniqueFileHandle h;
};

// The value of the row with this label ("" when absent); `present` says whether the label is there.
inline QString Value(const props::PropRows& rows, const QString& label, bool* present = nullptr)
{
    for (const auto& r : rows)
        if (r.label == label) {
            if (present) *present = true;
            return r.value;
        }
    if (present) *present = false;
    return {};
}
inline bool HasLabel(const props::PropRows& rows, const QString& label)
{
    bool present = false;
    Value(rows, label, &present);
    return present;
}
// True when every row keeps its label and has no value.
inline bool LabelsOnly(const props::PropRows& rows)
{
    for (const auto& r : rows)
        if (!r.value.isEmpty()) return false;
    return !rows.empty();
}

using vokt::test::ShellQuoted;

// ffprobe's streams and format as JSON.
struct Probe {
    QJsonObject format;
    QJsonArray streams;
    QJsonObject Stream(const QString& type) const
    {
        for (const auto& s : streams)
            if (s.toObject().value("codec_type").toString() == type) return s.toObject();
        return {};
    }
};

// An answer about a file is read again only once the file changes.
inline std::string FileIdentity(const std::string& path)
{
    return path + "\n" + vokt::test::FileVersion(path).value_or("");
}

// ffprobe's answer, read once per version of a file (the test media's are kept for the whole run).
inline Probe FfProbe(const std::string& path)
{
    static std::map<std::string, Probe> read;
    const std::string key = FileIdentity(path);
    if (const auto it = read.find(key); it != read.end()) return it->second;
    const std::string out =
        vokt::test::RunCommand("ffprobe -v error -of json -show_streams -show_format " + ShellQuoted(path));
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    Probe p{root.value("format").toObject(), root.value("streams").toArray()};
    if (!out.empty()) read.emplace(key, p);
    return p;
}

// Frames of the video stream as ffprobe counts them by decoding.
inline int CountFrames(const std::string& path)
{
    const std::string out = vokt::test::RunCommand(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
        ShellQuoted(path));
    return std::atoi(out.c_str());
}

// One tag of exiftool (-n for numbers when asked); "" when it has none. exiftool is started once per version
// of a file and choice of options, for all its tags: a start costs more than the reading.
inline QString ExifTool(const std::string& path, const std::string& tag, bool numeric = false, bool embedded = false)
{
    static std::map<std::string, std::map<std::string, QString>> read;
    const std::string options = std::string(numeric ? "-n " : "") + (embedded ? "-ee " : "");
    const std::string key = options + FileIdentity(path);
    auto it = read.find(key);
    if (it == read.end()) {
        // Every tag on a line of its own, "Name: value", in the order exiftool reads them; the first of a name
        // is the one it gives when asked for that tag alone.
        const std::string out = vokt::test::RunCommand("exiftool -s2 " + options + ShellQuoted(path) + " 2>/dev/null");
        std::map<std::string, QString> tags;
        for (const QString& line : QString::fromStdString(out).split('\n')) {
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            if (colon <= 0) continue;
            tags.emplace(line.left(colon).toStdString(), line.mid(colon + 2).trimmed());
        }
        it = read.emplace(key, std::move(tags)).first;
    }
    const auto found = it->second.find(tag);
    return found == it->second.end() ? QString() : found->second;
}

// One field of mediainfo's inform template ("General;%Duration%").
inline QString MediaInfo(const std::string& path, const std::string& field)
{
    const std::string out =
        vokt::test::RunCommand("mediainfo --Inform=" + ShellQuoted(field) + " " + ShellQuoted(path) + " 2>/dev/null");
    return QString::fromStdString(out).trimmed();
}

inline int64_t FileSize(const std::string& path)
{
    return QString::fromStdString(vokt::test::RunCommand("stat -c %s " + ShellQuoted(path))).trimmed().toLongLong();
}

// The size row the tools' byte count gives (grouping of the pinned C locale).
inline QString SizeOf(const std::string& path) { return props::SizeText(uint64_t(FileSize(path))); }

// Whole seconds "hh:mm:ss" of a duration in seconds.
inline QString WholeSeconds(double seconds)
{
    const int64_t s = int64_t((seconds * 1000.0 + 500.0) / 1000.0);
    return QString::asprintf("%02d:%02d:%02d", int(s / 3600 % 24), int(s / 60 % 60), int(s % 60));
}

// "25.0000" of a rational "25/1" as ffprobe writes it.
inline QString RateText(const QString& rational)
{
    const QStringList p = rational.split('/');
    if (p.size() != 2 || p[1].toDouble() == 0) return {};
    return QString::asprintf("%.4f", p[0].toDouble() / p[1].toDouble());
}

// A copy of the first `count` bytes of a file (count beyond the end: the whole file).
inline std::string CutCopy(const std::string& from, const std::string& to, size_t count)
{
    Bytes b = ReadBytes(from);
    if (b.size() > count) b.resize(count);
    WriteBytes(to, b);
    return to;
}

// `%d° %d' %.1f" N` from exiftool's decimal degrees.
inline QString CoordinateOf(double degrees, char positive, char negative)
{
    const double a = std::fabs(degrees);
    const int d = int(a), m = int((a - d) * 60.0 + 1e-9);
    const double s = (a - d - m / 60.0) * 3600.0;
    return QString::asprintf("%d\u00B0 %d' %.1f\" %c", d, m, s, degrees >= 0 ? positive : negative);
}

} // namespace proptest
