#pragma once
// Program-stream test media: the variants the tests play, made with the camera-pack injector once per
// build in the media folder (written beside their final name and renamed, so parallel test programs agree).
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/common/TestSupport.h"
#include "tests/ps/PsInjector.h"

namespace pstest {

// The media folder's variant, made on first use. Known names:
//   pal_ari.MOD, ntsc_ari.MOD   camera packs at every GOP
//   ntsc_ari_gop3.MOD           camera packs from GOP 3 on
//   pal_ari_pts.MOD             camera packets with a PTS
//   pal_garbage.MOD             noise records
//   ntsc_cat.MOD                ntsc_ari.MOD twice, the second with dates one minute later
//   pal_98303.MOD               the first 98,303 bytes
//   pal_cutpack.MOD             ends 1000 bytes into a pack
inline std::string Variant(const std::string& name)
{
    const std::string dir = vokt::test::MediaDir() + "/ps-variants";
    const std::string path = dir + "/" + name;
    if (QFileInfo::exists(QString::fromStdString(path))) return path;
    QDir().mkpath(QString::fromStdString(dir));
    std::vector<uint8_t> b;
    auto base = [&](const char* file) { return ReadAll(vokt::test::Media(file)); };
    if (name == "pal_ari.MOD") {
        b = base("ps_pal.MOD");
        InjectCameraPacks(b);
    } else if (name == "ntsc_ari.MOD") {
        b = base("ps_ntsc.MOD");
        InjectCameraPacks(b);
    } else if (name == "ntsc_ari_gop3.MOD") {
        b = base("ps_ntsc.MOD");
        InjectCameraPacks(b, {.firstGop = 3});
    } else if (name == "pal_ari_pts.MOD") {
        b = base("ps_pal.MOD");
        InjectCameraPacks(b, {.withPts = true});
    } else if (name == "pal_garbage.MOD") {
        b = base("ps_pal.MOD");
        InjectCameraPacks(b, {.garbage = true});
    } else if (name == "ntsc_cat.MOD") {
        b = base("ps_ntsc.MOD");
        std::vector<uint8_t> second = b;
        InjectCameraPacks(b);
        InjectCameraPacks(second, {.seconds0 = 60});
        b.insert(b.end(), second.begin(), second.end());
    } else if (name == "pal_98303.MOD") {
        b = base("ps_pal.MOD");
        b.resize(98303);
    } else if (name == "pal_cutpack.MOD") {
        b = base("ps_pal.MOD");
        InjectCameraPacks(b);
        b.resize((b.size() / kPack - 5) * kPack + 1000);
    } else {
        ADD_FAILURE() << "unknown program-stream variant " << name;
        return path;
    }
    const std::string temp = path + ".part" + std::to_string(getpid());
    if (!WriteAll(temp, b)) ADD_FAILURE() << "cannot write " << temp;
    // rename(2) replaces atomically: a reader never sees half a file.
    std::rename(temp.c_str(), path.c_str());
    if (!QFileInfo::exists(QString::fromStdString(path))) ADD_FAILURE() << "cannot make " << path;
    return path;
}

} // namespace pstest
