#pragma once
// Recording date and exposure values from the EXIF block of a camcorder's .THM thumbnail (a JPEG
// beside the clip).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <QString>

struct JpegSegment {
    uint8_t marker = 0;
    std::vector<uint8_t> bytes; // from the first length byte on
};

// The camera's exposure values a thumbnail carries, with "not present" defaults; the families that
// read thumbnails keep them as they are.
struct ThmCameraValues {
    float exposureTime = 0; // seconds
    float fNumber = 0;
    int32_t exposureMode = -1;
    int32_t exposureProgram = 0;
    int32_t gainControl = 0;
    float subjectDistance = 0; // metres
    int32_t whiteBalance = -1;
    int32_t lightSource = 0;
};

// The work record of one read; ClearExifInfo resets it to what a new read starts with.
struct ExifInfo : ThmCameraValues {
    std::vector<JpegSegment> segments;
    char dateTime[20] = {};
    bool motorola = false; // big-endian EXIF block
};

struct ThmExifValues : ThmCameraValues {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// 1 with every value set; 0 on failure: a file that cannot be read or is no JPEG leaves the
// values untouched, a date text with fewer than five numbers sets year and hour to -1.
int ReadThmExif(ExifInfo& info, const QString& path, ThmExifValues& values);
// The same on the bytes of a file already read.
int ParseThmExif(ExifInfo& info, std::span<const uint8_t> file, ThmExifValues& values);
void ClearExifInfo(ExifInfo& info);

// Decodes one APP1 segment (offsets from its first length byte) into the record; malformed data
// is ignored. Exposed for tests.
void DecodeExifSegment(ExifInfo& info, std::span<const uint8_t> segment);
