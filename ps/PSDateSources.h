#pragma once
// Where a program stream's recording date comes from besides the camera record: the .MOI side file
// that cameras write beside each .MOD file, the EXIF block of the .THM thumbnail, and the file system's
// creation and modification times; and the rule that picks one of them for a file.
#include <QString>

#include <cstdint>
#include <span>

#include "ps/PSAriTexts.h"

namespace ps {

inline constexpr size_t kMoiBytes = 243;

// The .MOI recording start: "V6", then year, month, day, hour, minute and milliseconds; false for a file
// shorter than 243 bytes, another marker, a field out of range or a date the calendar refuses.
bool ParseMoi(std::span<const uint8_t> bytes, RecordDate& date);

// The thumbnail's name: the path cut at the last dot of its file name, plus ".THM".
QString ThmPathFor(const QString& path);
// The .MOI name: the path with its extension replaced by ".MOI"; empty unless the extension is "mod"
// in any case.
QString MoiPathFor(const QString& path);
// The side file as it lies on disk: the name itself, else the one entry of its folder that differs
// from it in letter case only; empty when there is none.
QString FindSideFile(const QString& wanted);

// The result of the date readers, kept by their owner. A reader that fails leaves it as it was.
struct PSDateSource {
    int64_t fileTime = 0; // 100 ns since 1601: local time for .MOI and .THM, UTC for the file times
    ThmValues thm;        // the thumbnail's camera values (kind 6)
    QString thmPath;      // the .THM name built last

    bool ReadThmDate(const QString& path);
    bool ReadMoiDate(const QString& path);
    // The file system's birth time; false where the file system keeps none.
    bool ReadFileCreatedDate(const QString& path);
    bool ReadFileModifiedDate(const QString& path);
};

// Resolves the source asked for (MetaSourceKind): 2 needs camera records in the stream; 4, 6, 7 and 8
// need their reader; 9 tries the records, the thumbnail and the .MOI in this order. `kind` becomes the
// chosen kind (2 when the automatic choice finds nothing); the result is the found flag.
bool ResolveDateSource(int& kind, bool streamHasRecords, const QString& path, PSDateSource& source);

} // namespace ps
