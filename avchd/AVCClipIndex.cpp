/*
 * Indexes an AVCHD transport stream by reading it in blocks of whole packets. Load fixes the
 * packet layout first, because ReadBlock and PacketIn turn positions into offsets with it, and
 * then takes from the program tables the PIDs by which the later scans pick out pictures and
 * sound. Those scans find the first picture and sound, count the first group, gather access units
 * for the parameter sets and search backwards for the last group. LocateGop works from the
 * finished index, so it needs the one Load filled from the same source.
 */
#include "avchd/AVCClipIndex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/H264ParamSets.h"
#include "foundation/Mdpm.h"

namespace {

constexpr size_t kGatherPackets = 12;

// Gives the bytes behind the PES header of a packet that starts a unit. When the header cannot be
// read the result is empty and the caller's header stays as it was, so it then shows no PTS.
std::span<const uint8_t> PesData(const uint8_t* p, PesHeader* header = nullptr)
{
    const std::span<const uint8_t> pl = TsPayload(p);
    PesHeader h;
    if (!ReadPesHeader(pl, h)) return {};
    if (header) *header = h;
    return pl.subspan(h.dataAt);
}

} // namespace

// ---- byte sources ------------------------------------------------------------------------------

int64_t CAVCFileSource::Size() { return SeekFile(FILE_END, m_file, 0); }

DWORD CAVCFileSource::ReadAt(int64_t offset, uint8_t* buffer, DWORD n)
{
    return ReadFileBytesAt(buffer, m_file, n, offset);
}

// Reads past the end are cut short, not refused: with 100 bytes held, 20 bytes asked for at offset
// 90 give 10, and at offset 100 give 0.
DWORD CAVCMemorySource::ReadAt(int64_t offset, uint8_t* buffer, DWORD n)
{
    if (offset < 0 || uint64_t(offset) >= m_bytes.size()) return 0;
    const size_t count = std::min<size_t>(n, m_bytes.size() - size_t(offset));
    std::memcpy(buffer, m_bytes.data() + offset, count);
    return DWORD(count);
}

// ---- the scans ---------------------------------------------------------------------------------

size_t CAVCClipScanner::ReadBlock(const AVCClipIndex& ix, int64_t blockPosition, std::vector<uint8_t>& block)
{
    // The buffer has the full block size even when fewer bytes are read, so callers must bound
    // their packets by the returned count and not by the vector's size.
    block.resize(size_t(ix.blockSize));
    if (blockPosition < 0 || blockPosition >= ix.dataSize) return 0;
    const int64_t want = std::min<int64_t>(ix.blockSize, ix.dataSize - blockPosition);
    return m_source.ReadAt(ix.layout.startOffset + blockPosition, block.data(), DWORD(want));
}

// Null means that packet k does not lie wholly within the bytes read, which the forward scans take
// as the end of the block. With 192-byte packets and a prefix of 4, packet 2 starts at 388 and
// needs 576 bytes.
const uint8_t* CAVCClipScanner::PacketIn(const AVCClipIndex& ix, const std::vector<uint8_t>& block, size_t bytes,
                                         int64_t k)
{
    const int64_t at = k * ix.layout.packetSize + ix.layout.prefix;
    if (k < 0 || at + int64_t(kTsPacketSize) > int64_t(bytes)) return nullptr;
    return block.data() + at;
}

bool CAVCClipScanner::DetectPacketSize(AVCClipIndex& ix)
{
    std::vector<uint8_t> head(static_cast<size_t>(kAVCSmallestFile));
    if (m_source.ReadAt(0, head.data(), DWORD(head.size())) != head.size()) return false;
    if (!::DetectPacketSize(head, ix.layout)) return false;
    // A block is a whole number of packets, so no packet straddles two blocks; with 192-byte
    // packets it is 49152 bytes.
    ix.blockSize = 256 * int64_t(ix.layout.packetSize);
    return true;
}

std::string AVCLoadFailureText(int32_t reason, const AVCClipIndex& ix)
{
    char text[160];
    std::snprintf(text, sizeof text, "Could not load AVC file (reason %d)", int(reason));
    std::string out = text;
    // One reason code covers two missing streams, and firstIFound tells them apart: the index
    // passed in must be the one the failed Load worked on.
    if (reason == AVCLOAD_NO_I_FRAME_OR_AUDIO) {
        if (!ix.firstIFound) std::snprintf(text, sizeof text, ": no H.264 I-picture on PID 0x%04x", unsigned(ix.pids.video));
        else std::snprintf(text, sizeof text, ": no AC-3 or LPCM sound on PID 0x%04x", unsigned(ix.pids.audio));
        out += text;
    }
    return out;
}

// Stops at the first packet for which ReadProgramTables reports success, or after 64 blocks (16384
// packets). Running out is no failure: Load goes on with whatever PIDs are then in the index.
void CAVCClipScanner::FindProgramStreams(AVCClipIndex& ix)
{
    constexpr int kTableBlocks = 64;
    std::vector<uint8_t> block;
    ix.pids = AVCStreamPids{};
    for (int64_t pos = 0, n = 0; pos < ix.dataSize && n < kTableBlocks; pos += ix.blockSize, ++n) {
        const size_t got = ReadBlock(ix, pos, block);
        if (got == 0) return;
        for (int64_t k = 0;; ++k) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (!p) break;
            if (p[0] == 0x47 && ReadProgramTables(p, ix.pids)) return;
        }
    }
}

// Returns early once picture, sound format and matching sound are all found; otherwise it reads on
// to the end of the data. Reaching the end with only the match lacking still succeeds, and
// soundBeforePictures records it. A read that gives nothing fails the scan.
bool CAVCClipScanner::FindFirstFrameAndAudio(AVCClipIndex& ix)
{
    std::vector<uint8_t> block;
    // The sound's format may be read from any of its units, also from one before the first picture (a
    // clip whose sound ends before its pictures begin); the sound belongs to the pictures from a unit
    // timed at or after the first picture on.
    bool video = false, audio = false, belongs = false;
    std::optional<uint64_t> lastAudioPts;
    for (int64_t pos = 0; pos < ix.dataSize; pos += ix.blockSize) {
        const size_t got = ReadBlock(ix, pos, block);
        if (got == 0) return false;
        for (int64_t k = 0;; ++k) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (!p) break;
            if (p[0] != 0x47 || !TsUnitStart(p)) continue;
            const uint16_t pid = TsPid(p);
            if (pid == ix.pids.video && !video && IsIFrameStartPacket(p, ix.pids.video)) {
                ix.firstGopPosition = pos + k * ix.layout.packetSize;
                PesHeader h;
                PesData(p, &h);
                if (h.pts) ix.fileStartPts = *h.pts;
                video = true;
                ix.firstIFound = true;
                // Sound can stand ahead of its picture in the file: a unit with PTS 93000 met
                // before an I-picture with PTS 90000 already belongs to it.
                if (lastAudioPts && (!h.pts || *lastAudioPts >= *h.pts)) belongs = true;
            } else if (pid == ix.pids.audio) {
                PesHeader h;
                const auto data = PesData(p, &h);
                if (!audio) audio = ReadAudioHeader(data, ix.audio);
                if (h.pts) lastAudioPts = *h.pts;
                if (video && (!h.pts || *h.pts >= ix.fileStartPts)) belongs = true;
            }
            if (video && audio && belongs) return true;
        }
    }
    ix.soundBeforePictures = video && audio;
    return video && audio;
}

// Counts in decoding order but yields the frames shown from the I-frame up to the next one. With
// PTS I5 B3 B4 P8 B6 B7 I11 B9 B10 P14, P14 is the first picture shown after I11 and ends the
// scan: eight pictures were counted, B3 and B4 are leading, and 6 frames remain (5 to 10).
// Stopping at I11 would lose B9 and B10, which are shown before it.
AVCGopCount CAVCClipScanner::CountGopFrames(const AVCClipIndex& ix, int64_t position)
{
    AVCGopCount c;
    c.end = ix.dataSize;
    const int64_t ps = ix.layout.packetSize;
    // Any position is accepted: it is clamped into the data, and the division below rounds it down
    // to its packet.
    position = std::clamp<int64_t>(position, 0, std::max<int64_t>(0, ix.dataSize - 1));
    int64_t blockPos = position / ix.blockSize * ix.blockSize;
    int64_t k = (position - blockPos) / ps;
    std::vector<uint8_t> block;
    int frames = 0, leading = 0;
    bool haveMax = false, second = false, audioSeen = false;
    uint64_t largest = 0, nextIPts = 0;
    int videoPes = 0, audioPes = 0, videoPackets = 0;
    bool inVideo = false, inAudio = false;
    for (; blockPos < ix.dataSize; blockPos += ix.blockSize, k = 0) {
        const size_t got = ReadBlock(ix, blockPos, block);
        if (got == 0) break;
        for (;; ++k) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (!p) break;
            if (p[0] != 0x47) continue;
            const uint16_t pid = TsPid(p);
            if (pid == ix.pids.audio) {
                if (TsUnitStart(p)) {
                    audioPes = 1;
                    inAudio = true;
                    PesHeader h;
                    PesData(p, &h);
                    if (c.found && !audioSeen && h.pts && *h.pts >= c.iPts) {
                        audioSeen = true;
                        c.packetsToAudio = videoPackets;
                    }
                } else if (inAudio) {
                    // A unit already running where the scan began is not measured, because its
                    // first packets were not seen.
                    ++audioPes;
                }
                c.maxAudioPesPackets = std::max(c.maxAudioPesPackets, audioPes);
                continue;
            }
            if (pid != ix.pids.video) continue;
            if (c.found) ++videoPackets;
            if (!TsUnitStart(p)) {
                if (inVideo) c.maxVideoPesPackets = std::max(c.maxVideoPesPackets, ++videoPes);
                continue;
            }
            videoPes = 1;
            inVideo = true;
            c.maxVideoPesPackets = std::max(c.maxVideoPesPackets, videoPes);
            ++frames;
            PesHeader h;
            const auto es = PesData(p, &h);
            // A unit without a PTS is placed one tick below the largest so far, so it does not
            // raise that maximum.
            uint64_t pts = h.pts ? *h.pts : (haveMax ? largest - 1 : 0);
            if (!haveMax || pts > largest) largest = pts;
            haveMax = true;
            const auto type = AccessUnitPictureType(es);
            const int64_t here = blockPos + k * ps;
            if (type && *type == kPicI) {
                if (!c.found) {
                    c.found = true;
                    c.start = here;
                    c.iPts = pts;
                    // Whatever was counted before the first I-frame is discarded here, so the
                    // group starts at one frame and one video packet.
                    frames = 1;
                    leading = 0;
                    videoPackets = 1;
                    continue;
                }
                if (!second) {
                    second = true;
                    c.end = here;
                    nextIPts = pts;
                    --frames; // the next group's I-frame
                    continue;
                }
            }
            if (!c.found) continue;
            if (second) {
                if (pts > nextIPts) {
                    --frames; // the first picture of the next group
                    c.frames = frames - leading;
                    c.leading = leading;
                    return c;
                }
            } else if (pts < c.iPts) {
                ++leading;
            }
        }
    }
    // The data ended, or a read gave nothing, before a picture shown after the next I-frame; the
    // count so far stands, and `end` is the data size unless a second I-frame was met.
    c.frames = frames - leading;
    c.leading = leading;
    return c;
}

// Only SEI, SPS, PPS and delimiter units are walked; the first unit of another type, normally a
// slice, ends the search. The first SPS replaces the stored bytes and the first PPS is appended,
// each with its start code.
bool CAVCClipScanner::ScanAccessUnit(AVCClipIndex& ix, std::span<const uint8_t> unit, bool& haveSps, bool& havePps)
{
    size_t pos = FindStartCode(unit, 0);
    while (pos < unit.size()) {
        const size_t header = pos + StartCodeAt(unit, pos);
        if (header >= unit.size()) break;
        const int type = unit[header] & 0x1F;
        const size_t next = FindStartCode(unit, header + 1);
        if (type == kNalSei) {
            const uint8_t* cursor = unit.data() + pos;
            std::vector<uint8_t> buffer;
            size_t offset = 0, length = 0;
            if (FindMdpmInSei(unit.size() - pos, cursor, buffer, offset, length)) ix.hasMdpm = true;
        } else if (type == kNalSps) {
            if (!haveSps) {
                ParseSpsTiming(unit.subspan(header + 1, next - header - 1), ix.timing);
                ix.parameterSets.assign(unit.begin() + long(pos), unit.begin() + long(next));
                haveSps = true;
            }
        } else if (type == kNalPps) {
            if (!havePps) {
                ix.parameterSets.insert(ix.parameterSets.end(), unit.begin() + long(pos), unit.begin() + long(next));
                havePps = true;
            }
        } else if (type != kNalAud) {
            break;
        }
        if (haveSps && havePps && ix.hasMdpm) break;
        pos = next;
    }
    return haveSps && havePps;
}

// Gathers the payload of one video access unit at a time, without its PES header, and scans it
// after 12 packets or at the next unit start, whichever comes first. Units that lack an SPS or a
// PPS are passed over until one holds both.
bool CAVCClipScanner::ReadStreamTiming(AVCClipIndex& ix)
{
    std::vector<uint8_t> block, unit;
    size_t packets = 0;
    bool gathering = false;
    auto scan = [&]() {
        // Parameter sets count only when one access unit holds both.
        bool sps = false, pps = false;
        // ScanAccessUnit writes straight into the index, so a unit that holds only one of the sets
        // must have its timing and metadata flag undone before the next is tried.
        const SpsTiming before = ix.timing;
        const bool mdpm = ix.hasMdpm;
        ix.parameterSets.clear();
        if (ScanAccessUnit(ix, unit, sps, pps)) return true;
        ix.timing = before;
        ix.hasMdpm = mdpm;
        ix.parameterSets.clear();
        return false;
    };
    for (int64_t pos = 0; pos < ix.dataSize; pos += ix.blockSize) {
        const size_t got = ReadBlock(ix, pos, block);
        if (got == 0) return false;
        for (int64_t k = 0;; ++k) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (!p) break;
            if (TsPid(p) != ix.pids.video) continue;
            if (TsUnitStart(p)) {
                if (gathering && scan()) goto found;
                const auto es = PesData(p);
                unit.assign(es.begin(), es.end());
                packets = 1;
                gathering = true;
            } else if (gathering) {
                const auto pl = TsPayload(p);
                unit.insert(unit.end(), pl.begin(), pl.end());
                ++packets;
            }
            // The rest of a longer unit is ignored: gathering resumes only at the next unit start.
            if (gathering && packets == kGatherPackets) {
                gathering = false;
                if (scan()) goto found;
            }
        }
    }
    return false;
found:
    if (ix.timing.picStructPresent) {
        // Bytes in memory have no file handle, so for them the tick count stays as the SPS gave
        // it.
        if (FileHandle f = m_source.Handle()) {
            TsAvcStreamInfo info;
            if (ReadTsAvcStreamInfo(f, info) && info.repeat > 1) ix.timing.tickCount *= info.repeat;
        }
    }
    // Must follow the repeat correction. For 1001 ticks at 30000 this is 1001 * 90000 / 30000 =
    // 3003; a remainder is cut off.
    ix.frameDuration = int(uint64_t(ix.timing.tickCount) * 90000 / uint64_t(ix.timing.timeScale));
    return true;
}

// Walks backwards packet by packet to the last I-picture, at most 512 blocks. `run` counts the
// B-pictures met since the last P going backwards, so at the I-picture it holds those that
// directly follow it in decoding order.
bool CAVCClipScanner::FindLastGop(AVCClipIndex& ix)
{
    const int64_t ps = ix.layout.packetSize;
    const int64_t lastPacket = ix.dataSize / ps - 1;
    if (lastPacket < 0) return false;
    int64_t blockPos = lastPacket * ps / ix.blockSize * ix.blockSize;
    std::vector<uint8_t> block;
    int counted = 0, run = 0;
    for (int n = 0; n < kAVCLastGopBlocks && blockPos >= 0; ++n, blockPos -= ix.blockSize) {
        const size_t got = ReadBlock(ix, blockPos, block);
        if (got == 0) return false;
        for (int64_t k = int64_t(got) / ps; k-- > 0;) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (!p || TsPid(p) != ix.pids.video || !TsUnitStart(p)) continue;
            ++counted;
            PesHeader h;
            const auto type = AccessUnitPictureType(PesData(p, &h));
            if (!type) continue;
            if (*type == kPicI) {
                ix.lastGopPosition = blockPos + k * ps;
                ix.lastGopPts = h.pts.value_or(0);
                // For a file ending in I B B P B B, six pictures are counted; less the end margin
                // of 1 and the two B-pictures shown before the I-picture, 3 frames remain.
                ix.lastGopFrames = std::max(1, counted - ix.endMargin - run);
                return true;
            }
            if (*type == kPicP) run = 0;
            else ++run;
        }
    }
    return false;
}

// Positions up to the first group give its first frame, and those whose block starts past the data
// give the last frame of the last group. For the others it scans backwards to the nearest I-frame
// and counts that group forwards.
bool CAVCClipScanner::LocateGop(const AVCClipIndex& ix, int64_t position, AVCGopLocation& where)
{
    const int64_t ps = ix.layout.packetSize;
    const int64_t packet = std::max<int64_t>(0, position) / ps * ps;
    const int64_t blockPos = packet / ix.blockSize * ix.blockSize;
    if (packet <= ix.firstGopPosition) {
        where = {ix.firstGopPosition, ix.firstGopPts, 0, ix.firstGopFrames, ix.firstGopEnd};
        return true;
    }
    if (blockPos >= ix.dataSize) {
        where = {ix.lastGopPosition, ix.lastGopPts, ix.lastGopFrames - 1, ix.lastGopFrames, ix.dataSize};
        return true;
    }
    std::vector<uint8_t> block;
    int64_t gop = -1;
    for (int64_t b = blockPos, k = (packet - blockPos) / ps; b >= 0 && gop < 0; b -= ix.blockSize) {
        const size_t got = ReadBlock(ix, b, block);
        if (got == 0) return false;
        // The first block is searched from the target packet down; the blocks before it are
        // searched from their last packet.
        if (b != blockPos) k = int64_t(got) / ps - 1;
        for (; k >= 0; --k) {
            const uint8_t* p = PacketIn(ix, block, got, k);
            if (p && p[0] == 0x47 && IsIFrameStartPacket(p, ix.pids.video)) {
                gop = b + k * ps;
                break;
            }
        }
    }
    if (gop < 0) return false;
    const AVCGopCount c = CountGopFrames(ix, gop);
    if (!c.found) return false;
    // The last group uses the count found by FindLastGop, which leaves out the end margin, so
    // every lookup agrees on its last frame.
    int count = gop >= ix.lastGopPosition ? ix.lastGopFrames : c.frames;
    count = std::max(1, count);
    const int64_t span = c.end - c.start;
    // The frame is estimated from the share of the group's bytes: 480000 bytes into a group of
    // 960000 bytes and 15 frames gives index 7.
    int64_t index = span > 0 ? (packet - c.start) * count / span : 0;
    index = std::clamp<int64_t>(index, 0, count - 1);
    where = {c.start, c.iPts, int(index), count, c.end};
    return true;
}

// The order matters: each step uses fields the steps before it filled. On failure the index keeps
// what was learned so far, which the refusal text needs.
int32_t CAVCClipScanner::Load(AVCClipIndex& ix)
{
    ix = AVCClipIndex{};
    const int64_t size = m_source.Size();
    if (size < kAVCSmallestFile) return AVCLOAD_TOO_SMALL;
    ix.dataSize = size;
    if (!DetectPacketSize(ix)) return AVCLOAD_NO_PACKETS;
    ix.dataSize = size - ix.layout.startOffset;
    FindProgramStreams(ix);
    if (!FindFirstFrameAndAudio(ix)) return AVCLOAD_NO_I_FRAME_OR_AUDIO;
    // Counting starts at the first packet, so sound units ahead of the first I-frame also enter
    // the largest sound unit size.
    const AVCGopCount first = CountGopFrames(ix, 0);
    ix.firstGopPts = first.iPts;
    ix.firstGopEnd = first.end;
    ix.firstGopFrames = std::max(1, first.frames);
    ix.maxAudioPesPackets = first.maxAudioPesPackets;
    if (!ReadStreamTiming(ix)) return AVCLOAD_NO_PARAMETER_SETS;
    // Room for two of the largest sound units seen, taken as at least 6 packets: 2304 bytes with
    // 192-byte packets.
    ix.audioBufferSize = std::max(ix.maxAudioPesPackets, 6) * int64_t(ix.layout.packetSize) * 2;
    if (!FindLastGop(ix)) return AVCLOAD_NO_LAST_GOP;
    int profile = 0, level = 0, width = 0, height = 0;
    if (ParseSpsPictureSize(ix.parameterSets, profile, level, width, height)) {
        ix.width = width;
        ix.height = height;
        ix.profile = profile;
        ix.level = level;
    }
    // The coded size stands in for the shown size when the SPS gives none.
    ix.displayWidth = ix.width;
    ix.displayHeight = ix.height;
    if (ParseSpsDisplaySize(ix.parameterSets, width, height)) {
        ix.displayWidth = width;
        ix.displayHeight = height;
    }
    return AVCLOAD_OK;
}
