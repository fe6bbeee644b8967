#pragma once
// The recording date of the MP4 jobs that draw it (burn-in and overlay): the source the settings ask for,
// resolved against what the file and its side files hold.
#include <QString>
#include <cstdint>

#include "mp4/MP4PanelItems.h"

struct MP4DateSourceResult {
    int32_t kind = 1;       // the source used; 1 when none could be read
    uint64_t baseTime = 0;  // FILETIME of the first frame (sources 3, 6, 7 and 8)
    MP4ExifValues exif;     // the .THM file's camera values (read with its date, kept even when the date fails)
    QString thmPath;        // the .THM file that was tried
};

// kind: 3 movie header, 6 .THM, 7 file created, 8 file modified, 9 automatic (.THM, then the movie
// header); every other kind (2 embedded among them) is kept as it is and reads nothing. creationTime is
// the movie's creation FILETIME (0 when it has none).
MP4DateSourceResult ResolveMP4DateSource(int32_t kind, const QString& input, uint64_t creationTime);
