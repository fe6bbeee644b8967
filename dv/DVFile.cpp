// Opening, type detection, pack decoding and the single-frame readers of the file model.
#include "dv/DVFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "dv/Bytes.h"
#include "dv/DVFileMp4Probe.h"

using namespace dv;

namespace {

struct TypeNames {
    const char* longName;
    const char* shortName;
};
// Indexed by the numeric value of DVFileType, so the order must follow that type. Entry 0 serves
// unknown values; adding a type also means raising the limit of 9 in both name functions.
constexpr std::array<TypeNames, 10> kTypeNames{{
    {"?", "?"},
    {"DV AVI Type 1", "DV AVI 1"},
    {"DV AVI Type 2", "DV AVI 2"},
    {"Raw DV", "Raw DV"},
    {"HDV2 (1080)", "HDV2"},
    {"HDV1 (720)", "HDV1"},
    {"AVCHD M2TS", "AVCHD"},
    {"MPEG-2 Program Stream", "MPEG-2 PS"},
    {"MP4 / MOV", "MP4 / MOV"},
    {"DV MOV", "DV MOV"},
}};

// 16732 whole packets of 188 bytes.
constexpr uint32_t kTsProbeBytes = 3145616;
// Seven DIF sequences of 12000 bytes, enough to reach the seventh, whose first blocks ProbeRawDv
// checks at offset 72000.
constexpr uint32_t kRawProbeBytes = 84000;

// The first bytes of a file seen through a small buffer that moves forward with the reader. A probe that
// walks megabytes of packets reuses the same few pages instead of filling a fresh buffer the size of what
// it walks: every new page costs a fault, which made the probes a large part of opening a file.
class CForwardWindow
{
public:
    // The buffer is not cleared; At hands out only bytes that m_filled says were read. The file
    // handle is borrowed and is not closed here.
    CForwardWindow(DVFileHandle file, int64_t limit) : m_file(file), m_limit(limit), m_buf(new uint8_t[kBytes]) {}

    // Bytes [pos, pos + count) of the file; nullptr when they reach past the limit or cannot be read.
    const uint8_t* At(int64_t pos, size_t count)
    {
        // A returned pointer holds only until the next call, which may move or refill the buffer.
        // One request cannot exceed the buffer's 64 KB.
        if (pos < 0 || count > kBytes || pos + int64_t(count) > m_limit) return nullptr;
        if (pos >= m_base && pos + int64_t(count) <= m_base + m_filled) return m_buf.get() + (pos - m_base);
        // Keep what is already here from pos on, then fill the rest of the buffer after it.
        size_t keep = 0;
        // With bytes 0 to 65535 held and 188 bytes wanted at 65500, the last 36 bytes move to the
        // front and up to 65500 more are read from offset 65536. If pos lies outside the held
        // range, keep stays 0 and the buffer is refilled from pos.
        if (pos >= m_base && pos < m_base + m_filled) {
            keep = size_t(m_base + m_filled - pos);
            // Source and destination can overlap, which memmove allows and memcpy does not.
            std::memmove(m_buf.get(), m_buf.get() + (pos - m_base), keep);
        }
        m_base = pos;
        m_filled = int64_t(keep);
        const int64_t want = std::min<int64_t>(int64_t(kBytes - keep), m_limit - (pos + int64_t(keep)));
        const int64_t from = pos + int64_t(keep);
        const int64_t got = want > 0 ? dvio::ReadAt(m_file, m_buf.get() + keep, uint64_t(want), from) : 0;
        if (got > 0) m_filled += got;
        // A read may bring fewer bytes than wanted, so the request is checked again. After a short
        // read the window still describes exactly what it holds.
        return pos + int64_t(count) <= m_base + m_filled ? m_buf.get() : nullptr;
    }

private:
    static constexpr size_t kBytes = 64 * 1024;
    DVFileHandle m_file;
    int64_t m_limit;
    std::unique_ptr<uint8_t[]> m_buf;
    int64_t m_base = 0, m_filled = 0;
};

// DIF block identifier checks of the raw-DV probe.
bool IsDifBlock(const uint8_t* b, uint8_t section, int seqByte, int blockNo)
{
    // The section is compared with the upper four bits of the first byte. A negative seqByte or
    // blockNo skips that comparison, which the VAUX checks use.
    if ((b[0] >> 4) != section) return false;
    if (seqByte >= 0 && b[1] != seqByte) return false;
    if (blockNo >= 0 && b[2] != blockNo) return false;
    return true;
}

} // namespace

CDVFile::CDVFile() = default;

CDVFile::~CDVFile()
{
    // The worker is asked to stop and joined before anything is released, since it may still use
    // the file and the CSV output. The remaining CSV text is flushed after the join, when no other
    // thread can add to it.
    if (m_exportWorker.joinable()) {
        m_stopRequest = true;
        m_exportWorker.join();
        if (m_csvOut != kNoFile) {
            FlushCsv();
            dvio::Close(m_csvOut);
            m_csvOut = kNoFile;
        }
    }
    if (m_file != kNoFile) Close();
}

QString CDVFile::GetFileTypeName(DVFileType type)
{
    return QString::fromLatin1(kTypeNames[(type >= 1 && type <= 9) ? type : 0].longName);
}

QString CDVFile::GetFileTypeShortName(DVFileType type)
{
    return QString::fromLatin1(kTypeNames[(type >= 1 && type <= 9) ? type : 0].shortName);
}

// Resets the values that detection and indexing fill in. The index, break maps and chunk set are
// not touched here; Close empties those, so Open calls it first when a file is still open.
void CDVFile::ResetForOpen()
{
    m_videoChunkId = 0;
    m_movieListOffset = 0;
    m_frameSize = 0;
    m_frameCount = 0;
    m_presentFrames = 0;
    m_largestSegment = 0;
    m_csvOut = kNoFile;
    m_scanned = false;
    m_fileType = DVFT_NONE;
    m_system = 0;
    m_nominalRate = 0;
    m_frameRateCode = 0;
    m_streamCode = 0;
    m_tsBlockSize = 0;
    m_meta = {};
}

DVFileHandle CDVFile::Open(const QString& path, bool writeAccess, int32_t* reason, DVFileType* type,
                           uint32_t* streamCode)
{
    // Gives the reason to the caller if one was asked for and returns kNoFile, so that each
    // failing path can end in a single return.
    auto fail = [&](int32_t r) {
        if (reason) *reason = r;
        return kNoFile;
    };
    m_lastError = DVERR_NONE;
    if (m_file != kNoFile) Close();
    ResetForOpen();
    if (reason) *reason = 0;

    m_file = writeAccess ? dvio::OpenReadWrite(path) : dvio::OpenRead(path);
    if (m_file == kNoFile) {
        m_lastError = DVERR_OPEN;
        return fail(DVOPEN_CANNOT_OPEN);
    }
    m_writeAccess = writeAccess;
    m_path = path;

    bool err = false, shortRead = false;
    // Detection needs these 164 bytes in any case, so a shorter file is refused here with its own
    // reason before a probe runs.
    dvio::Read(m_file, m_header.data(), 164, &err, &shortRead);
    if (err || shortRead) {
        // Closing the file can change the last error, so the code of the failed read is kept and
        // put back.
        const DWORD e = GetLastError();
        dvio::Close(m_file);
        m_file = kNoFile;
        SetLastError(e);
        m_lastError = DVERR_READ;
        return fail(err ? DVOPEN_CANNOT_OPEN : DVOPEN_TOO_SHORT);
    }
    // Must be set before DetectType, whose probes compare against m_fileSize.
    m_fileSize = dvio::Size(m_file);

    uint32_t code = 0;
    DVFileType t = DVFT_NONE;
    const int32_t r = DetectType(code, t);
    if (r != 0) {
        dvio::Close(m_file);
        m_file = kNoFile;
        m_writeAccess = false;
        return fail(r);
    }
    m_fileType = t;
    m_streamCode = code;
    if (type) *type = t;
    if (streamCode) *streamCode = code;
    return m_file;
}

// Checks only the RIFF and AVI marks and runs no type detection, so m_fileType stays DVFT_NONE.
// This also opens AVI files whose codec Open would refuse.
DVFileHandle CDVFile::OpenAviForWrite(const QString& path)
{
    m_lastError = DVERR_NONE;
    if (m_file != kNoFile) Close();
    ResetForOpen();
    m_file = dvio::OpenReadWrite(path);
    if (m_file == kNoFile) {
        m_lastError = DVERR_OPEN;
        return kNoFile;
    }
    m_writeAccess = true;
    m_path = path;
    m_fileSize = dvio::Size(m_file);
    bool err = false, shortRead = false;
    dvio::Read(m_file, m_header.data(), 164, &err, &shortRead);
    if (err || shortRead || !IsFourCC(m_header.data(), "RIFF") || !IsFourCC(m_header.data() + 8, "AVI ")) {
        // The handle stays with the model until Close.
        m_lastError = err || shortRead ? DVERR_READ : DVERR_FORMAT;
        return kNoFile;
    }
    return m_file;
}

// Exchanges the handle for one with another path or access while keeping the index and metadata,
// so the new path must hold the same content. On failure the former path is opened again with its
// former access, and false means the switch did not happen.
bool CDVFile::Reopen(const QString& path, bool writeAccess)
{
    if (m_file == kNoFile) return false;
    const bool previous = m_writeAccess;
    dvio::Close(m_file);
    m_file = writeAccess ? dvio::OpenReadWrite(path) : dvio::OpenRead(path);
    if (m_file != kNoFile) {
        m_writeAccess = writeAccess;
        m_path = path;
        return true;
    }
    // The reopening below can overwrite the last error, so the code of the first failure is saved
    // and restored, once more after Close.
    const DWORD e = GetLastError();
    m_file = previous ? dvio::OpenReadWrite(m_path) : dvio::OpenRead(m_path);
    SetLastError(e);
    if (m_file == kNoFile) {
        // Neither path could be opened. The handle is already gone, and Close clears the state
        // that belonged to it.
        Close();
        SetLastError(e);
    }
    return false;
}

void CDVFile::Close()
{
    if (m_file != kNoFile) dvio::Close(m_file);
    m_file = kNoFile;
    m_writeAccess = false;
    m_reelName = QString();
    m_startTimecode = QString();
    m_index.clear();
    // clear alone keeps the allocated memory; the index holds one entry per frame, so a long
    // recording would go on occupying it.
    m_index.shrink_to_fit();
    ClearBreakMaps();
    m_chunkSet.clear();
    m_collectedBytes = 0;
    m_fileType = DVFT_NONE;
    m_streamCode = 0;
}

int32_t CDVFile::GetTSBlockSize() const { return m_file != kNoFile ? m_tsBlockSize : 0; }

// ---- detection

int32_t CDVFile::DetectType(uint32_t& streamCode, DVFileType& type)
{
    // Open has already read the header, so the position is moved back and the bytes are read
    // again. Afterwards the position is 164, and the type 2 branch relies on that for its next
    // read.
    if (dvio::Seek(m_file, 0, dvio::Origin::Begin) < 0) return 1;
    bool err = false, shortRead = false;
    dvio::Read(m_file, m_header.data(), 164, &err, &shortRead);
    if (err) return 2;
    if (shortRead) return 3;
    const uint8_t* h = m_header.data();

    if (IsFourCC(h, "RIFF") && IsFourCC(h + 8, "AVI ")) {
        // In an AVI that begins with the usual main header, offset 108 holds the type of the first
        // stream and offset 112 its handler.
        if (IsFourCC(h + 108, "iavs")) {
            if (!IsFourCC(h + 112, "dvsd")) return 4;
            type = DVFT_AVI_TYPE1;
            streamCode = FourCC("dvsd");
            return 0;
        }
        if (IsFourCC(h + 108, "vids")) {
            uint8_t fmt[48];
            dvio::Read(m_file, fmt, sizeof fmt, &err, &shortRead);
            if (err) return 2;
            if (shortRead) return 3;
            // The 48 bytes start at file offset 164, so fmt + 24 is file offset 188, the
            // compression code of the video format.
            const uint32_t c = Le32(fmt + 24);
            static constexpr std::array<uint32_t, 7> kDvCodes{FourCC("dvsd"), FourCC("CDVC"), FourCC("DVSD"),
                                                              FourCC("DVCS"), FourCC("DSVD"), FourCC("dv25"),
                                                              FourCC("52vd")};
            if (std::find(kDvCodes.begin(), kDvCodes.end(), c) == kDvCodes.end()) return 4;
            type = DVFT_AVI_TYPE2;
            streamCode = c;
            return 0;
        }
        return 4;
    }
    // The raw probe comes before the transport stream probes, which accept any packet spacing from
    // 188 to 375 bytes. The size limit is one 525/60 frame of 120000 bytes.
    if (m_fileSize >= 120000 && ProbeRawDv()) {
        type = DVFT_RAW_DV;
        streamCode = FourCC("dvsd");
        return 0;
    }
    bool is720 = false;
    // HDV is tried before AVCHD. Both calls find the packets in the same way but look for
    // different stream numbers.
    if (ProbeTransportStream(true, is720)) {
        type = is720 ? DVFT_HDV1_720 : DVFT_HDV2_1080;
        streamCode = FourCC("    ");
        return 0;
    }
    if (ProbeTransportStream(false, is720)) {
        type = DVFT_AVCHD;
        streamCode = FourCC("    ");
        return 0;
    }
    if (m_fileSize >= 65536 && ProbeProgramStream()) {
        type = DVFT_MPEG2_PS;
        streamCode = FourCC("    ");
        return 0;
    }
    uint32_t codec = 0, kind = 0;
    if (ProbeMp4(codec, kind)) {
        const bool isDv = codec == FourCC("dvc ") || codec == FourCC("dvcp") || codec == FourCC("dvpp") ||
                          codec == FourCC("dvsd");
        type = isDv ? DVFT_DV_MOV : DVFT_MP4_MOV;
        // The codec is preferred; when the probe found none, the kind of stream is reported
        // instead.
        streamCode = codec != 0 ? codec : kind;
        return 0;
    }
    return 4;
}

bool CDVFile::ProbeRawDv()
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRawProbeBytes]);
    if (!buf) return false;
    if (dvio::ReadAt(m_file, buf.get(), kRawProbeBytes, 0) != kRawProbeBytes) return false;
    const uint8_t* b = buf.get();
    // Checks the header, two subcode blocks and the first VAUX block of sequence 0, then the same
    // four at 72000, which is sequence 6 (6 * 12000). The second byte carries the sequence number
    // in its upper half, hence 0x07 and 0x67.
    return IsDifBlock(b + 0, 0x1, 0x07, 0) && IsDifBlock(b + 80, 0x3, 0x07, 0) && IsDifBlock(b + 160, 0x3, 0x07, 1) &&
           IsDifBlock(b + 240, 0x5, -1, -1) && IsDifBlock(b + 72000, 0x1, 0x67, 0) &&
           IsDifBlock(b + 72080, 0x3, 0x67, 0) && IsDifBlock(b + 72160, 0x3, 0x67, 1) &&
           IsDifBlock(b + 72240, 0x5, -1, -1);
}

bool CDVFile::ProbeTransportStream(bool hdv, bool& is720)
{
    is720 = false;
    if (m_fileSize < 94000) return false;
    // The probe sees the file's first kTsProbeBytes (HDV needs all of them there).
    const int64_t n = std::min<int64_t>(m_fileSize, kTsProbeBytes);
    if (hdv ? n != kTsProbeBytes : n < 376000) return false;
    CForwardWindow window(m_file, n);
    // A position past the probe limit counts as no sync byte, so the searches below need no bounds
    // checks of their own.
    auto at = [&](int64_t i) {
        const uint8_t* b = window.At(i, 1);
        return b && *b == 0x47;
    };

    int64_t start = -1, size = 0;
    // Four sync bytes at equal distance decide the two common layouts: plain 188-byte packets, or
    // 192-byte packets with four bytes in front of the sync byte.
    if (at(0) && at(188) && at(376) && at(564)) {
        start = 0;
        size = 188;
    } else if (at(4) && at(196) && at(388) && at(580)) {
        start = 4;
        size = 192;
    } else {
        // Tries any other layout: a start below 188 and a spacing from 188 to 375, confirmed by
        // ten further sync bytes. Packets of 204 bytes from offset 10 would match at 214, 418 and
        // so on. One 0x47 inside a payload is therefore not enough.
        for (int64_t s = 0; s < 188 && start < 0; ++s) {
            if (!at(s)) continue;
            for (int64_t p = 188; p <= 375; ++p) {
                bool ok = true;
                for (int k = 1; k <= 10 && ok; ++k) ok = at(s + k * p);
                if (ok) {
                    start = s;
                    size = p;
                    break;
                }
            }
        }
        if (start < 0) return false;
    }
    // A block is 256 packets: 48128 bytes for packets of 188, 49152 for packets of 192.
    m_tsBlockSize = static_cast<int32_t>(256 * size);

    bool video = false, audio = false;
    uint32_t videoPid = 0;
    for (int64_t pos = start;; pos += size) {
        // Walks packet by packet from the first sync byte. The walk ends at the probe limit or at
        // the first packet without a sync byte; there is no attempt to find the sync again.
        const uint8_t* p = window.At(pos, 188);
        if (!p || p[0] != 0x47) break;
        // The stream number has 13 bits: bytes 0x48 0x10 give 0x810, with the 0x40 bit marking the
        // start of a payload unit.
        const uint32_t pid = ((p[1] & 0x1Fu) << 8) | p[2];
        const bool payloadStart = (p[1] & 0x40) != 0;
        auto pesPayload = [&]() -> int {
            int off = 4;
            // An adaptation field pushes the payload back by its length byte plus one: a length of
            // 7 puts the payload at offset 12. The result can exceed the packet, so callers test
            // it before reading.
            if (p[3] & 0x20) off += p[4] + 1;
            return off;
        };
        if (hdv) {
            if ((pid == 0x810 || pid == 0x1000) && payloadStart && !video) {
                const int pes = pesPayload();
                // The header bytes up to pes + 8 must lie inside the packet before they are read.
                // The 0xC0 test accepts only packets that carry both time stamps.
                if (pes + 9 <= 188 && (p[pes + 7] & 0xC0) == 0xC0) {
                    // Skips the 9 fixed header bytes and the optional ones counted in the last of
                    // them: payload at 4 with 10 optional bytes gives 23. The search stays within
                    // the first 48 bytes of the packet, so a start code further back is not found.
                    const int from = pes + 9 + p[pes + 8];
                    for (int i = from; i + 3 <= 47; ++i) {
                        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3) {
                            video = true;
                            videoPid = pid;
                            break;
                        }
                    }
                }
            }
            // A GOP start on a video PID is what the HDV readers need; the sound and the camera's
            // auxiliary packets are optional to all of them.
            if (video) {
                is720 = videoPid == 0x1000;
                return true;
            }
        } else {
            // AVCHD needs two signs, in either order: an access unit delimiter (00 00 00 01 09)
            // near the start of a payload on 0x1011, and at least one packet on 0x1100.
            if (pid == 0x1011 && payloadStart && !video) {
                const int pes = pesPayload();
                if (pes + 9 <= 188) {
                    const int from = pes + 9 + p[pes + 8];
                    for (int i = from; i + 4 <= 47; ++i) {
                        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && p[i + 4] == 9) {
                            video = true;
                            break;
                        }
                    }
                }
            }
            if (pid == 0x1100) audio = true;
            if (video && audio) return true;
        }
    }
    return false;
}

bool CDVFile::ProbeProgramStream()
{
    // 4096 plus 4 bytes, just enough for the start code of the third 2048-byte pack.
    uint8_t b[4100];
    if (dvio::ReadAt(m_file, b, sizeof b, 0) != static_cast<int64_t>(sizeof b)) return false;
    auto pack = [&](int i) { return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA; };
    // Besides the three pack starts, another start code prefix must follow the first 14-byte pack
    // header directly.
    return pack(0) && pack(2048) && pack(4096) && b[14] == 0 && b[15] == 0 && b[16] == 1;
}

bool CDVFile::ProbeMp4(uint32_t& codec, uint32_t& streamKind)
{
    Mp4ProbeResult r;
    if (!ProbeMp4File(m_file, r)) return false;
    codec = r.codec;
    streamKind = r.streamKind;
    // The frame count is taken from the probe here, and only when it succeeds.
    m_frameCount = r.sampleCount;
    return true;
}

// ---- packs

void CDVFile::FillPackTable(const uint8_t* frame, size_t bytes) { dv::FillPackTable(m_packs, {frame, bytes}); }

void CDVFile::ApplyShift(CivilTime& t) const { AddOffsets(t, m_timeShift.data()); }

// Turns the packs collected in m_packs into the current metadata values. A missing or unusable
// pack gives a fixed "unknown" value instead of the previous frame's, so readers must know those
// values: -1 for timecode, 15 or 255 for most camera settings.
void CDVFile::DecodePacks()
{
    DVMetaValues& v = m_meta.cur;
    const auto& tc = m_packs.Pack(kPackTimecode);
    const bool hasTc = m_packs.Has(kPackTimecode);

    // The system is learned once and kept for later frames: the 0x20 bit means 50 fields, and the
    // nominal rate becomes 25; otherwise 60 and 30.
    if (m_system == 0 && m_packs.Has(kPackVauxSource)) {
        m_system = (m_packs.Pack(kPackVauxSource)[3] & 0x20) ? 50 : 60;
        m_nominalRate = m_system / 2;
    }
    // The rate is learned once the system is known; a first frame without a source pack leaves it open.
    // 525/60 without a timecode pack counts in 29.97 drop frame, as cameras of that system do.
    if (m_frameRateCode == 0) {
        if (m_system == 50) m_frameRateCode = 2;
        else if (m_system == 60) m_frameRateCode = !hasTc || (tc[1] & 0x40) ? 4 : 3;
    }

    // A units digit of 10 or more in the hours byte marks a pack without a time, such as one
    // filled with 0xFF.
    if (hasTc && (tc[4] & 0x0F) < 10) {
        v.tcHours = Bcd(tc[4], 0x30);
        v.tcMinutes = Bcd(tc[3], 0x70);
        v.tcSeconds = Bcd(tc[2], 0x70);
        // The masks passed with each byte leave flag bits out of the tens digit; here the 0x40 bit
        // is the drop frame flag, not part of the frame number.
        v.tcFrames = Bcd(tc[1], 0x30);
    } else {
        v.tcHours = v.tcMinutes = v.tcSeconds = v.tcFrames = -1;
    }

    int32_t year = 0xFFFF, month = 0, day = 0, hour = 0xFFFF, minute = 0, second = 0;
    if (m_packs.Has(kPackRecDate) && RecDatePackValid(m_packs.Pack(kPackRecDate))) {
        const auto& d = m_packs.Pack(kPackRecDate);
        const int32_t yy = (d[4] >> 4) * 10 + (d[4] & 0x0F);
        // With a pivot of 75, for example, 05 becomes 2005 and 98 becomes 1998.
        year = yy < m_centuryPivot ? 2000 + yy : 1900 + yy;
        month = Bcd(d[3], 0x10);
        day = Bcd(d[2], 0x30);
        m_recDateTime.wYear = static_cast<uint16_t>(year);
        m_recDateTime.wMonth = static_cast<uint16_t>(month);
        m_recDateTime.wDay = static_cast<uint16_t>(day);
    } else {
        // Only the year is marked. Month and day keep older values, so wYear must be tested before
        // they are used; wHour plays the same part for the time below.
        m_recDateTime.wYear = 0xFFFF;
    }
    if (m_packs.Has(kPackRecTime) && (m_packs.Pack(kPackRecTime)[4] & 0x0F) < 10) {
        const auto& t = m_packs.Pack(kPackRecTime);
        hour = Bcd(t[4], 0x30);
        minute = Bcd(t[3], 0x70);
        second = Bcd(t[2], 0x70);
        m_recDateTime.wHour = static_cast<uint16_t>(hour);
        m_recDateTime.wMinute = static_cast<uint16_t>(minute);
        m_recDateTime.wSecond = static_cast<uint16_t>(second);
    } else {
        m_recDateTime.wHour = 0xFFFF;
    }
    // A recording time is valid only when both date and time were found in this frame's packs.
    if (year == 0xFFFF || hour == 0xFFFF) {
        v.recValid = 0;
    } else {
        CivilTime ct{year, month, day, hour, minute, second};
        if (m_timeShiftOn) ApplyShift(ct);
        v.recTime = NormaliseCivilTime(ct);
        // m_recDateTime was filled with the unshifted time above, so it is rewritten here to agree
        // with recTime.
        if (m_timeShiftOn) {
            m_recDateTime.wYear = static_cast<uint16_t>(ct.year);
            m_recDateTime.wMonth = static_cast<uint16_t>(ct.month);
            m_recDateTime.wDay = static_cast<uint16_t>(ct.day);
            m_recDateTime.wHour = static_cast<uint16_t>(ct.hour);
            m_recDateTime.wMinute = static_cast<uint16_t>(ct.minute);
            m_recDateTime.wSecond = static_cast<uint16_t>(ct.second);
        }
        v.recValid = 1;
    }

    if (m_packs.Has(kPackCamera1)) {
        const auto& c = m_packs.Pack(kPackCamera1);
        v.iris = c[1] & 0x3F;
        v.gain = c[2] & 0x0F;
        v.aeMode = (c[2] >> 4) > 4 ? 15 : (c[2] >> 4);
        const int wbMode = c[3] >> 5;
        // The upper three bits are the mode, the lower five the setting. 0x65 is mode 3 with
        // setting 5 and is kept; 0x66 has setting 6 and becomes 255, the same value as a missing
        // pack.
        v.whiteBalance = (wbMode > 3 || (wbMode == 3 && (c[3] & 0x1F) > 5)) ? 255 : c[3];
        v.focus = c[4];
    } else {
        v.iris = 63;
        v.gain = 15;
        v.aeMode = 15;
        v.whiteBalance = 255;
        v.focus = 255;
    }
    if (m_packs.Has(kPackShutter) &&
        !(m_packs.Pack(kPackShutter)[3] == 0xFF && m_packs.Pack(kPackShutter)[4] == 0xFF)) {
        const auto& s = m_packs.Pack(kPackShutter);
        // Fifteen bits, low byte first, with the top bit dropped: 0x34 and 0x81 give 0x0134. The
        // value for unknown, 0x7FFF, is all fifteen bits set.
        v.shutter = ((s[4] & 0x7F) << 8) | s[3];
    } else {
        v.shutter = 0x7FFF;
    }
    v.stabilizer = m_packs.Has(kPackCamera2) ? ((m_packs.Pack(kPackCamera2)[2] & 0x80) ? 0 : 1) : 15;
    if (m_packs.Has(kPackAauxSource)) {
        const auto& a = m_packs.Pack(kPackAauxSource);
        // The bit is stored as it stands in the pack, whereas GetFormatInfo returns the opposite
        // sense, 1 for a clear bit.
        v.audioLock = a[1] >> 7;
        const int sc = (a[4] >> 3) & 7;
        v.audioSampling = sc > 2 ? 7 : sc;
    } else {
        v.audioLock = 15;
        v.audioSampling = 7;
    }
    if (m_packs.Has(kPackBinaryGroup)) {
        const auto& u = m_packs.Pack(kPackBinaryGroup);
        // The first data byte becomes the lowest. The casts to unsigned come before the shifts, so
        // a high bit in the fourth byte does not overflow a signed int.
        v.userBits = static_cast<int32_t>(static_cast<uint32_t>(u[1]) | (static_cast<uint32_t>(u[2]) << 8) |
                                          (static_cast<uint32_t>(u[3]) << 16) | (static_cast<uint32_t>(u[4]) << 24));
    } else {
        v.userBits = 0xFFFF;
    }
    v.tapeIndex = m_packs.Has(kPackVauxControl) ? (m_packs.Pack(kPackVauxControl)[2] >> 7) : 15;
}

// Callers must have built the index, checked the range and ruled out kMissingFrame, since the
// entry is used directly as a file offset.
bool CDVFile::ReadFrameAt(int64_t frame, std::vector<uint8_t>& buf)
{
    try {
        // The buffer takes exactly one frame, because the pack readers derive the number of DIF
        // sequences from its size.
        buf.resize(m_frameSize);
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    const int64_t off = m_index[static_cast<size_t>(frame)];
    if (dvio::Seek(m_file, off, dvio::Origin::Begin) < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    bool err = false, shortRead = false;
    dvio::Read(m_file, buf.data(), m_frameSize, &err, &shortRead);
    if (err || shortRead) {
        m_lastError = DVERR_READ;
        return false;
    }
    return true;
}

// The subcode timecode of one frame buffer; learns the system from the first VAUX source pack when
// it is still unknown. False when the system cannot be learned or no valid timecode pack is there.
bool CDVFile::TimecodeFromFrame(const std::vector<uint8_t>& buf, int32_t& hours, int32_t& minutes,
                                int32_t& seconds, int32_t& frames, int32_t& dropFrame)
{
    const uint32_t seqs = SequenceCount(buf.size());
    // The loop ends as soon as the system is known, so it does not run at all for a file where an
    // earlier frame settled it. In these callbacks true continues the walk and false ends it.
    for (uint32_t s = 0; s < seqs && m_system == 0; ++s) {
        ForEachVauxPack(buf.data() + s * kDifSequenceSize, [&](const uint8_t* p) {
            if (p[0] != kPackVauxSource) return true;
            m_system = (p[3] & 0x20) ? 50 : 60;
            m_nominalRate = m_system / 2;
            return false;
        });
    }
    if (m_system == 0) return false;
    bool found = false;
    for (uint32_t s = 0; s < seqs && !found; ++s) {
        ForEachSubcodePack(buf.data() + s * kDifSequenceSize, [&](const uint8_t* p) {
            if (p[0] != kPackTimecode || (p[4] & 0x0F) >= 10) return true;
            hours = Bcd(p[4], 0x30);
            minutes = Bcd(p[3], 0x70);
            seconds = Bcd(p[2], 0x70);
            frames = Bcd(p[1], 0x30);
            // The 0x40 bit counts as drop frame only in the 60-field system.
            dropFrame = (m_system == 60 && (p[1] & 0x40)) ? 1 : 0;
            found = true;
            return false;
        });
    }
    return found;
}

bool CDVFile::GetFrameTimecode(int64_t frame, int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames,
                               int32_t& dropFrame)
{
    m_lastError = DVERR_NONE;
    if (m_index.empty() && !BuildFrameIndex()) return false;
    if (frame < 0 || frame >= m_frameCount) {
        m_lastError = DVERR_READ;
        return false;
    }
    // A missing frame, like a frame without timecode, returns false with m_lastError still
    // DVERR_NONE. Callers can tell this from a read or range failure.
    if (m_index[static_cast<size_t>(frame)] == kMissingFrame) return false;
    std::vector<uint8_t> buf;
    if (!ReadFrameAt(frame, buf)) return false;
    return TimecodeFromFrame(buf, hours, minutes, seconds, frames, dropFrame);
}

// Reads the timecode of frame 0 from another open file, using this file's offset and frame size,
// so both files must place that frame alike. The positions of both handles are moved.
bool CDVFile::GetFrameTimecodeFrom(DVFileHandle other, int32_t& hours, int32_t& minutes, int32_t& seconds,
                                   int32_t& frames, int32_t& dropFrame)
{
    m_lastError = DVERR_NONE;
    if (other == kNoFile) return false;
    if (m_index.empty() && !BuildFrameIndex()) return false;
    if (m_frameCount == 0 || m_index[0] == kMissingFrame) return false;
    const int64_t pos = dvio::Seek(m_file, m_index[0], dvio::Origin::Begin);
    if (pos < 0 || dvio::Seek(other, pos, dvio::Origin::Begin) < 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    std::vector<uint8_t> buf;
    try {
        buf.resize(m_frameSize);
    } catch (const std::bad_alloc&) {
        m_lastError = DVERR_MEMORY;
        return false;
    }
    bool err = false, shortRead = false;
    dvio::Read(other, buf.data(), m_frameSize, &err, &shortRead);
    if (err || shortRead) {
        m_lastError = DVERR_READ;
        return false;
    }
    return TimecodeFromFrame(buf, hours, minutes, seconds, frames, dropFrame);
}

bool CDVFile::GetRecordingDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hours, int32_t& minutes,
                                   int32_t& seconds, uint8_t& zone)
{
    m_lastError = DVERR_NONE;
    if (m_index.empty() && !BuildFrameIndex()) {
        // An index that could not be built without naming a cause is reported as a read error.
        if (m_lastError == DVERR_NONE) m_lastError = DVERR_READ;
        return false;
    }
    if (m_frameCount == 0) {
        m_lastError = DVERR_READ;
        return false;
    }
    if (m_index[0] == kMissingFrame) return false;
    std::vector<uint8_t> buf;
    if (!ReadFrameAt(0, buf)) return false;
    const uint8_t* date = nullptr;
    const uint8_t* time = nullptr;
    // Keeps the first valid date pack and the first valid time pack, which may come from different
    // sequences. The pointers lead into buf, which is not changed until they have been read.
    auto look = [&](const uint8_t* p) {
        if (p[0] == kPackRecDate && !date && RecDatePackValid(p))
            date = p;
        else if (p[0] == kPackRecTime && !time && (p[4] & 0x0F) < 10 && (p[3] & 0x0F) < 10 && (p[2] & 0x0F) < 10)
            time = p;
        return !(date && time);
    };
    const uint32_t seqs = SequenceCount(buf.size());
    for (uint32_t s = 0; s < seqs && !(date && time); ++s) {
        const uint8_t* seq = buf.data() + s * kDifSequenceSize;
        // The subcode packs are asked first; the VAUX packs of the same sequence are searched only
        // for what is still missing.
        ForEachSubcodePack(seq, look);
        if (!(date && time)) ForEachVauxPack(seq, look);
    }
    if (!date || !time) return false;
    // The results are written only now that both packs exist, so a false return leaves them
    // untouched. The time shift that DecodePacks applies is not applied here.
    const int32_t yy = (date[4] >> 4) * 10 + (date[4] & 0x0F);
    year = yy < m_centuryPivot ? 2000 + yy : 1900 + yy;
    month = Bcd(date[3], 0x10);
    day = Bcd(date[2], 0x30);
    hours = Bcd(time[4], 0x30);
    minutes = Bcd(time[3], 0x70);
    seconds = Bcd(time[2], 0x70);
    // The zone byte is passed on as it stands, without decoding.
    zone = date[1];
    return true;
}

bool CDVFile::GetFormatInfo(int64_t frame, int32_t& wide, int32_t& samplingRate, int32_t& quantBits,
                            int32_t& audioLocked)
{
    // The values start at -1, and one that is not found stays so even though the function returns
    // true. Callers must test each value, not just the result.
    wide = samplingRate = quantBits = audioLocked = -1;
    m_lastError = DVERR_NONE;
    if (m_index.empty() && !BuildFrameIndex()) return false;
    if (frame < 0 || frame >= m_frameCount) {
        m_lastError = DVERR_READ;
        return false;
    }
    if (m_index[static_cast<size_t>(frame)] == kMissingFrame) return false;
    std::vector<uint8_t> buf;
    if (!ReadFrameAt(frame, buf)) return false;
    const uint32_t seqs = SequenceCount(buf.size());
    for (uint32_t s = 0; s < seqs; ++s) {
        const uint8_t* seq = buf.data() + s * kDifSequenceSize;
        bool found61 = false;
        auto look61 = [&](const uint8_t* p) {
            if (p[0] != kPackVauxControl) return true;
            // Any display mode other than 0 in the low three bits counts as wide. Until an audio
            // pack ends the search, a later sequence overwrites the value.
            wide = (p[2] & 0x07) != 0 ? 1 : 0;
            found61 = true;
            return false;
        };
        ForEachSubcodePack(seq, look61);
        if (!found61) ForEachVauxPack(seq, look61);
        bool found50 = false;
        ForEachAauxPack(seq, [&](const uint8_t* p) {
            if (p[0] != kPackAauxSource) return true;
            audioLocked = (p[1] & 0x80) ? 0 : 1;
            // The rates are in units of 100 Hz, so 441 means 44.1 kHz. Both tables are indexed by
            // the codes in the audio pack; a code above 2 leaves its result at -1.
            static constexpr std::array<int32_t, 3> kRates{480, 441, 320};
            static constexpr std::array<int32_t, 3> kQuant{16, 12, 20};
            const int sc = (p[4] >> 3) & 7;
            if (sc <= 2) samplingRate = kRates[static_cast<size_t>(sc)];
            const int q = p[4] & 7;
            if (q <= 2) quantBits = kQuant[static_cast<size_t>(q)];
            found50 = true;
            return false;
        });
        // The first sequence with an audio source pack ends the search. A frame without one is
        // searched to its last sequence.
        if (found50) return true;
    }
    return true;
}

// Steps by one frame, carrying upwards and wrapping after 23 hours. m_nominalRate must already be
// known, which needs the system to have been learned.
void CDVFile::IncrementTimecode(int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames) const
{
    if (++frames >= m_nominalRate) {
        frames = 0;
        ++seconds;
    }
    if (seconds > 59) {
        seconds = 0;
        ++minutes;
    }
    if (minutes > 59) {
        minutes = 0;
        ++hours;
    }
    if (hours > 23) hours = 0;
    // Drop frame counting leaves out numbers 0 and 1 at the start of a minute, except each tenth:
    // 00:00:59:29 is followed by 00:01:00:02, but 00:09:59:29 by 00:10:00:00.
    if (m_frameRateCode == 4 && frames == 0 && seconds == 0 && minutes % 10 != 0) frames = 2;
}

void CDVFile::FrameToTimecode(int64_t n, int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames) const
{
    int64_t rate;
    switch (m_frameRateCode) {
    case 1: rate = 24; break;
    case 2: rate = 25; break;
    case 3: rate = 30; break;
    case 4: {
        // Ten drop frame minutes hold 17982 frames, and a minute that skips two numbers holds
        // 1798. The skipped numbers are added back so that plain division by 30 works.
        const int64_t d = n / 17982;
        const int64_t m = n - 17982 * d;
        // Frame 1800 gives (1800 - 2) / 1798 = 1, so 1802 and 00:01:00:02. Frame 17982 gives d = 1
        // and m = 0; -2 / 1798 truncates to 0, so 18 is added and 18000 is 00:10:00:00.
        n += 2 * (9 * d + (m - 2) / 1798);
        rate = 30;
        break;
    }
    // While the rate is unknown the outputs are left as the caller set them.
    default: return;
    }
    frames = static_cast<int32_t>(n % rate);
    const int64_t s = n / rate;
    seconds = static_cast<int32_t>(s % 60);
    minutes = static_cast<int32_t>((s / 60) % 60);
    hours = static_cast<int32_t>((s / 3600) % 24);
}
