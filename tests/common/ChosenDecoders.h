#pragma once
// A settings file whose decoders are already chosen, so a program started on it shows no first-start notes
// before its first picture (the program-run test and the start-up bench).
#include <QString>

#include "options/AppSettings.h"
#include "platform/Guid.h"
#include "platform/ProfileStore.h"

namespace vokt::test {

inline void SeedChosenDecoders(const QString& profilePath)
{
    CProfileStore seed(profilePath);
    AppSettings s;
    s.Mpeg2.clsid = *GUID::Parse("{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
    s.Mpeg2.name = "Intel QuickSync MPEG-2 Video Decoder";
    s.AvcV.clsid = *GUID::Parse("{C1659742-BE12-11E1-9B94-1DDE6188709B}");
    s.AvcV.name = "Intel QuickSync AVC/H.264 Video Decoder";
    SaveAppSettings(s, seed, 4);
}

} // namespace vokt::test
