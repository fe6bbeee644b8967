/*
 * Fills the general page of an MPEG-2 program stream and runs the scan behind its geotagging page.
 * The general page needs the stream properties to succeed, while the audio probe is optional and
 * only affects its own rows. Scan stores the scanner's texts in the page's fields and returns
 * whether the page should be shown.
 */
#include "app/properties/FilePropPS.h"

#include "app/properties/PSPropScan.h"
#include "foundation/StreamProbes.h"

using namespace props;

PropRows CFilePropPS::ReadRows()
{
    PropRows rows = LabelRows({"Type:", "Subtype:", "Profile/Level:", "Size:", "Duration:", "", "Frame rate:",
                               "Frame type:", "Video size:", "Display aspect ratio:", ""});
    const CPropFile file(m_hFile);
    if (!file.IsOpen()) return rows;
    PSProperties r;
    if (!ReadPsProperties(file, r)) return rows;
    PropAudio audio;
    // A failed probe may leave partial values, so the struct is reset and the page goes on with
    // the video rows.
    if (!ProbePsAudio(file, audio)) audio = PropAudio();
    const bool lpcm = audio.kind == kAudioKindLpcm;
    // These become rows 11 to 17, after the eleven above. A file that fails earlier returns
    // without them.
    for (const char* label : {"Audio format:", "Audio sampling:", lpcm ? "Bits per sample:" : "Audio bit rate:",
                              "Channels:", "", "Time zone:", "Camera:"})
        rows.push_back({QString::fromLatin1(label), {}});

    rows[0].value = QStringLiteral("MPEG-2 program stream");
    rows[1].value = QStringLiteral("2048 byte packets");
    rows[2].value = Mpeg2ProfileName(int(r.profile)) + '@' + Mpeg2LevelName(int(r.level));
    const int64_t size = file.Size();
    if (size >= 0) rows[3].value = SizeText(uint64_t(size));
    QString bitrate; // this page shows no overall bit rate
    // The clamp keeps a failed, negative size from turning into a huge unsigned one.
    DurationAndBitrate(r.durationMs, uint64_t(std::max<int64_t>(size, 0)), rows[4].value, bitrate);
    rows[6].value = FrameRateText(r.rateNum, r.rateDen);
    rows[7].value = r.frameType == 1 ? QStringLiteral("Interlaced") : r.frameType == 2 ? QStringLiteral("Progressive")
                                                                                     : QString();
    if (r.width != 0) rows[8].value = QString::asprintf("%u x %u", r.width, r.height);
    rows[9].value = PsAspectText(r);

    rows[11].value = audio.kind == kAudioKindMpeg  ? MpegAudioFormatText(audio.version, audio.layer)
                     : audio.kind == kAudioKindAc3 ? QStringLiteral("AC-3")
                     : lpcm                        ? QStringLiteral("LPCM")
                                                   : QString();
    rows[12].value = AudioSamplingText(audio.rate);
    // This must use the same flag as the label above, or a bit depth would appear under a bit rate
    // heading.
    rows[13].value = lpcm ? CountText(audio.bits) : AudioBitRateText(audio.bitRate);
    rows[14].value = ChannelsText(audio.channels, audio.layout);
    rows[16].value = PsZoneText(r.zone);
    rows[17].value = r.camera;
    return rows;
}

bool CFilePropPSGPS::Scan()
{
    // A new scanner for each call means the texts of an earlier scan are overwritten, even when
    // the result is false.
    CPsGpsScanner scanner;
    const bool page = ScanPsGps(CPropFile(m_hFile), scanner);
    m_latitude = scanner.latitude;
    m_longitude = scanner.longitude;
    m_altitude = scanner.altitude;
    m_speed = scanner.speed;
    m_track = scanner.track;
    m_imageDirection = scanner.imageDirection;
    m_gpsTime = scanner.gpsTime;
    m_rawDate = scanner.rawDate;
    return page;
}
