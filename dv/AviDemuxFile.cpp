#include "dv/AviDemuxFile.h"

#include <cerrno>
#include <sys/uio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dv/AviMovieScan.h"
#include "dv/Bytes.h"
#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"

namespace {

using dv::FourCC;
using dv::IsChunkCode;
using dv::IsFourCC;
using dv::Le16;
using dv::Le32;
using dv::Le64;
using dv::PadEven;

// Format chunks hold a few dozen bytes; anything far larger is not a DV AVI header.
constexpr uint32_t kMaxFormatSize = 65536;
// Largest sample buffer a pin asks for: four 625/50 frames covers every DV data rate we play.
constexpr uint32_t kMaxVideoBuffer = 576000;
constexpr uint32_t kMaxAudioBuffer = 1 << 20;

constexpr uint32_t kDvCodes[] = {FourCC("dv25"), FourCC("CDVC"), FourCC("DVSD"), FourCC("DSVD"),
                                 FourCC("DVCS"), FourCC("dvsd"), FourCC("52vd")};

// A time past the 64-bit range (audio at an absurd rate in a damaged header) stays at the range's end.
int64_t RoundTime(double t)
{
    constexpr double kLimit = 9.2e18;
    if (!(t < kLimit)) return INT64_MAX;
    if (t < -kLimit) return INT64_MIN;
    return static_cast<int64_t>(t + 0.5);
}

// Header rates a video stream can have. DV pictures come at their system's rate; a header rate
// outside these bounds (a damaged or patched header) would put the frames years apart, or all at
// one time, so the system's rate stands in for it.
constexpr double kMinFrameRate = 1.0;
constexpr double kMaxFrameRate = 1000.0;

// The rate of the DV system the video format names: a type-1 format record, or the picture height
// (else the image size) of a type-2 bitmap header. 0 when it names none.
double DvSystemRate(bool type1, const std::vector<uint8_t>& format)
{
    size_t frameSize = 0;
    if (type1) {
        frameSize = vokt::dv::FrameSizeOfDvInfo(format);
    } else if (format.size() >= 40) {
        const int64_t height = std::abs(int64_t(int32_t(Le32(format.data() + 8))));
        if (height == 576) frameSize = vokt::dv::kFrameSize625;
        else if (height == 480) frameSize = vokt::dv::kFrameSize525;
        else frameSize = Le32(format.data() + 20);
    }
    const auto g = vokt::dv::GeometryOfFrameSize(frameSize);
    return g.valid ? double(g.rate) / double(g.scale) : 0.0;
}

} // namespace

QString AviOpenErrorText(int32_t reason, bool indexMissing)
{
    QString text = QString::asprintf("Could not load AVI file (reason %d)", reason);
    if (reason == AVIOPEN_BAD_INDEX && indexMissing)
        text += QStringLiteral(": the file is incomplete (its index is missing)");
    return text;
}

CAviDemuxFile::~CAviDemuxFile() { Close(); }

void CAviDemuxFile::Close()
{
    if (m_file) CloseFileHandle(m_file);
    m_file = nullptr;
}

int64_t CAviDemuxFile::VideoTime(int64_t n) const { return RoundTime(double(n) * 10000000.0 / m_frameRate); }

int64_t CAviDemuxFile::AudioTime(int64_t b) const
{
    if (m_audioRate <= 0) return 0;
    return RoundTime(double(b) * 10000000.0 / (m_audioRate * m_audioBlock));
}

int32_t CAviDemuxFile::ReadExact(void* buf, uint32_t n)
{
    if (n == 0) return 0;
    const DWORD got = ReadFileBytes(buf, m_file, n);
    if (g_bFileReadError) return AVIOPEN_READ_ERROR;
    return got == n ? 0 : AVIOPEN_SHORT_READ;
}

bool CAviDemuxFile::SeekTo(int64_t pos) { return pos >= 0 && SeekFile(FILE_BEGIN, m_file, pos) == pos; }

HRESULT CAviDemuxFile::Open(const QString& path, int32_t* reason)
{
    int32_t dummy = 0;
    if (!reason) reason = &dummy;
    Close();
    m_videoFormat.clear();
    m_audioFormat.clear();
    m_hasAudio = false;
    m_fileType = 0;
    m_indexMissing = false;
    m_indexPastEnd = false;

    m_file = OpenFileForRead(path);
    if (!m_file) {
        *reason = AVIOPEN_CANNOT_OPEN;
        const DWORD err = GetLastError();
        return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
    }
    auto fail = [&](int32_t r, HRESULT hr) {
        *reason = r;
        Close();
        return hr;
    };
    auto readFail = [&](int32_t r) {
        // A platform error is the result; a short read is told by the reason alone.
        return fail(r, r == AVIOPEN_READ_ERROR ? HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : 30) : S_OK);
    };

    if (int32_t r = ReadExact(m_header, sizeof m_header)) return readFail(r);
    if (!IsFourCC(m_header, "RIFF") || !IsFourCC(m_header + 8, "AVI ")) return fail(AVIOPEN_NOT_AVI, E_FAIL);
    m_video.Reset();
    m_audio.Reset();
    m_headerListSize = Le32(m_header + 16);
    m_firstListSize = Le32(m_header + 92);

    HRESULT hr = S_OK;
    if (int32_t r = ReadStreamHeaders(reason, &hr)) return fail(r, hr);
    if (!ReadIndex()) return fail(AVIOPEN_BAD_INDEX, E_FAIL);

    m_videoEntries = m_video.entries;
    m_audioEntries = m_audio.entries;
    *reason = AVIOPEN_OK;
    return S_OK;
}

int32_t CAviDemuxFile::ReadStreamHeaders(int32_t* reason, HRESULT* hr)
{
    (void)reason;
    auto readFail = [&](int32_t r) {
        *hr = r == AVIOPEN_READ_ERROR ? HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : 30) : S_OK;
        return r;
    };
    *hr = E_FAIL;
    const uint8_t* strh = m_header + 108;
    const uint32_t scale = Le32(strh + 20), rate = Le32(strh + 24);
    if (rate == 0 || scale == 0) return AVIOPEN_BAD_STRUCTURE;
    m_frameRate = double(rate) / double(scale);
    m_videoSuggested = std::min(Le32(strh + 36), kMaxVideoBuffer);

    m_fileSize = SeekFile(FILE_END, m_file, 0);
    if (m_fileSize < 0 || !SeekTo(164)) return readFail(AVIOPEN_READ_ERROR);
    uint8_t ck[8];
    if (int32_t r = ReadExact(ck, 8)) return readFail(r);
    if (!IsFourCC(ck, "strf")) return AVIOPEN_BAD_STRUCTURE;
    const uint32_t fmtSize = Le32(ck + 4);
    if (fmtSize > kMaxFormatSize) return AVIOPEN_BAD_STRUCTURE;
    m_videoFormat.resize(fmtSize);
    if (int32_t r = ReadExact(m_videoFormat.data(), fmtSize)) return readFail(r);

    if (IsFourCC(strh, "iavs")) {
        if (!IsFourCC(strh + 4, "dvsd")) return AVIOPEN_BAD_STRUCTURE;
        // The pin's format is the 32-byte DV format record.
        if (fmtSize < 32) return AVIOPEN_BAD_STRUCTURE;
        m_fileType = 1;
    } else if (IsFourCC(strh, "vids")) {
        // The pin's format carries the whole bitmap header.
        if (fmtSize < 40) return AVIOPEN_BAD_STRUCTURE;
        const uint32_t code = Le32(m_videoFormat.data() + 16);
        if (std::find(std::begin(kDvCodes), std::end(kDvCodes), code) == std::end(kDvCodes))
            return AVIOPEN_BAD_STRUCTURE;
        m_fileType = 2;

        const int64_t second = 96 + int64_t(PadEven(m_firstListSize));
        uint8_t list[12];
        int32_t r = SeekTo(second) ? ReadExact(list, 12) : AVIOPEN_READ_ERROR;
        if (r) return readFail(r);
        if (IsFourCC(list, "LIST") && IsFourCC(list + 8, "strl")) {
            uint8_t ah[64];
            if ((r = ReadExact(ah, 64))) return readFail(r);
            if (!IsFourCC(ah, "strh")) return AVIOPEN_BAD_STRUCTURE;
            const uint8_t* a = ah + 8;
            if ((r = ReadExact(ck, 8))) return readFail(r);
            if (!IsFourCC(ck, "strf")) return AVIOPEN_BAD_STRUCTURE;
            const uint32_t aSize = Le32(ck + 4);
            if (aSize > kMaxFormatSize) return AVIOPEN_BAD_STRUCTURE;
            std::vector<uint8_t> afmt(aSize);
            if ((r = ReadExact(afmt.data(), aSize))) return readFail(r);
            const uint32_t aScale = Le32(a + 20), aRate = Le32(a + 24);
            // Only 16-bit PCM can be timed and typed as the audio pin says; other audio opens as none.
            if (IsFourCC(a, "auds") && aScale && aRate && aSize >= 16 && Le16(afmt.data()) == 1) {
                m_audioRate = double(aRate) / double(aScale);
                m_audio.rate = m_audioRate;
                m_audioStart = RoundTime(double(Le32(a + 28)) * 10000000.0 / m_audioRate);
                m_audioBlock = Le16(afmt.data() + 12) ? Le16(afmt.data() + 12) : 4;
                m_audioSuggested = std::min(Le32(a + 36), kMaxAudioBuffer);
                m_audioFormat = std::move(afmt);
                m_hasAudio = true;
            }
        }
    } else {
        return AVIOPEN_BAD_STRUCTURE;
    }
    if (m_frameRate < kMinFrameRate || m_frameRate > kMaxFrameRate) {
        const double system = DvSystemRate(m_fileType == 1, m_videoFormat);
        m_frameRate = system > 0 ? system : 30000.0 / 1001.0;
    }
    m_video.rate = m_frameRate;
    m_videoStart = RoundTime(double(Le32(strh + 28)) * 10000000.0 / m_frameRate);
    return 0;
}

void CAviDemuxFile::AddEntry(AviStreamRecord& s, bool video, int64_t offset, uint32_t size)
{
    const int64_t t = video ? VideoTime(s.position) : AudioTime(s.position);
    s.position += video ? 1 : int64_t(size);
    if (offset != AviStreamRecord::kNoData) s.largestChunk = std::max(s.largestChunk, size);
    auto [it, isNew] = s.table.emplace(t, offset);
    if (isNew) {
        ++s.entries;
        if (offset != AviStreamRecord::kNoData) ++s.entriesWithData;
    } else if (it->second == AviStreamRecord::kNoData && offset != AviStreamRecord::kNoData) {
        // An empty audio chunk shares its time with the next one; the chunk with data wins.
        it->second = offset;
        ++s.entriesWithData;
    }
}

bool CAviDemuxFile::ReadStandardIndexEntries(AviStreamRecord& s, bool video, uint32_t count, uint64_t base)
{
    if (count == 0) return true;
    std::vector<uint8_t> e(size_t(count) * 8);
    if (ReadExact(e.data(), uint32_t(e.size()))) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rel = Le32(&e[i * 8]);
        const uint32_t size = Le32(&e[i * 8 + 4]) & 0x7FFFFFFF;
        AddEntry(s, video, size ? int64_t(base + rel) : AviStreamRecord::kNoData, size);
    }
    return true;
}

// One OpenDML index whose 24-byte header starts at the file position; chunkSize is the chunk's size.
bool CAviDemuxFile::ReadOpenDmlIndex(int stream, int64_t chunkSize, bool allowSuper)
{
    AviStreamRecord& s = stream == 0 ? m_video : m_audio;
    const bool video = stream == 0;
    if (chunkSize < 24) return false; // too small for its own header: a corrupt file
    uint8_t h[24];
    if (int32_t r = ReadExact(h, 24)) {
        if (r == AVIOPEN_SHORT_READ) m_indexPastEnd = true; // cut off with the end of the file
        return false;
    }
    const uint16_t longsPerEntry = Le16(h);
    const uint8_t indexType = h[3];
    const uint32_t inUse = Le32(h + 4);
    if (s.chunkId == 0) s.chunkId = Le32(h + 8);
    // The entries must fit the chunk and the file: a count read from the file never sizes more than that.
    const int64_t at = SeekFile(FILE_CURRENT, m_file, 0);
    if (at < 0) return false;
    const uint64_t room = std::min<uint64_t>(uint64_t(chunkSize - 24), uint64_t(std::max<int64_t>(0, m_fileSize - at)));
    if (indexType == 0) {
        // An index of indexes points at standard indexes only: one level, never deeper.
        if (!allowSuper || longsPerEntry != 4 || uint64_t(inUse) * 16 > room) return false;
        std::vector<uint8_t> e(size_t(inUse) * 16);
        if (inUse && ReadExact(e.data(), uint32_t(e.size()))) return false;
        for (uint32_t i = 0; i < inUse; ++i) {
            const int64_t off = int64_t(Le64(&e[i * 16]));
            uint8_t ck[8];
            if (off >= 0 && off + 8 > m_fileSize) m_indexPastEnd = true; // written at the end, cut off since
            if (off < 0 || off + 8 > m_fileSize || !SeekTo(off) || ReadExact(ck, 8)) return false;
            if (!IsChunkCode(ck)) {
                m_indexPastEnd = true; // where it was to be written the file holds no chunk: it never was
                return false;
            }
            if (!SeekTo(off + 8) || !ReadOpenDmlIndex(stream, int64_t(Le32(ck + 4)), false)) return false;
        }
        return true;
    }
    if (indexType == 1 && longsPerEntry == 2 && uint64_t(inUse) * 8 > room && at + int64_t(chunkSize) - 24 > m_fileSize)
        m_indexPastEnd = true; // a standard index the end of the file cuts through
    if (indexType != 1 || longsPerEntry != 2 || uint64_t(inUse) * 8 > room) return false;
    return ReadStandardIndexEntries(s, video, inUse, Le64(h + 12));
}

bool CAviDemuxFile::ReadLegacyIndex(uint32_t size)
{
    // An index claiming more than the file holds is read as far as the file goes.
    const int64_t at = SeekFile(FILE_CURRENT, m_file, 0);
    if (at < 0) return false;
    const uint32_t count = uint32_t(std::min<int64_t>(size, std::max<int64_t>(0, m_fileSize - at)) / 16);
    std::vector<uint8_t> e(size_t(count) * 16);
    const DWORD got = count ? ReadFileBytes(e.data(), m_file, DWORD(e.size())) : 0;
    if (g_bFileReadError) return false;
    const uint32_t whole = got / 16; // a truncated index gives what it holds
    for (uint32_t i = 0; i < whole; ++i) {
        const uint8_t* p = &e[i * 16];
        const uint32_t id = Le32(p);
        if ((id & 0xF0FF) != 0x3030) continue;
        const int stream = (id >> 8) & 0x0F;
        if (stream > 1) continue;
        AviStreamRecord& s = stream == 0 ? m_video : m_audio;
        if (stream == 1 && !m_hasAudio) continue;
        if (s.chunkId == 0) s.chunkId = id;
        const uint32_t sz = Le32(p + 12) & 0x7FFFFFFF;
        AddEntry(s, stream == 0, sz ? int64_t(Le32(p + 8)) + 8 : AviStreamRecord::kNoData, sz);
    }
    return true;
}

bool CAviDemuxFile::CheckTable(AviStreamRecord& s, int64_t base)
{
    auto first = std::find_if(s.table.begin(), s.table.end(),
                              [](const auto& e) { return e.second != AviStreamRecord::kNoData; });
    if (first == s.table.end()) return false;
    uint8_t b[28];
    const int64_t at = base + first->second - 8;
    if (at < 0 || !SeekTo(at)) return false;
    const DWORD got = ReadFileBytes(b, m_file, 28);
    if (g_bFileReadError || got < 4) return false;
    int k = -1;
    for (uint32_t i = 0; i < got / 4 && i < 7; ++i)
        if (Le32(b + 4 * i) == s.chunkId) {
            k = int(i);
            break;
        }
    if (k < 0) return false;
    if (k == 0 && base == 0) return true;
    for (auto& e : s.table)
        if (e.second != AviStreamRecord::kNoData) e.second += base + 4 * k;
    return true;
}

void CAviDemuxFile::FinishDurations()
{
    m_video.duration = VideoTime(m_video.position);
    m_audio.duration = AudioTime(m_audio.position);
}

bool CAviDemuxFile::ReadIndex()
{
    if (!m_video.table.empty()) return true;

    // The OpenDML super indexes inside the stream lists.
    int found = 0;
    int64_t pos = 164;
    int64_t listEnd = -1;
    bool walking = true;
    bool odmlCut = false;
    auto endsEarly = [this](int32_t r) {
        if (r == AVIOPEN_SHORT_READ) m_indexMissing = true; // the file ends inside its header
        return false;
    };
    while (walking && found < 2) {
        uint8_t ck[12];
        if (pos + 8 > m_fileSize) {
            m_indexMissing = true; // the file ends inside its header
            return false;
        }
        if (!SeekTo(pos)) return false;
        if (int32_t r = ReadExact(ck, 8)) return endsEarly(r);
        if (!IsChunkCode(ck)) {
            m_indexMissing = true; // the header ends in bytes never written
            return false;
        }
        const uint32_t size = Le32(ck + 4);
        if (IsFourCC(ck, "LIST")) {
            if (int32_t r = ReadExact(ck + 8, 4)) return endsEarly(r);
            // A list without room for its type is a corrupt file, but for a movie list never closed.
            if (size < 4 && !(size == 0 && IsFourCC(ck + 8, "movi"))) return false;
            if (IsFourCC(ck + 8, "strl")) {
                listEnd = pos + 8 + int64_t(PadEven(size));
                pos += 12;
            } else if (IsFourCC(ck + 8, "movi")) {
                walking = false;
            } else {
                pos += 8 + int64_t(PadEven(size));
            }
        } else if (IsFourCC(ck, "indx")) {
            const int stream = found++;
            if (stream < 2 && !(stream == 1 && !m_hasAudio)) {
                AviStreamRecord& s = stream == 0 ? m_video : m_audio;
                if (!ReadOpenDmlIndex(stream, size, true)) {
                    if (!m_indexPastEnd) return false;
                    odmlCut = true;
                    break;
                }
                if (stream == 0 && s.table.empty()) {
                    // A writer fills its super index in when it finishes: this one never did.
                    odmlCut = true;
                    break;
                }
                if (!CheckTable(s, 0) && !(stream == 1 && s.table.empty())) return false;
            }
            pos = listEnd > pos ? listEnd : pos + 8 + int64_t(PadEven(size));
        } else {
            pos += 8 + int64_t(PadEven(size));
        }
    }
    if (found > 0 && !odmlCut) {
        FinishDurations();
        return !m_video.table.empty();
    }
    if (odmlCut) {
        m_video.Reset();
        m_audio.Reset();
    }

    // The legacy index after the movie list.
    int64_t movi = 0;
    bool reached = false;
    pos = 20 + int64_t(PadEven(m_headerListSize));
    for (;;) {
        uint8_t ck[12];
        if (pos + 8 > m_fileSize || !SeekTo(pos)) break;
        const DWORD got = ReadFileBytes(ck, m_file, 8);
        if (g_bFileReadError) return false;
        if (got < 8) break;
        // Bytes that are no chunk end the data as the end of the file would: stepping through a zeroed
        // tail eight bytes at a time would take minutes.
        if (!IsChunkCode(ck)) break;
        const uint32_t size = Le32(ck + 4);
        if (IsFourCC(ck, "LIST")) {
            const DWORD typeGot = ReadFileBytes(ck + 8, m_file, 4);
            if (g_bFileReadError) return false;
            if (typeGot < 4) break;
            if (IsFourCC(ck + 8, "movi")) {
                movi = pos;
                if (size == 0) break; // never closed: the list runs to the end of the file
            }
            if (size < 4) return false;
        } else if (IsFourCC(ck, "idx1")) {
            reached = true;
            // An OpenDML index cut off with the end of the file leaves this one describing a part.
            if (odmlCut) {
                m_indexMissing = true;
                return false;
            }
            if (!ReadLegacyIndex(size)) return false;
            break;
        }
        pos += 8 + int64_t(PadEven(size));
    }
    if (!reached) {
        // No index at all: a copy or capture that stopped early. Its whole chunks still play.
        if (movi == 0 || !IndexMovieList(movi)) {
            m_indexMissing = true;
            return false;
        }
        FinishDurations();
        return true;
    }
    if (!CheckTable(m_video, 0) && !CheckTable(m_video, movi)) return false;
    if (!m_audio.table.empty() && !CheckTable(m_audio, 0) && !CheckTable(m_audio, movi)) return false;
    FinishDurations();
    return true;
}

bool CAviDemuxFile::IndexMovieList(int64_t movi)
{
    m_video.Reset();
    m_audio.Reset();
    const dv::AviReadAt read = [this](int64_t at, uint8_t* buf, uint32_t n) {
        return ReadFileBytesAt(buf, m_file, n, at) == n;
    };
    dv::ScanAviMovieList(read, movi, m_fileSize, [this](const dv::AviMovieChunk& c) {
        if ((c.id & 0xF0FF) != 0x3030) return;
        const int stream = (c.id >> 8) & 0x0F;
        if (stream > 1 || (stream == 1 && !m_hasAudio)) return;
        AviStreamRecord& s = stream == 0 ? m_video : m_audio;
        if (s.chunkId == 0) s.chunkId = c.id;
        AddEntry(s, stream == 0, c.size ? c.dataPos : AviStreamRecord::kNoData, c.size);
    });
    if (m_video.table.empty() || !CheckTable(m_video, 0)) return false;
    return m_audio.table.empty() || CheckTable(m_audio, 0);
}

uint32_t CAviDemuxFile::VideoBufferSize() const
{
    return std::min(std::max(m_videoSuggested, m_video.largestChunk), kMaxVideoBuffer);
}

uint32_t CAviDemuxFile::AudioBufferSize() const
{
    return std::max<uint32_t>(std::min(std::max(m_audioSuggested, m_audio.largestChunk), kMaxAudioBuffer), 4);
}

uint32_t CAviDemuxFile::ReadChunk(int64_t offset, uint8_t* buffer, uint32_t bufferSize, uint32_t skip)
{
    std::lock_guard lk(m_fileLock);
    if (!m_file || offset < 4) return 0;
    uint8_t sz[4];
    const int fd = FileDescriptor(m_file);
    if (skip == 0 && fd >= 0) {
        // The size field and the data in one read, as far as the longest chunk of the index: a second
        // system call per chunk would cost more than the few bytes it saves.
        const uint32_t guess = std::min(bufferSize, std::max(m_video.largestChunk, m_audio.largestChunk));
        uint64_t got = 0;
        while (got < 4 + uint64_t(guess)) {
            iovec io[2];
            int parts = 0;
            if (got < 4) io[parts++] = {sz + got, size_t(4 - got)};
            const uint64_t into = got < 4 ? 0 : got - 4;
            if (into < guess) io[parts++] = {buffer + into, size_t(guess - into)};
            const ssize_t n = ::preadv(fd, io, parts, off_t(offset - 4 + int64_t(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += uint64_t(n);
        }
        if (got < 4) return 0;
        const uint32_t length = std::min(Le32(sz), bufferSize);
        const uint64_t have = got - 4;
        if (have >= length) return length;
        // A chunk cut short by the end of the file is not delivered half-filled.
        if (have < guess) return 0;
        const DWORD rest = ReadFileBytesAt(buffer + have, m_file, DWORD(length - have), offset + int64_t(have));
        return rest == length - have ? length : 0;
    }
    if (ReadFileBytesAt(sz, m_file, 4, offset - 4) != 4) return 0;
    uint32_t length = std::min(Le32(sz), bufferSize);
    if (skip >= length) return 0;
    length -= skip;
    const DWORD got = ReadFileBytesAt(buffer, m_file, length, offset + skip);
    // A chunk cut short by the end of the file is not delivered half-filled.
    return got == length ? got : 0;
}
