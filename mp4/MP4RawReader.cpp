/*
 * Reads an MP4 or MOV file through a plain file handle and answers questions about it from the
 * parsed movie. Open checks the first box, builds the atom tree and the movie from it, and picks
 * the first video, audio and text track; the query methods then work from those picks. ReadAt and
 * GetLength serve the atom tree, which is given this object as its reader, so the handle has to
 * outlive the tree. The track pointers are borrowed from m_movie and are no longer valid once it
 * is released.
 */
#include "mp4/MP4RawReader.h"

#include <cstring>

#include "platform/Guid.h"

#include <fcntl.h>
#include <new>
#include <sys/stat.h>

using mp4::BoxType;

namespace
{

HRESULT LastErrorResult()
{
    // With no error recorded the answer is E_FAIL, because HRESULT_FROM_WIN32(0) is S_OK and the
    // failure would pass for success.
    DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

} // namespace

CMP4RawReader::CMP4RawReader() = default;

CMP4RawReader::~CMP4RawReader()
{
    // The borrowed track pointers go before the movie that owns the tracks, and the handle goes
    // last, since the atoms read through it.
    m_videoTrack = m_audioTrack = m_textTrack = nullptr;
    m_movie.reset();
    m_root.reset();
    CloseOwnedHandle();
}

void CMP4RawReader::CloseOwnedHandle()
{
    // A caller's handle is neither closed nor cleared here. An own one becomes null, so a second
    // call does nothing.
    if (m_ownsHandle && m_handle)
        CloseFileHandle(m_handle);
    if (m_ownsHandle)
        m_handle = nullptr;
}

HRESULT CMP4RawReader::OpenFile(const QString &path)
{
    m_ownsHandle = true;
    FileHandle h = OpenFileForRead(path);
    if (!h)
        return LastErrorResult();
    m_handle = h;
    return Open(h);
}

HRESULT CMP4RawReader::Open(FileHandle handle)
{
    if (!handle)
        return E_HANDLE;
    // ReadAt works on m_handle, so it has to be set before the first read.
    m_handle = handle;
    uint8_t head[8];
    HRESULT hr = ReadAt(0, 8, head);
    if (FAILED(hr) && hr != MP4_E_SHORT_READ)
        return hr;
    // Three leading zero bytes mean a first box shorter than 256 bytes, as in 00 00 00 18 followed
    // by 'ftyp', a box of 24 bytes. A file of fewer than 8 bytes ends here too, through the short
    // read.
    if (hr == MP4_E_SHORT_READ || head[0] != 0 || head[1] != 0 || head[2] != 0 ||
        (mp4::Be32(head + 4) != BoxType("ftyp") && mp4::Be32(head + 4) != BoxType("wide"))) {
        // Not ours: a caller's handle stays open for it, an own handle is closed.
        CloseOwnedHandle();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    try {
        m_root = Atom::CreateRoot(this);
        m_movie = std::make_shared<CMP4Movie>(m_root);
    } catch (const std::bad_alloc &) {
        m_movie.reset();
        m_root.reset();
        CloseOwnedHandle();
        return E_OUTOFMEMORY;
    }
    if (m_movie->Tracks().empty()) {
        m_movie.reset();
        m_root.reset();
        CloseOwnedHandle();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The first track of each sort in the movie's order wins; later ones are reachable only
    // through the movie.
    for (const auto &t : m_movie->Tracks()) {
        int32_t k = t->Kind();
        if (!m_videoTrack && IsVideoKind(k))
            m_videoTrack = t.get();
        if (!m_audioTrack && IsAudioKind(k))
            m_audioTrack = t.get();
        if (!m_textTrack && k == MP4_KIND_TEXT)
            m_textTrack = t.get();
    }
    m_creationTime = m_movie->GetCreationFileTime();
    return S_OK;
}

void CMP4RawReader::AdviseRandomReads()
{
    // A length of 0 covers the file to its end. The result is dropped because this is a hint and
    // reading works without it.
    if (m_handle)
        (void)posix_fadvise(FileDescriptor(m_handle), 0, 0, POSIX_FADV_RANDOM);
}

HRESULT CMP4RawReader::ReadAt(int64_t offset, int32_t length, uint8_t *buffer)
{
    if (!m_handle)
        return E_UNEXPECTED;
    if (length < 0 || offset < 0)
        return E_INVALIDARG;
    if (length == 0)
        return S_OK;
    DWORD got = ReadFileBytesAt(buffer, m_handle, DWORD(length), offset);
    // No bytes alone may just mean the end of the file; g_bFileReadError tells a failed read from
    // that. A request for 100 bytes that starts 40 before the end gets 40 bytes, 60 zeros and
    // MP4_E_SHORT_READ.
    if (got == 0 && g_bFileReadError)
        return LastErrorResult();
    if (got < DWORD(length)) {
        // Past the end of the file: zero-fill so no stale bytes pass for data, and say so.
        std::memset(buffer + got, 0, size_t(length - got));
        return MP4_E_SHORT_READ;
    }
    return S_OK;
}

int64_t CMP4RawReader::GetLength()
{
    // The cast through int32_t keeps the sign, so a missing handle shows as a negative length,
    // while a failed fstat gives 0.
    if (!m_handle)
        return int64_t(int32_t(E_UNEXPECTED));
    struct stat st;
    if (fstat(FileDescriptor(m_handle), &st) != 0)
        return 0;
    return int64_t(st.st_size);
}

bool CMP4RawReader::IsH264() const
{
    return m_videoTrack && m_videoTrack->Kind() == MP4_KIND_H264;
}
bool CMP4RawReader::IsMpeg4() const
{
    return m_videoTrack && m_videoTrack->Kind() == MP4_KIND_MPEG4;
}
bool CMP4RawReader::IsMpeg2() const
{
    return m_videoTrack && m_videoTrack->Kind() == MP4_KIND_MPEG2;
}
bool CMP4RawReader::IsDV() const
{
    // Told by the format's four-character code, not by the track kind as in the three tests above.
    return m_videoTrack && m_videoTrack->GetFormat()->fourcc == MakeFourCC('d', 'v', 's', 'd');
}

int32_t CMP4RawReader::GetAudioKind() const
{
    if (!m_audioTrack)
        return MP4_AUDIO_NONE;
    const CMP4SampleFormat *f = m_audioTrack->GetFormat();
    switch (f->kind) {
    case MP4_KIND_AAC:
        return MP4_AUDIO_AAC;
    case MP4_KIND_AC3:
        return MP4_AUDIO_AC3;
    case MP4_KIND_PCM:
        if (f->fourcc == BoxType("sowt"))
            return MP4_AUDIO_PCM_LE;
        if (f->fourcc == BoxType("twos"))
            return MP4_AUDIO_PCM_BE;
        return MP4_AUDIO_OTHER;
    default:
        return MP4_AUDIO_OTHER;
    }
}

HRESULT CMP4RawReader::GetDuration(int64_t *duration) const
{
    if (!m_movie || !m_videoTrack)
        return E_UNEXPECTED;
    *duration = m_movie->durationRefTime;
    return S_OK;
}

QString CMP4RawReader::GetCameraName() const
{
    QString name;
    if (!m_movie)
        return name;
    const MP4MovieInfo &info = m_movie->info;
    QString make = QString::fromUtf8(info.make.c_str());
    QString model = QString::fromUtf8(info.model.c_str());
    name = make;
    if (!make.isEmpty() && !model.isEmpty())
        name += ' ';
    name += model;
    if (!info.software.empty()) {
        QString software = QString::fromUtf8(info.software.c_str());
        if (name.isEmpty())
            name = QStringLiteral("Unknown");
        // Software text often repeats the camera name, so a leading copy is cut with the spaces
        // after it: make "AB", model "C1" and software "AB C1 2.0" give "AB C1 (2.0)". Software
        // equal to the name is kept whole, because nothing would be left of it.
        if (software.size() > name.size() && software.startsWith(name)) {
            int i = int(name.size());
            while (i < software.size() && software[i] == ' ')
                ++i;
            software = software.mid(i);
        }
        name += QStringLiteral(" (") + software + QStringLiteral(")");
    }
    return name;
}

// The fix is reset before any check, so a failure here leaves default values and not those of an
// earlier sample.
HRESULT CMP4RawReader::GetGpsFix(int32_t sampleIndex, NmeaFix *fix) const
{
    *fix = NmeaFix();
    if (!m_movie || !m_textTrack)
        return E_UNEXPECTED;
    return m_textTrack->ParseNmeaSample(sampleIndex, fix);
}

HRESULT CMP4RawReader::GetAacConfig(int32_t *objectType, int32_t *frequencyIndex, int32_t *channelConfiguration) const
{
    if (!m_movie || !m_audioTrack)
        return E_UNEXPECTED;
    const CMP4SampleFormat *f = m_audioTrack->GetFormat();
    if (f->kind != MP4_KIND_AAC)
        return VFW_E_UNSUPPORTED_AUDIO;
    // Without an AudioSpecificConfig the configuration is the sound entry's wave format, not AAC bytes.
    if (!f->hasAudioSpecificConfig || f->ConfigurationLength() < 2)
        return E_FAIL;
    // The AudioSpecificConfig packs 5 bits of object type, 4 of frequency index and 4 of channel
    // configuration, so the index straddles both bytes. Bytes 0x12 0x10 give 2, 4 and 2: AAC LC,
    // 44.1 kHz, stereo.
    const uint8_t *c = f->configuration->data();
    *objectType = c[0] >> 3;
    *frequencyIndex = ((c[0] << 1) & 0x0F) | (c[1] >> 7);
    *channelConfiguration = (c[1] >> 3) & 0x0F;
    return S_OK;
}

int32_t CMP4RawReader::GetVideoSampleSize(int32_t index) const
{
    return m_videoTrack ? m_videoTrack->GetSampleTable()->GetSampleSize(index) : 0;
}
