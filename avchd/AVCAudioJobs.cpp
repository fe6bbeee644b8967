/*
 * Saves a clip's sound in two ways. For LPCM, a graph is built step by step from the loaded reader
 * through the demultiplexer to the WAV chain, and the first failing step ends the build. For AC-3,
 * Open finds the packet layout and the audio PID and leaves the file at the first packet; Run then
 * walks the packets, AudioPayload strips their headers, and whole PES units go to the output. Run
 * depends on the file position, stride and PID that Open leaves.
 */
#include "avchd/AVCAudioJobs.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "avchd/AVCPackets.h"
#include "foundation/AvchdStreamInfo.h"
#include "foundation/LastError.h"
#include "foundation/PinHelpers.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

// ---- the WAV graph of LPCM sound -------------------------------------------------------------------

CAVCAudioGraph::CAVCAudioGraph() : CAudioGraphJob(Progress::Blocks)
{
    m_stopPollLimit = 10;
}

// The clip must be loaded before the block size, sound format and audio PID are asked for, since
// they come from it.
HRESULT CAVCAudioGraph::Build(const QString& input, const QString& output)
{
    ComPtr<CAVCSource> hold;
    HRESULT hr = BeginAudioJob(input, output, &hold, QStringLiteral("Could not create the AVC reader"));
    if (FAILED(hr)) return hr;
    CAVCSource* source = hold.Get();
    CAVCSourcePin* pin = source->Pin();
    const int32_t reason = pin->Load(input);
    if (reason != 0) return Fail(E_FAIL, pin->LoadFailureText(reason));
    m_pin = pin;
    SetBlockSource(source, pin->BlockSize(), pin->DataSize());
    int kind = 0, rate = 0, bitRate = 0, bits = 0, channels = 0, frame = 0;
    source->GetAudioFormat(kind, rate, bitRate, bits, channels, frame);
    if (kind != kAVCAudioLpcm) return Fail(E_FAIL, QStringLiteral("Audio type is not LPCM"));
    ComPtr<IMpeg2Demultiplexer> demuxer;
    hr = AddReaderAndDemultiplexer(source, QStringLiteral("AVC reader"), true, &demuxer);
    if (FAILED(hr)) return hr;

    CMediaType mt;
    SetLpcmType(&mt, channels, rate, bits);
    ComPtr<IPin> audioPin;
    hr = demuxer->CreateOutputPin(&mt, QStringLiteral("Audio"), &audioPin);
    // A success code without a pin counts as a failure too, and E_FAIL keeps the caller from
    // seeing success.
    if (FAILED(hr) || !audioPin) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create audio pin"));
    auto map = audioPin.As<IMPEG2PIDMap>();
    if (!map) return Fail(E_NOINTERFACE, QStringLiteral("Could not query audio pin"));
    const ULONG pid = pin->AudioPid();
    // Mapped as an elementary stream, the pin delivers the sound with the PES headers already
    // removed.
    hr = map->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not assign audio pin"));

    hr = AddLpcmWavChain(audioPin.Get(), output);
    if (FAILED(hr)) return hr;
    return FinishBuild();
}

// ---- the raw AC-3 copier ---------------------------------------------------------------------------

CAVCAudioExtractor::CAVCAudioExtractor() = default;

// Halt belongs in this destructor: Run is an override that uses the file and buffer of this class,
// which are gone once it ends.
CAVCAudioExtractor::~CAVCAudioExtractor() { Halt(); }

bool CAVCAudioExtractor::Open(const QString& path)
{
    m_inputPath = path;
    m_pid = kAvchdAudioPid;
    // Closes the file and gives the buffer's memory back. Callers pass GetLastError() as an
    // argument, so the code is taken before closing the file can change it.
    auto fail = [this](int32_t stage, uint32_t error) {
        m_in.reset();
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        return Fail(stage, error);
    };
    m_in.reset(OpenFileForRead(path));
    if (!m_in) return Fail(kStageOpen, GetLastError());
    const int64_t size = FileSizeOf(m_in.get());
    if (size <= 93999) return fail(kStageFormat, 0);
    try {
        m_buffer.assign(kAvcFirstReadBytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(kStageMemory, 0);
    }
    if (SeekFile(FILE_BEGIN, m_in.get(), 0) != 0) return fail(kStageRead, GetLastError());
    const DWORD got = ReadFileBytes(m_buffer.data(), m_in.get(), DWORD(kAvcFirstReadBytes));
    // A short read has two causes: a read error reports the system's code, while a file that
    // simply ends too early is a format failure with code 0.
    if (got < kTsAvcSmallestRead) return fail(g_bFileReadError ? kStageRead : kStageFormat, g_bFileReadError ? GetLastError() : 0);
    AVCPacketLayout layout;
    if (!DetectPacketSize(std::span<const uint8_t>(m_buffer.data(), got), layout) || layout.packetSize > 200)
        return fail(kStageFormat, 0);
    m_stride = layout.packetSize;
    m_prefix = layout.prefix;
    m_firstPacketOffset = layout.startOffset;
    // The sound is where the program tables say (the camera's PID without tables).
    AVCStreamPids pids;
    // Steps from sync byte to sync byte: with 192-byte packets, a prefix of 4 and offset 0 it
    // looks at 4, 196, 388. The bound keeps a whole 188-byte packet inside the bytes read.
    for (int64_t at = layout.startOffset + layout.prefix; at + 188 <= int64_t(got); at += layout.packetSize) {
        const uint8_t* p = m_buffer.data() + at;
        if (p[0] == 0x47 && ReadProgramTables(p, pids)) break;
    }
    m_pid = pids.audio;
    // Back to the start of the first packet, prefix included, so that Run's reads fall on whole
    // strides.
    if (SeekFile(FILE_BEGIN, m_in.get(), m_firstPacketOffset) != m_firstPacketOffset)
        return fail(kStageRead, GetLastError());
    // Rounds down, so a partial packet at the end is not counted: 1920100 bytes at stride 192 give
    // 10000.
    m_packetTotal = uint64_t(size - m_firstPacketOffset) / uint64_t(m_stride);
    return true;
}

// The budget has three states: -1 for a unit of unstated length, 0 for nothing more to take, and a
// positive count of bytes still to come.
std::span<const uint8_t> CAVCAudioExtractor::AudioPayload(const uint8_t* p, int64_t& remaining)
{
    if (!(p[3] & 0x10)) return {};
    size_t at = 4;
    // The adaptation field is its length byte plus that many bytes: a length of 7 moves the
    // payload from 4 to 12.
    if (p[3] & 0x20) at += 1 + size_t(p[4]);
    if (at >= 188) return {};
    if (p[1] & 0x40) {
        const uint8_t* pes = p + at;
        if (at + 9 > 188 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
            // Without a valid PES start the budget is 0, so the following packets yield nothing
            // until the next good start.
            remaining = 0;
            return {};
        }
        // For example, length 1800 with 5 header data bytes gives a 14-byte header and a budget of
        // 1792. In a packet without adaptation field the payload starts at 18, yields 170 bytes
        // and leaves 1622.
        const int64_t length = int64_t(pes[4]) << 8 | pes[5];
        const size_t header = 9 + size_t(pes[8]);
        // The budget is the payload alone: PES_packet_length also counts the header after the length field.
        remaining = length == 0 ? -1 : std::max<int64_t>(0, length - 3 - int64_t(pes[8]));
        at += header;
        if (at >= 188) return {};
    }
    size_t n = 188 - at;
    if (remaining >= 0) {
        n = size_t(std::min<int64_t>(int64_t(n), remaining));
        remaining -= int64_t(n);
    }
    return {p + at, n};
}

bool CAVCAudioExtractor::Run()
{
    if (!m_in) return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    // Tested before anything is written, since output onto the clip would destroy the input.
    if (IsSameFile(m_inputPath, OutputPath())) return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    const size_t stride = size_t(m_stride);
    try {
        m_buffer.assign(stride * kAvcBlockPackets, 0);
    } catch (const std::bad_alloc&) {
        return Fail(kStageMemory, 0);
    }
    // Starting at 0 skips audio packets that precede the first unit start.
    int64_t remaining = 0;
    int64_t done = 0;
    bool ok = true;
    // A unit goes out once it is whole, or when the next one starts; the end of the data may cut the last.
    // (A stated length is below 64 KiB: a unit of unstated length goes out in pieces of that much.)
    constexpr size_t kUnitLimit = 1 << 16;
    std::vector<uint8_t> unit;
    auto flush = [&] {
        const bool written = unit.empty() || WriteOutput(unit.data(), unit.size());
        unit.clear();
        return written;
    };
    for (;;) {
        const DWORD got = ReadFileBytes(m_buffer.data(), m_in.get(), DWORD(m_buffer.size()));
        if (got == 0) {
            if (g_bFileReadError) ok = Fail(kStageRead, GetLastError());
            break;
        }
        const size_t count = got / stride;
        if (count == 0) break;
        for (size_t k = 0; k < count && ok; ++k) {
            if (Cancelled()) return false;
            const uint8_t* p = m_buffer.data() + k * stride + size_t(m_prefix);
            // A missing sync byte ends the job; there is no search for the next packet.
            if (p[0] != 0x47) {
                ok = Fail(kStageFormat, 0);
                break;
            }
            if (TsPid(p) == m_pid) {
                // The old unit must go out before AudioPayload sets the budget for the new one.
                if ((p[1] & 0x40) && !flush()) ok = false;
                const auto payload = AudioPayload(p, remaining);
                unit.insert(unit.end(), payload.begin(), payload.end());
                if ((remaining == 0 || unit.size() >= kUnitLimit) && !flush()) ok = false;
            }
            // Packets of every PID count, which matches PacketTotal.
            SetProgress(++done);
        }
        if (!ok) break;
    }
    // A last unit of unstated length is whole; one short of its stated length was cut by the end of the data.
    if (ok && remaining < 0) ok = flush();
    // Closing the file makes a further Run fail at its first test until Open is called again.
    m_in.reset();
    m_buffer.clear();
    return ok;
}
