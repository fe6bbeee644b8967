#pragma once
// Where the AVCHD jobs take a clip's recording date from: the camera's entries in the video (kind 2),
// the playlist that lists the clip (5), the file's creation (7) or last-write time (8), or the first that
// works (9). Both the burn-in and the transparent-overlay job keep these fields and resolve the kind
// once, right after their source has opened the clip.
#include <QString>
#include <array>
#include <cstdint>

struct AVCDateSource {
    int32_t kind = 2;       // the user's choice; after Resolve the kind used
    QString mplPath;        // the playlist whose date was used (kind 5)
    uint64_t recordingDate = 0; // FILETIME of kinds 5, 7 and 8
    bool timeShiftOn = false;
    std::array<int32_t, 6> shift{}; // years, months, days, hours, minutes, seconds

    // The kind actually used: 2 needs the camera's entries in the first access unit; 5, 7 and 8 need
    // their date; 9 is 2, else 5; anything that cannot be had is 1 (no date).
    int32_t Resolve(const QString& input, bool mdpmPresent);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    // The kind, and for kind 5 the playlist's path (else empty), as the batch log writes them.
    void GetMetaSource(QString* path, int32_t* kind) const;
};

// The date of the first playlist (in directory order) in the clip's folder, else in the PLAYLIST folder
// beside it, that lists the clip; its canonical path goes to mplPath.
bool ReadMplDate(const QString& input, AVCDateSource& source);
bool ReadFileCreatedDate(const QString& input, AVCDateSource& source);
bool ReadFileModifiedDate(const QString& input, AVCDateSource& source);
