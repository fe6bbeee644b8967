/*
 * Runs exiftool once on a clip and turns its single flat JSON object into one ExifFrame per
 * record, for tests to compare with what the player shows. Each key carries its record as a
 * prefix, so ExifFrames splits the key, picks the frame by record number and fills one field from
 * the value. Frames are gathered in a map and copied out in record order.
 */
#pragma once
// What `exiftool -ee` reads from each camera record of a clip, in file order (the first record, then
// the embedded documents).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace avchdtest {

// A tag that exiftool does not report leaves its field at the default, so an empty string means
// absent, while a zero may be either.
struct ExifFrame {
    QString timecode, dateTime, aperture, gain, exposureProgram, whiteBalance, focus;
    double exposureTime = 0;
    // Set by the latitude tag alone; the other position fields count only when this is true.
    bool gps = false;
    double latitude = 0, longitude = 0, altitude = 0, speed = 0, track = 0;
    QString latitudeRef, longitudeRef, speedRef, trackRef;
    int altitudeRef = 0;
};

inline std::vector<ExifFrame> ExifFrames(const std::string& path)
{
    // The -G3 option puts the record's group before each tag name, and a trailing # asks for the
    // unformatted value.
    const std::string json = vokt::test::RunCommand(
        "exiftool -ee -j -G3 -TimeCode -DateTimeOriginal -ApertureSetting -Gain -ExposureProgram -WhiteBalance "
        "-Focus -ExposureTime# -H264:GPSLatitude# -GPSLatitudeRef# -H264:GPSLongitude# -GPSLongitudeRef# -H264:GPSAltitude# "
        "-GPSAltitudeRef# -GPSSpeed# -GPSSpeedRef# -GPSTrack# -GPSTrackRef# '" + path + "'");
    // Output that does not parse gives an empty object, and so an empty result.
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array().at(0).toObject();
    // Keyed by number because the JSON keys sort as text, which would put Doc10 before Doc2.
    std::map<int, ExifFrame> docs;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key();
        const int colon = key.indexOf(':');
        // Keys without a group, such as SourceFile, belong to no record.
        if (colon < 0) continue;
        const QString group = key.left(colon), tag = key.mid(colon + 1);
        // "Main" gives 0, "Doc12" gives 12, and other groups are skipped.
        const int doc = group == "Main" ? 0 : group.startsWith("Doc") ? group.mid(3).toInt() : -1;
        if (doc < 0) continue;
        ExifFrame& f = docs[doc];
        const QJsonValue v = it.value();
        // exiftool writes a value that looks like a number as a JSON number.
        const QString text = v.isString() ? v.toString() : QString::number(v.toDouble(), 'g', 12);
        const double number = v.isString() ? v.toString().toDouble() : v.toDouble();
        // A numeric aperture gets one decimal, so 4 becomes "4.0".
        if (tag == "TimeCode") f.timecode = text;
        else if (tag == "DateTimeOriginal") f.dateTime = text;
        else if (tag == "ApertureSetting") f.aperture = v.isString() ? text : QString::number(number, 'f', 1);
        else if (tag == "Gain") f.gain = text;
        else if (tag == "ExposureProgram") f.exposureProgram = text;
        else if (tag == "WhiteBalance") f.whiteBalance = text;
        else if (tag == "Focus") f.focus = text;
        else if (tag == "ExposureTime") f.exposureTime = number;
        else if (tag == "GPSLatitude") f.latitude = number, f.gps = true;
        else if (tag == "GPSLatitudeRef") f.latitudeRef = text;
        else if (tag == "GPSLongitude") f.longitude = number;
        else if (tag == "GPSLongitudeRef") f.longitudeRef = text;
        else if (tag == "GPSAltitude") f.altitude = number;
        else if (tag == "GPSAltitudeRef") f.altitudeRef = int(number);
        else if (tag == "GPSSpeed") f.speed = number;
        else if (tag == "GPSSpeedRef") f.speedRef = text;
        else if (tag == "GPSTrack") f.track = number;
        else if (tag == "GPSTrackRef") f.trackRef = text;
    }
    std::vector<ExifFrame> out;
    // Records without a requested tag have no entry, so an index here can differ from the record
    // number.
    for (auto& [doc, f] : docs) out.push_back(f);
    return out;
}

} // namespace avchdtest
