/*
 * Builds the label and value rows of the general and geotagging pages for an AVCHD stream. The
 * general page works in stages: it finds the packet layout, reads the stream summary, then probes
 * the audio with that same layout. A failure before the audio stage returns the first twelve
 * labels with empty values. The geotagging page splits the work: Scan reads the file and stores
 * texts, and ReadRows only shows them, so Scan has to run first.
 */
#include "app/properties/FilePropAVC.h"

#include "foundation/AvchdStreamInfo.h"

using namespace props;

PropRows CFilePropAVC::ReadRows()
{
    PropRows rows = LabelRows({"Type:", "Subtype:", "Profile/Level:", "Size:", "Bitrate:", "Duration:", "",
                               "Frame rate:", "Frame type:", "Video size:", "Display aspect ratio:", ""});
    const CPropFile file(m_hFile);
    if (!file.IsOpen()) return rows;
    std::vector<uint8_t> bytes;
    AvcLayout layout;
    // The size is checked as well as the result, so a file shorter than the probe length ends here
    // even if the read itself reports success.
    if (!file.ReadAt(0, kAvcLayoutBytes, bytes) || bytes.size() < kAvcLayoutBytes ||
        !FindAvcLayout(bytes, 375, layout))
        return rows;
    TsAvcStreamInfo info;
    bool ok;
    {
        // The summary reads through the file position; the file model's stays where it was.
        CKeepFilePosition keep(m_hFile);
        ok = ReadTsAvcStreamInfo(m_hFile, info);
    }
    if (!ok) return rows;

    PropAudio audio;
    // Audio is optional: a failed read or probe resets the struct, which drops half-filled values,
    // and the video rows are still shown.
    if (!file.ReadAt(layout.firstPacket, layout.packetSize * kAvcAudioPackets, bytes) ||
        !ProbeAvcAudioPackets(bytes, layout, audio))
        audio = PropAudio();
    const bool lpcm = audio.kind == 5;
    // These seven labels take indexes 12 to 18, which the assignments below rely on. They are
    // added this late because the third one depends on the audio kind.
    for (const char* label : {"Audio format:", "Audio sampling:", lpcm ? "Bits per sample:" : "Audio bit rate:",
                              "Channels:", "", "Time zone:", "Camera:"})
        rows.push_back({QString::fromLatin1(label), {}});

    rows[0].value = QStringLiteral("BDAV MPEG-2 transport stream");
    rows[1].value = QStringLiteral("AVCHD");
    rows[2].value = QString::fromStdString(info.profileLevel);
    const int64_t size = file.Size();
    if (size >= 0) rows[3].value = SizeText(uint64_t(size));
    DurationAndBitrate(info.duration, uint64_t(std::max<int64_t>(size, 0)), rows[5].value, rows[4].value);
    // The repeat count lengthens the frame: 60000 over 1001 with a repeat of 2 becomes 60000 over
    // 2002, or 29.97. Raising the repeat to at least 1 keeps a 0 from zeroing the divisor.
    if (info.timeScale > 0 && info.twoTicks > 0)
        rows[7].value = FrameRateText(uint64_t(info.timeScale), uint64_t(info.twoTicks) * uint64_t(std::max(info.repeat, 1))) +
                        RepeatSuffix(info.repeat);
    rows[8].value = info.scan == 0 ? QStringLiteral("Progressive") : info.scan == 1 ? QStringLiteral("Interlaced")
                                                                                   : QString();
    const int height = AvcShownHeight(info.height);
    if (info.width > 0) rows[9].value = QString::asprintf("%u x %u", unsigned(info.width), unsigned(height));
    rows[10].value = AvcAspectText(info.width, info.height, info.sarNum, info.sarDen);

    rows[12].value = audio.kind == 5 ? QStringLiteral("LPCM") : audio.kind == 3 ? QStringLiteral("AC-3") : QString();
    rows[13].value = AudioSamplingText(audio.rate);
    rows[14].value = lpcm ? CountText(audio.bits) : AudioBitRateText(audio.bitRate);
    rows[15].value = ChannelsText(audio.channels, audio.layout);
    rows[17].value = AvcZoneText(m_zone);
    rows[18].value = AvcCameraText(m_maker, m_model);
    return rows;
}

PropRows CFilePropGeoTexts::ReadRows()
{
    PropRows rows = LabelRows({"Latitude:", "Longitude:", "Altitude:", "", "Speed:", "Track:", "Image Direction:",
                               "", "GPS Time:"});
    rows[0].value = m_latitude;
    rows[1].value = m_longitude;
    rows[2].value = m_altitude;
    rows[4].value = m_speed;
    rows[5].value = m_track;
    rows[6].value = m_imageDirection;
    rows[8].value = m_gpsTime;
    // The date is the last row and exists only when the scan found one, so the fixed indexes above
    // hold either way.
    if (!m_rawDate.isEmpty()) rows.push_back({QStringLiteral("GPS Date:"), RawGpsDateText(m_rawDate, m_dateFormat)});
    return rows;
}

bool CFilePropAVCGPS::Scan()
{
    CAvcGpsScanner scanner;
    const bool page = ScanAvcGps(CPropFile(m_hFile), scanner);
    m_latitude = scanner.latitude;
    m_longitude = scanner.longitude;
    m_altitude = scanner.altitude;
    m_speed = scanner.speed;
    m_track = scanner.track;
    m_imageDirection = scanner.imageDirection;
    m_gpsTime = scanner.gpsTime;
    m_rawDate = scanner.rawDate;
    m_maker = scanner.maker;
    m_zone = scanner.zone;
    m_model = scanner.model;
    return page;
}
