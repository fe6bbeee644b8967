// Every family's pages on input that is cut short, all zeros or not media at all: the labels stay and
// no value is made up, no geotagging page appears, nothing reads outside its buffer (the suite runs under
// AddressSanitizer) and nothing hangs. The pages also leave the file position where it was.
#include <QElapsedTimer>
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>

#include "app/properties/FilePropAVC.h"
#include "app/properties/FilePropDV.h"
#include "app/properties/FilePropM2T.h"
#include "app/properties/FilePropMP4.h"
#include "app/properties/FilePropPS.h"
#include "dv/DVFile.h"
#include "tests/app/properties/PropTestSupport.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinned = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

enum class Family { Dv, DvInMov, Hdv, Avchd, Ps, Mp4 };

struct Pages {
    props::PropRows general, geo;
    bool geoPage = false;
};

// The pages of a family as the sheet builds them, on the open handle `h`.
Pages ReadPages(Family family, const std::string& path, FileHandle h)
{
    Pages out;
    switch (family) {
    case Family::Dv: {
        CDVFile file;
        CFilePropAvi page;
        if (file.Open(QString::fromStdString(path), false) != kNoFile) page.m_pDVFile = &file;
        out.general = page.ReadRows();
        break;
    }
    case Family::DvInMov: {
        CFilePropDV25MP4 page;
        page.m_hFile = h;
        out.general = page.ReadRows();
        break;
    }
    case Family::Hdv: {
        CFilePropM2T page;
        page.m_hFile = h;
        page.m_graphKind = 3;
        out.general = page.ReadRows();
        break;
    }
    case Family::Avchd: {
        CFilePropAVCGPS geo;
        geo.m_hFile = h;
        out.geoPage = geo.Scan();
        CFilePropAVC page;
        page.m_hFile = h;
        page.m_maker = geo.m_maker, page.m_zone = geo.m_zone, page.m_model = geo.m_model;
        out.general = page.ReadRows();
        out.geo = geo.ReadRows();
        break;
    }
    case Family::Ps: {
        CFilePropPSGPS geo;
        geo.m_hFile = h;
        out.geoPage = geo.Scan();
        CFilePropPS page;
        page.m_hFile = h;
        out.general = page.ReadRows();
        out.geo = geo.ReadRows();
        break;
    }
    case Family::Mp4: {
        CFilePropMP4GPS geo;
        geo.m_hFile = h;
        out.geoPage = geo.ReadFix();
        CFilePropMP4 page;
        page.m_hFile = h;
        out.general = page.ReadRows();
        out.geo = geo.ReadRows();
        break;
    }
    }
    return out;
}

struct Medium {
    const char* name;
    Family family;
};
const Medium kMedia[] = {
    {"dv625.dv", Family::Dv},           {"dv525.dv", Family::Dv},           {"dv525_type2.avi", Family::Dv},
    {"dv625.mov", Family::DvInMov},     {"hdv.m2t", Family::Hdv},           {"hdv720.m2t", Family::Hdv},
    {"hdv1080_192.m2t", Family::Hdv},   {"avchd.m2ts", Family::Avchd},      {"avchd_lpcm2.m2ts", Family::Avchd},
    {"avchd_lpcm6.m2ts", Family::Avchd}, {"ps.vob", Family::Ps},            {"ps_mp2.mod", Family::Ps},
    {"ps_lpcm.mpg", Family::Ps},        {"h264_aac.mp4", Family::Mp4},      {"mpeg4.mp4", Family::Mp4},
    {"mpeg2.mov", Family::Mp4},         {"meta.mov", Family::Mp4},          {"meta_udta.mov", Family::Mp4},
    {"nmea.mov", Family::Mp4},
};

// Rows that may hold a value on a file the page cannot read: the DV page names the type, size, frame
// count and system of any file the model opens (an AVI header cut from its frames keeps them); what
// only the frames' packs give stays empty.
bool MayHoldValue(Family family, const QString& label)
{
    if (family != Family::Dv) return false;
    for (const char* packRow : {"Display aspect ratio:", "Audio sampling:", "Time zone:", "Prem Start timecode:", "Prem Reel:"})
        if (label == packRow) return false;
    return true;
}

void ExpectNoValues(Family family, const Pages& p, const std::string& what)
{
    ASSERT_FALSE(p.general.empty()) << what;
    for (const auto& r : p.general)
        if (!MayHoldValue(family, r.label)) { EXPECT_EQ(r.value, "") << what << " " << r.label.toStdString(); }
    EXPECT_FALSE(p.geoPage) << what;
    for (const auto& r : p.geo) EXPECT_EQ(r.value, "") << what << " " << r.label.toStdString();
}

TEST(DamagedInput, CutZeroAndTextFilesShowLabelsOnly)
{
    ASSERT_TRUE(kLocalePinned);
    const std::string dir = ScratchDir("propdamaged");
    WriteBytes(dir + "/zeros.bin", Bytes(4 * 1024 * 1024, 0));
    Bytes text;
    for (int i = 0; text.size() < 600000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of a text file that is not media\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    WriteBytes(dir + "/text.txt", text);

    const auto check = [&](Family family, const std::string& path, const std::string& what) {
        OpenFile f(path);
        ASSERT_NE(f.get(), nullptr) << what;
        QElapsedTimer t;
        t.start();
        ExpectNoValues(family, ReadPages(family, path, f.get()), what);
        EXPECT_LT(t.elapsed(), 20000) << what;
    };
    std::vector<Family> families;
    for (const Medium& m : kMedia) {
        const std::string source = Media(m.name);
        for (const std::string& path : {CutCopy(source, dir + "/cut0", 0), CutCopy(source, dir + "/cut1000", 1000)})
            check(m.family, path, std::string(m.name) + " as " + path.substr(dir.size() + 1));
        if (std::find(families.begin(), families.end(), m.family) == families.end()) families.push_back(m.family);
    }
    // The zeros and the text are the same file for every medium: once per family's pages is the whole check.
    for (Family family : families)
        for (const char* name : {"zeros.bin", "text.txt"})
            check(family, dir + "/" + name, "family " + std::to_string(int(family)) + " on " + name);
}

TEST(DamagedInput, CutPastTheHeadersNeitherCrashesNorMovesTheFile)
{
    const std::string dir = ScratchDir("propcut");
    for (const Medium& m : kMedia) {
        // Cut past the headers, cut inside a packet, and whole.
        for (size_t size : {size_t(100000), size_t(100000 + 97), SIZE_MAX}) {
            const std::string path = CutCopy(Media(m.name), dir + "/cut", size);
            const std::string what = std::string(m.name) + " cut to " + std::to_string(size);
            OpenFile f(path);
            const int64_t before = SeekFile(FILE_BEGIN, f.get(), 4321);
            ASSERT_EQ(before, 4321);
            const Pages p = ReadPages(m.family, path, f.get());
            // The pages read at positions of their own: the handle's position stays.
            EXPECT_EQ(SeekFile(FILE_CURRENT, f.get(), 0), 4321) << what;
            ASSERT_FALSE(p.general.empty()) << what;
            // The transport and program-stream test media carry no fix.
            if (m.family != Family::Mp4) { EXPECT_FALSE(p.geoPage) << what; }
            // A value, where there is one, is the row of a cut file: its size is the cut's.
            const QString size_ = Value(p.general, "Size:");
            if (!size_.isEmpty()) { EXPECT_EQ(size_, SizeOf(path)) << what; }
        }
    }
}

} // namespace
