/*
 * Two halves of a program-stream demuxer built on a grid of fixed-size packs. PSIndexer reads a
 * byte source in blocks and fills PSStreamInfo: Load finds the streams, measures the first and
 * last GOP and the end of the sound, and LocateGop later turns a byte position into a GOP and a
 * frame number within it. PSPackParser then takes packs in file order after Begin, rewrites their
 * time stamps so that they run on across breaks, and hands timed video, audio and per-frame
 * metadata to a sink. Both halves find picture starts through PicturesOf, which can look into the
 * next video payload when a start code is split between packets.
 */
#include "ps/PSDemuxCore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/FileAccess.h"
#include "foundation/StreamProbes.h"

namespace ps {

namespace {

// Bounds the backward scans of FindLastGop and FindSoundEnd, so a long file without the wanted
// pack is not read to its beginning.
constexpr int kMaxBackBlocks = 256;
constexpr int64_t kCameraWindow = 3145728; // where the first camera record of a file lies
// NextVideoHead reads these 8 packs at a time, so one lookahead costs at most 8 reads.
constexpr int kLookaheadPacks = 64;

// One picture start found in a packet, in coded order.
struct Picture {
    int type;
    bool ownPts;   // the packet's PTS belongs to it (the first picture starting in the packet)
    size_t offset; // of its start code in the payload
    int temporalReference;
};

// True when the payload ends with the beginning of a picture start code (00, 00 00 01, 00 00 01 00 or
// 00 00 01 00 xx), which the next video payload completes.
bool MayStraddle(std::span<const uint8_t> b)
{
    const size_t n = b.size();
    // Compares the last `back` bytes with a pattern in which -1 matches any byte. A payload ending
    // in 00 00 is already caught by the single 00, and a false match costs no more than a needless
    // lookahead.
    auto is = [&](size_t back, std::initializer_list<int> bytes) {
        if (n < back) return false;
        size_t i = n - back;
        for (int v : bytes) {
            if (v >= 0 && b[i] != v) return false;
            ++i;
        }
        return true;
    };
    return is(1, {0}) || is(3, {0, 0, 1}) || is(4, {0, 0, 1, 0}) || is(5, {0, 0, 1, 0, -1});
}

// The picture starts of a video payload, with the straddle completed by `next` when needed.
template <class Next> std::vector<Picture> PicturesOf(std::span<const uint8_t> payload, Next&& next)
{
    // Pictures come back in coded order. `next` is called only when the payload's tail could be a
    // split start code, which spares the indexer a read for most packets; if it returns 0, the
    // split picture goes unseen here.
    std::vector<Picture> pics;
    uint8_t head[kPictureStraddle] = {};
    size_t headSize = 0;
    if (MayStraddle(payload)) headSize = next(head, sizeof head);
    // pics.empty() is evaluated before the push, so it is true for the first picture alone, the
    // one the packet's PTS applies to.
    ForEachPictureStart(payload, std::span<const uint8_t>(head, headSize),
                        [&](const PictureStart& s) { pics.push_back({s.type, pics.empty(), s.offset, s.temporalReference}); });
    return pics;
}

} // namespace

// ---- byte sources ---------------------------------------------------------------------------------

int64_t CPSFileBytes::ReadAt(int64_t pos, uint8_t* buffer, size_t n)
{
    // Returns -1 for a negative position or a failed read, 0 at or past the end, else the number
    // of bytes read, which is less than n near the end.
    if (pos < 0) return -1;
    if (pos >= m_size) return 0;
    n = size_t(std::min<int64_t>(int64_t(n), m_size - pos));
    const DWORD got = ReadFileBytesAt(buffer, m_file, DWORD(n), pos);
    // The byte count alone does not tell an error from a short read, so the global error flag is
    // checked right after the read.
    if (g_bFileReadError) return -1;
    return int64_t(got);
}

// Keeps the same return convention as the file source: -1 for a negative position, 0 at or past
// the end, a shortened count near it.
int64_t CPSMemoryBytes::ReadAt(int64_t pos, uint8_t* buffer, size_t n)
{
    if (pos < 0) return -1;
    if (pos >= Size()) return 0;
    const size_t take = std::min(n, m_bytes.size() - size_t(pos));
    std::memcpy(buffer, m_bytes.data() + pos, take);
    return int64_t(take);
}

// ---- PSIndexer -----------------------------------------------------------------------------------

bool PSIndexer::ReadBlock(int64_t pos, std::vector<uint8_t>& block)
{
    // On success the block is cut to the bytes actually read, and the scans take a block shorter
    // than kBlockSize as the end of the file. On failure it is left empty. The pack grid stays
    // aligned from block to block only if kBlockSize is a multiple of kPackSize.
    block.resize(kBlockSize);
    const int64_t got = m_src.ReadAt(pos, block.data(), kBlockSize);
    if (got < 0) {
        block.clear();
        return false;
    }
    m_bytesRead += got;
    block.resize(size_t(got));
    return true;
}

// Copies up to n bytes from the start of the first video payload after the pack at packPos and
// returns how many. Bytes come from that one packet even if it holds fewer than n. The result is 0
// on a read error, at the end of the file, or when the lookahead limit is reached.
size_t PSIndexer::NextVideoHead(int64_t packPos, uint8_t* out, size_t n)
{
    std::vector<uint8_t> packs(kPackSize * 8);
    int64_t at = packPos + int64_t(kPackSize);
    for (int read = 0; read < kLookaheadPacks && at < m_src.Size(); read += 8) {
        const int64_t got = m_src.ReadAt(at, packs.data(), packs.size());
        if (got <= 0) return 0;
        m_bytesRead += got;
        for (int64_t off = 0; off < got; off += int64_t(kPackSize)) {
            const auto pack = std::span<const uint8_t>(packs).subspan(size_t(off), size_t(std::min<int64_t>(got - off, kPackSize)));
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const size_t take = std::min(n, p.PayloadSize());
            std::memcpy(out, pack.data() + p.payload, take);
            return take;
        }
        at += got;
    }
    return 0;
}

// Judges by the video packets in which a picture starts: the first one without a PTS marks the
// file untimed, and three stamped ones in a row settle that it is not. Reaching the end of the
// file also counts as an answer, so false means a read failure.
bool PSIndexer::DetectUntimed(PSStreamInfo& info)
{
    std::vector<uint8_t> block;
    int seen = 0;
    for (int64_t pos = 0;; pos += int64_t(kBlockSize)) {
        if (!ReadBlock(pos, block)) return false;
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = std::span<const uint8_t>(block).subspan(at, std::min(kPackSize, block.size() - at));
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const auto payload = pack.subspan(p.payload, p.PayloadSize());
            const int64_t packPos = pos + int64_t(at);
            const auto pics = PicturesOf(payload, [&](uint8_t* o, size_t n) { return NextVideoHead(packPos, o, n); });
            // A packet that merely continues a picture may rightly lack a stamp, so it proves
            // nothing.
            if (pics.empty()) continue;
            if (p.ptsDtsFlags == 0) {
                info.untimed = true;
                return true;
            }
            if (++seen == 3) return true;
        }
        if (block.size() < kBlockSize) return true;
    }
}

// A single pass from the start of the file that stops once both streams are known. The first
// usable packet of each kind decides; a packet whose header does not parse is skipped and a later
// one is tried.
bool PSIndexer::FindStreams(PSStreamInfo& info, bool& mpeg2Audio)
{
    std::vector<uint8_t> block;
    for (int64_t pos = 0; pos < info.fileSize && !(info.videoFound && info.audioFound); pos += int64_t(kBlockSize)) {
        if (!ReadBlock(pos, block) || block.empty()) break;
        for (size_t at = 0; at < block.size(); at += kPackSize) {
            const auto pack = std::span<uint8_t>(block).subspan(at, std::min(kPackSize, block.size() - at));
            const int64_t packPos = pos + int64_t(at);
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok) continue;
            const auto payload = pack.subspan(p.payload, p.PayloadSize());
            if (p.streamId == kStreamVideo && !info.videoFound) {
                uint8_t head[kPictureStraddle];
                // Only an untimed file needs the following payload to judge whether this pack
                // starts a GOP, so the extra read is limited to that case.
                const size_t headSize = info.untimed ? NextVideoHead(packPos, head, sizeof head) : 0;
                if (!IsGopStartPack(pack, info.untimed, std::span<const uint8_t>(head, headSize))) continue;
                // Set before the sequence header is parsed: the GOP start stands even if no header
                // is found, and the size and frame rate then stay at their defaults.
                info.videoFound = true;
                info.firstGop.start = packPos;
                info.firstVideoPts = p.hasPts ? p.pts : 0;
                const size_t sh = FindStartCode(payload, 0xB3);
                if (sh == npos || sh >= kSequenceSearch) continue;
                // The copy is rewritten for the wide-aspect rule, so the media type shows 16:9.
                std::vector<uint8_t> copy(payload.begin() + long(sh), payload.end());
                SequenceInfo s;
                if (!ParseSequenceHeader(std::span<uint8_t>(copy), s, true)) continue;
                info.width = s.width;
                info.height = s.height;
                info.frameRateCode = s.frameRateCode;
                FrameRateOfCode(s.frameRateCode, info.rateNum, info.rateDen, info.frameDuration);
                if (s.profile >= 0) {
                    info.profile = s.profile;
                    info.level = s.level;
                    // 2 stands for progressive and 1 for not progressive; 0 means not yet set.
                    if (info.scanType == 0) info.scanType = s.progressive ? 2 : 1;
                }
                // Drops the picture data behind the header, so only the sequence header itself is
                // stored.
                copy.resize(s.length);
                info.sequenceHeader = std::move(copy);
            } else if (p.streamId == kStreamPrivate1 && !info.audioFound && payload.size() >= 4) {
                const uint32_t frames = payload[1];
                const uint32_t pointer = (uint32_t(payload[2]) << 8) | payload[3];
                // The pointer counts from the last byte of the 4-byte sub-stream header, hence the
                // +3: a pointer of 1 means offset 4, the first byte after the header. A pointer of
                // 0 means no frame starts in this packet.
                if (payload[0] == kSubStreamAc3 && frames && pointer && pointer + 3 < payload.size()) {
                    Ac3Info a;
                    if (!ParseAc3SyncInfo(payload.subspan(pointer + 3), a) || a.sampleRate == 0) continue;
                    info.audioFound = true;
                    info.audioKind = kAudioAc3;
                    info.audioSkip = int(pointer + 3);
                    info.sampleRate = a.sampleRate;
                    info.channels = a.channels;
                    info.bitsPerSample = 0;
                } else if (payload[0] == kSubStreamLpcm && frames && pointer) {
                    LpcmFormat f;
                    if (!ParseLpcmHeader(payload, f)) continue;
                    info.audioFound = true;
                    info.audioKind = kAudioLpcm;
                    // The LPCM header is 7 bytes long; ProcessPack passes the same skip to
                    // OnAudio.
                    info.audioSkip = 7;
                    info.sampleRate = f.sampleRate;
                    info.channels = f.channels;
                    info.bitsPerSample = f.bitsPerSample;
                }
            } else if (p.streamId == kStreamMpegAudio && !info.audioFound && payload[0] == 0xFF) {
                MpegAudioParams m;
                if (!DecodeMpegAudioHeader(payload, m)) continue;
                if (m.version != 3) {
                    // Only MPEG-1 audio plays; anything else ends the scan.
                    mpeg2Audio = true;
                    return false;
                }
                info.audioFound = true;
                info.audioKind = kAudioMpeg;
                info.audioSkip = 0;
                info.sampleRate = m.samplingRate;
                info.channels = m.channels;
                info.bitsPerSample = 0;
            }
        }
        if (block.size() < kBlockSize) break;
    }
    return info.videoFound && info.audioFound;
}

bool PSIndexer::ScanGop(const PSStreamInfo& info, int64_t position, GopInfo& gop)
{
    const int64_t startPack = position / int64_t(kPackSize) * int64_t(kPackSize);
    int64_t blockPos = startPack / int64_t(kBlockSize) * int64_t(kBlockSize);
    // Applies to the first block only; the loop resets it to 0 so later blocks are read from their
    // first pack.
    size_t first = size_t(startPack - blockPos);
    std::vector<uint8_t> block;
    bool firstI = false, secondI = false, leadingB = false, dated = false;
    int firstReference = 0, maxReference = -1;
    int64_t lastSeen = -1;
    GopInfo g;
    for (;; blockPos += int64_t(kBlockSize), first = 0) {
        if (blockPos >= info.fileSize || !ReadBlock(blockPos, block) || block.empty()) break;
        for (size_t at = first; at < block.size(); at += kPackSize) {
            const auto pack = std::span<const uint8_t>(block).subspan(at, std::min(kPackSize, block.size() - at));
            const int64_t packPos = blockPos + int64_t(at);
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const auto pics = PicturesOf(pack.subspan(p.payload, p.PayloadSize()),
                                         [&](uint8_t* o, size_t n) { return NextVideoHead(packPos, o, n); });
            for (const Picture& pic : pics) {
                const bool hasPts = pic.ownPts && p.hasPts;
                // An I picture without a stamp is dated from the first stamped picture after it, by their
                // places in display order (the next GOP's count on from this one's last).
                if (firstI && !dated && hasPts) {
                    const int apart = secondI || (pic.type == kPictureI && !secondI)
                                          ? maxReference + 1 + pic.temporalReference - firstReference
                                          : pic.temporalReference - firstReference;
                    g.firstPts = p.pts - int64_t(apart) * info.frameDuration;
                    dated = true;
                }
                if (firstI && !secondI && pic.type != kPictureI)
                    maxReference = std::max(maxReference, pic.temporalReference);
                if (!firstI && pic.type == kPictureI) {
                    firstI = leadingB = true;
                    // Coded as I B B P B B, then I B B P, the count runs 1 for the I, nothing for
                    // its two B pictures, 3 more for P B B, and 2 for the B pictures after the
                    // next I: 6 frames.
                    g.count = 1;
                    g.start = packPos;
                    // Without a stamp this is a placeholder just past the last time seen. It
                    // survives only if no stamped picture turns up before the scan returns.
                    g.firstPts = hasPts ? p.pts : lastSeen + 3;
                    dated = hasPts;
                    firstReference = maxReference = pic.temporalReference;
                } else if (firstI && !secondI) {
                    if (pic.type == kPictureI) {
                        secondI = true;
                        g.end = packPos;
                    } else if (pic.type == kPictureB && leadingB) {
                        // B pictures coded right after the I are shown before it: the previous GOP's.
                    } else {
                        ++g.count;
                        if (pic.type != kPictureB) leadingB = false;
                    }
                } else if (secondI) {
                    // The dating step above has already run for this picture, so its stamp can
                    // still serve as the last chance to date the GOP.
                    if (pic.type != kPictureB) {
                        gop = g;
                        return true;
                    }
                    ++g.count; // shown before the next I, so this GOP's
                }
                if (hasPts && (p.pts > lastSeen || pic.type == kPictureI)) lastSeen = p.pts;
                else if (!hasPts && pic.type == kPictureP && lastSeen >= 0) lastSeen += 2;
            }
        }
        if (block.size() < kBlockSize) break;
    }
    if (!firstI) return false;
    if (!secondI) g.end = std::min(info.fileSize, blockPos + int64_t(block.size()));
    gop = g;
    return true;
}

bool PSIndexer::FindLastGop(PSStreamInfo& info)
{
    if (info.fileSize < int64_t(kPackSize)) return false;
    // Subtracting a pack first makes a file of exactly two blocks start at the second one and not
    // at an empty third.
    int64_t blockPos = (info.fileSize - int64_t(kPackSize)) / int64_t(kBlockSize) * int64_t(kBlockSize);
    std::vector<uint8_t> block;
    int32_t count = 0, sinceP = 0;
    bool stamped = false;
    int64_t stampedPts = 0;
    int stampedReference = 0;
    // The head of the video payload met last (the one that follows in the file), for straddles.
    uint8_t head[kPictureStraddle] = {};
    size_t headSize = 0;
    for (int n = 0; n < kMaxBackBlocks && blockPos >= 0; ++n, blockPos -= int64_t(kBlockSize)) {
        if (!ReadBlock(blockPos, block) || block.empty()) return false;
        const size_t packs = (block.size() + kPackSize - 1) / kPackSize;
        for (size_t k = packs; k-- > 0;) {
            const size_t at = k * kPackSize;
            const auto pack = std::span<const uint8_t>(block).subspan(at, std::min(kPackSize, block.size() - at));
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const auto payload = pack.subspan(p.payload, p.PayloadSize());
            std::vector<PictureStart> starts;
            ForEachPictureStart(payload, std::span<const uint8_t>(head, headSize),
                                [&](const PictureStart& s) { starts.push_back(s); });
            // Saved after the search above, which needs the head of the payload that follows this
            // one. Going backwards, that payload has already been visited, so no lookahead read is
            // needed.
            headSize = std::min(payload.size(), sizeof head);
            std::memcpy(head, payload.data(), headSize);
            for (size_t i = starts.size(); i-- > 0;) {
                const int type = starts[i].type;
                // A stamped picture of the GOP (coded after its I picture) dates an I picture without one.
                if (i == 0 && p.hasPts && type != kPictureI) {
                    stamped = true;
                    stampedPts = p.pts;
                    stampedReference = starts[i].temporalReference;
                }
                ++count;
                if (type == kPictureP) sinceP = 0;
                else if (type != kPictureI) ++sinceP;
                if (type == kPictureI) {
                    info.lastGopStart = blockPos + int64_t(at);
                    int64_t pts = 0;
                    if (i == 0 && GetPackPts(pack, pts)) info.lastGopFirstPts = pts;
                    else if (stamped)
                        info.lastGopFirstPts =
                            stampedPts - int64_t(stampedReference - starts[i].temporalReference) * info.frameDuration;
                    else info.lastGopFirstPts = 0;
                    // The frames shown from the I picture on: not the B pictures coded after it.
                    info.lastGopCount = count - sinceP;
                    return true;
                }
            }
        }
    }
    return false;
}

// Sets soundEnd to the end of the last pack that carries the file's kind of audio, so audioKind
// must be known first.
void PSIndexer::FindSoundEnd(PSStreamInfo& info)
{
    // As far back as the last GOP is looked for; sound that ends before that ends before the scan's edge.
    info.soundEnd = info.fileSize;
    if (info.fileSize < int64_t(kPackSize)) return;
    int64_t blockPos = (info.fileSize - int64_t(kPackSize)) / int64_t(kBlockSize) * int64_t(kBlockSize);
    std::vector<uint8_t> block;
    for (int n = 0; n < kMaxBackBlocks && blockPos >= 0; ++n, blockPos -= int64_t(kBlockSize)) {
        if (!ReadBlock(blockPos, block) || block.empty()) return;
        for (size_t k = (block.size() + kPackSize - 1) / kPackSize; k-- > 0;) {
            const auto pack = std::span<const uint8_t>(block).subspan(k * kPackSize, std::min(kPackSize, block.size() - k * kPackSize));
            PesPacket p;
            if (FirstPacket(pack, p) != PacketStatus::Ok) continue;
            const uint8_t first = pack[p.payload];
            const bool sound = info.audioKind == kAudioMpeg ? p.streamId == kStreamMpegAudio
                                                            : p.streamId == kStreamPrivate1 &&
                                                                  first == (info.audioKind == kAudioAc3 ? kSubStreamAc3 : kSubStreamLpcm);
            if (!sound) continue;
            info.soundEnd = blockPos + int64_t(k * kPackSize) + int64_t(kPackSize);
            return;
        }
        // No sound in this block, so it ends no later than the block's start. This is also the
        // value left standing if the scan limit is reached or the next read fails.
        info.soundEnd = blockPos;
    }
}

// Tests whole packs only. A read failure counts as no record and does not make Load fail.
bool PSIndexer::SeesCameraRecord(const PSStreamInfo& info)
{
    std::vector<uint8_t> block;
    for (int64_t pos = 0; pos < std::min(info.fileSize, kCameraWindow); pos += int64_t(kBlockSize)) {
        if (!ReadBlock(pos, block) || block.empty()) return false;
        for (size_t at = 0; at + kPackSize <= block.size(); at += kPackSize)
            if (IsAriPack(std::span<const uint8_t>(block).subspan(at, kPackSize))) return true;
    }
    return false;
}

// The caller sets info.fileSize beforehand; the other fields are reset. The order matters:
// FindStreams needs the untimed flag, both GOP scans need the frame duration it finds, and
// FindSoundEnd needs the audio kind.
int32_t PSIndexer::Load(PSStreamInfo& info)
{
    const int64_t size = info.fileSize;
    info = PSStreamInfo{};
    info.fileSize = size;
    if (!DetectUntimed(info)) return kLoadSeekFailed;
    bool mpeg2Audio = false;
    // When neither stream is found the result is kLoadNoAudio; kLoadNoVideo is kept for files
    // where sound alone was found.
    if (!FindStreams(info, mpeg2Audio)) return info.audioFound && !info.videoFound ? kLoadNoVideo : kLoadNoAudio;
    // The output is a field of the very info being read. That works because ScanGop takes the
    // position by value and writes gop only as it returns.
    if (!ScanGop(info, info.firstGop.start, info.firstGop)) return kLoadNoVideo;
    if (!FindLastGop(info)) return kLoadNoLastGop;
    if (info.audioKind != kAudioAc3 && info.audioKind != kAudioMpeg && info.audioKind != kAudioLpcm)
        return kLoadBadAudioKind;
    info.cameraRecords = SeesCameraRecord(info);
    FindSoundEnd(info);
    return kLoadOk;
}

// Finds the GOP for a byte position by searching back to the nearest GOP start pack, then
// estimates which of its frames lies there. Positions up to the first GOP yield its first frame,
// and positions past the last block yield the last frame of the last GOP.
bool PSIndexer::LocateGop(const PSStreamInfo& info, int64_t position, GopInfo& gop, int32_t& frameIndex)
{
    const int64_t pack = position / int64_t(kPackSize) * int64_t(kPackSize);
    const int64_t blockPos = pack / int64_t(kBlockSize) * int64_t(kBlockSize);
    if (pack <= info.firstGop.start) {
        gop = info.firstGop;
        frameIndex = 0;
        return true;
    }
    if (blockPos >= info.fileSize) {
        gop.start = info.lastGopStart;
        gop.count = info.lastGopCount;
        gop.firstPts = info.lastGopFirstPts;
        gop.end = info.fileSize;
        frameIndex = std::max(0, info.lastGopCount - 1);
        return true;
    }
    std::vector<uint8_t> block;
    int64_t found = -1;
    for (int64_t b = blockPos; b >= 0 && found < 0; b -= int64_t(kBlockSize)) {
        if (!ReadBlock(b, block) || block.empty()) return false;
        const size_t packs = (block.size() + kPackSize - 1) / kPackSize;
        size_t k = packs - 1;
        // In the first block the search starts at the pack holding the position, since a later GOP
        // start would overshoot it. A short final block limits k further.
        if (b == blockPos) k = std::min(k, size_t(pack - blockPos) / kPackSize);
        for (;; --k) {
            const size_t at = k * kPackSize;
            const auto p = std::span<const uint8_t>(block).subspan(at, std::min(kPackSize, block.size() - at));
            uint8_t head[kPictureStraddle];
            const size_t headSize = info.untimed ? NextVideoHead(b + int64_t(at), head, sizeof head) : 0;
            if (IsGopStartPack(p, info.untimed, std::span<const uint8_t>(head, headSize))) {
                found = b + int64_t(at);
                break;
            }
            // k is unsigned, so it has to be tested before the decrement, which would otherwise
            // wrap around.
            if (k == 0) break;
        }
    }
    if (found < 0) return false;
    GopInfo g;
    if (!ScanGop(info, found, g)) return false;
    // Uses the count stored by Load, so the last GOP has the same length whichever path finds it.
    if (g.start >= info.lastGopStart) g.count = info.lastGopCount;
    gop = g;
    const int64_t span = g.end - g.start;
    frameIndex = 0;
    if (span > 0 && g.count > 0)
        frameIndex = int32_t(std::min<int64_t>(g.count - 1, std::max<int64_t>(0, pack - g.start) * g.count / span));
    return true;
}

// ---- PSPackParser ----------------------------------------------------------------------------------

void PSPackParser::Begin(int32_t frameIndex, int64_t gopFirstPts, int64_t ptsOffset)
{
    // Starts a new run, so state from an earlier position must not leak in. frameIndex is the
    // frame of the GOP that will get time zero, and gopFirstPts is moved onto the restamped
    // timeline that the other members use.
    m_frameIndex = frameIndex;
    m_gopFirstPts = gopFirstPts + ptsOffset;
    m_latestKnown = false;
    m_latestPts = 0;
    // -1 means no reference stamp yet, which keeps OnVideo from seeing a break at the run's first
    // packet.
    m_prevRefPts = -1;
    m_untimedRefs = 0;
    m_clock.Reset(m_info.frameDuration);
    m_ptsOffset = ptsOffset;
    m_videoStarted = m_videoNewSegment = false;
    m_audioWaiting = true;
    m_audioNewSegment = false;
    m_metaNewSegment = true;
    m_runCount = 0;
    m_runType = 0;
    m_runPts = m_runStoredPts = m_runPack = 0;
    m_anchorKnown = m_bPtsKnown = false;
    m_bPts = 0;
    m_recordJustLoaded = false;
    m_runEmitted = false;
    std::memset(m_meta, 0, kMetaHeaderSize);
    m_recordLength = 0;
    m_recordPosition = 0;
}

REFERENCE_TIME PSPackParser::TimeOf(int64_t pts) const
{
    // Turns 90 kHz ticks into 100 ns units, counted from the target frame. With a frame duration
    // of 3600 the target frame gets 4 * 1000 / 9 = 444, and the frame before it a negative time,
    // -399555.
    return (pts - m_info.frameDuration * m_frameIndex - m_gopFirstPts + 4) * 1000 / 9;
}

void PSPackParser::Restamp(std::span<uint8_t> pack, const PesPacket& p)
{
    // Writes into the pack itself while p keeps the stored values, so callers must add m_ptsOffset
    // to p.pts themselves.
    if (!p.hasPts || m_ptsOffset == 0) return;
    WriteTimeStamp(&pack[p.ptsOffset], p.pts + m_ptsOffset);
    if (p.hasDts) WriteTimeStamp(&pack[p.dtsOffset], p.dts + m_ptsOffset);
}

// Handles the first packet of the pack and may modify the pack's bytes in place. Packs have to
// arrive in file order, because the picture run, the time offset and the current camera record
// carry over from one to the next.
void PSPackParser::ProcessPack(std::span<uint8_t> pack, int64_t packPos, const Lookahead& next)
{
    PesPacket p;
    if (FirstPacket(pack, p) != PacketStatus::Ok) return;
    const auto payload = pack.subspan(p.payload, p.PayloadSize());
    switch (p.streamId) {
    case kStreamVideo: OnVideo(pack, p, packPos, next); return;
    case kStreamMpegAudio:
        Restamp(pack, p);
        if (m_info.audioKind == kAudioMpeg) OnAudio(pack, p, 0, false);
        return;
    case kStreamPrivate1:
        Restamp(pack, p);
        if (IsAriPayload(payload)) {
            // The gathered run belongs to the record still in m_meta, so it has to be sent before
            // the copy below overwrites that record.
            DeliverMetaRun(packPos + int64_t(kPackSize));
            std::memcpy(m_meta + kMetaHeaderSize, AriRecordOf(payload).data(), kAriRecordSize);
            m_recordJustLoaded = true;
            m_recordLength = int32_t(kAriRecordSize);
            m_recordPosition = packPos;
            return;
        }
        // Only the sub-stream of the kind the file's audio is.
        if (payload[0] == kSubStreamAc3 && m_info.audioKind == kAudioAc3) OnAudio(pack, p, 4, true);
        else if (payload[0] == kSubStreamLpcm && m_info.audioKind == kAudioLpcm) OnAudio(pack, p, 7, false);
        return;
    default: return;
    }
}

// Works in three stages: adjust the time offset if the clock broke, give each picture a time, then
// cut the payload into one sample per picture.
void PSPackParser::OnVideo(std::span<uint8_t> pack, const PesPacket& p, int64_t packPos, const Lookahead& next)
{
    const int64_t dur = m_info.frameDuration;
    const auto payload = pack.subspan(p.payload, p.PayloadSize());
    const auto pics = PicturesOf(std::span<const uint8_t>(payload), [&](uint8_t* o, size_t n) -> size_t {
        return next ? next(packPos, o, n) : 0;
    });
    if (p.ptsDtsFlags == 3) {
        const int64_t current = p.pts + m_ptsOffset;
        // Positive when time runs backwards. That direction has the fixed limit of 3 frames, while
        // the forward limit grows: with a duration of 3600 and two unstamped references it is
        // 10800 * 3 = 32400.
        const int64_t jump = m_prevRefPts - current;
        // A reference picture whose PES had no PTS still took its frames: the gap it leaves is no break.
        const int64_t limit = 3 * dur * (1 + int64_t(m_untimedRefs));
        if (m_prevRefPts >= 0 && (jump > 3 * dur || -jump > limit)) {
            // The new recording's first picture goes on one frame after the latest one shown: its reference
            // picture after the B pictures an open GOP shows before it.
            int64_t before = 0;
            if (!pics.empty() && pics[0].type == kPictureI) {
                const size_t gop = FindStartCode(payload.first(pics[0].offset), 0xB8);
                // Bit 0x40 of the byte 7 places into the GOP header is the closed-GOP flag. Only
                // an open GOP has B pictures to make room for.
                if (gop != npos && gop + 8 <= payload.size() && (payload[gop + 7] & 0x40) == 0)
                    before = std::clamp(pics[0].temporalReference, 0, 2);
            }
            const int64_t latest = m_latestKnown ? std::max(m_latestPts, m_prevRefPts) : m_prevRefPts;
            m_ptsOffset += latest + dur * (1 + before) - current;
        }
    }
    // Has to follow the break check, so that this packet already carries the new offset.
    Restamp(pack, p);
    const int64_t restamped = p.pts + m_ptsOffset;
    if (p.ptsDtsFlags == 3) {
        m_prevRefPts = restamped;
        m_untimedRefs = 0;
    }

    // Each picture's time: its own PTS, or, when the muxer left it out (a second picture starting in the
    // packet, or a stream that stamps only some pictures), the one its place in the GOP's display order
    // gives it, else the one it has in the run of pictures around it. An untimed picture would take its
    // decoder's guess, which need not be the time a start in the middle of a GOP marks as before the target.
    struct Timed {
        bool known = false;
        int64_t pts = 0;
    };
    std::vector<Timed> times(pics.size());
    // Where the video this run delivers begins: the headers in front of its first I picture (the bytes
    // before them finish a picture of the GOP before, which the decoder would take for this one's start).
    size_t videoFrom = 0, firstDelivered = 0;
    // Reports a GOP header to the clock before the picture it precedes. The 3 extra bytes let a
    // start code beginning just before `to` fit into the searched range.
    const auto gopHeaderIn = [&](size_t from, size_t to) {
        if (from < to && FindStartCode(payload.first(std::min(payload.size(), to + 3)), 0xB8, from) != npos)
            m_clock.GopHeader();
    };
    for (size_t k = 0; k < pics.size(); ++k) {
        const Picture& pic = pics[k];
        const bool ownPts = pic.ownPts && p.hasPts;
        gopHeaderIn(k == 0 ? 0 : pics[k - 1].offset + 4, pic.offset);
        // The run's first I picture without a stamp is at the time the index found for it.
        if (!m_videoStarted && pic.type == kPictureI && !ownPts)
            m_clock.Suggest(pic.temporalReference, m_gopFirstPts);
        int64_t ordered = 0;
        // The clock is told of stamped pictures too, as they anchor the order from which unstamped
        // ones are dated.
        const bool orderKnown = m_clock.Picture(pic.type, pic.temporalReference, ownPts ? &restamped : nullptr, ordered);
        bool known = false;
        int64_t pts = 0;
        if (pic.type == kPictureI || pic.type == kPictureP) {
            if (!m_recordJustLoaded) DeliverMetaRun(packPos);
            m_recordJustLoaded = false;
            // A run is a reference picture plus the B pictures coded after it. Its length is kept,
            // since it is also the distance in frames to the next reference picture.
            const int32_t previous = m_runCount;
            m_runCount = 1;
            m_runType = pic.type;
            m_runPack = packPos;
            m_runEmitted = false;
            // The B pictures that follow are shown after the previous reference picture.
            m_bPts = m_runPts;
            m_bPtsKnown = m_anchorKnown;
            if (ownPts) {
                m_runPts = restamped;
                m_runStoredPts = p.pts;
                m_anchorKnown = true;
            } else if (orderKnown) {
                m_runPts = ordered;
                // Takes the offset off again, because the stored PTS is on the file's own
                // timeline.
                m_runStoredPts = ordered - m_ptsOffset;
                m_anchorKnown = true;
                // A reference picture dated by its order is one to measure the next stamped one from.
                m_prevRefPts = ordered;
                m_untimedRefs = 0;
            } else {
                ++m_untimedRefs;
                // A P picture at 18000 followed by two B pictures is a run of 3, so the next
                // reference is shown at 18000 + 3 * 3600 = 28800. If no anchor is known the sum
                // still advances, but the picture is delivered without a time.
                m_runPts += dur * previous;
                m_runStoredPts += dur * previous;
            }
            known = m_anchorKnown;
            pts = m_runPts;
        } else {
            ++m_runCount;
            if (ownPts || orderKnown) {
                m_bPts = ownPts ? restamped : ordered;
                m_bPtsKnown = true;
            } else {
                m_bPts += dur;
            }
            known = m_bPtsKnown;
            pts = m_bPts;
        }
        times[k] = {known, pts};
        // Keeps the highest time shown, which a break continues from; coded order is not display
        // order, so the last picture is not enough.
        if (known && (!m_latestKnown || pts > m_latestPts)) {
            m_latestPts = pts;
            m_latestKnown = true;
        }
        if (pic.type == kPictureI) {
            FixWideAspect(payload, kSequenceSearch);
            if (!m_videoStarted) {
                m_videoStarted = m_videoNewSegment = true;
                firstDelivered = k;
                // From its sequence header, else its GOP header, else its own start code.
                const size_t gap = k == 0 ? 0 : pics[k - 1].offset + 4;
                const auto before = payload.first(pic.offset);
                videoFrom = pic.offset;
                for (const uint8_t code : {uint8_t(0xB3), uint8_t(0xB8)}) {
                    const size_t header = FindStartCode(before, code, gap);
                    if (header != npos) {
                        videoFrom = header;
                        break;
                    }
                }
            }
        }
    }
    // A GOP header after the last picture start belongs to a picture in a later packet, so the
    // clock must hear of it now.
    gopHeaderIn(pics.empty() ? 0 : pics.back().offset + 4, payload.size());
    if (!m_videoStarted) return; // video before the first I picture is dropped
    if (pics.empty()) {
        // No picture starts here, so the bytes continue the current picture and carry no time of
        // their own.
        m_sink.DeliverVideo(payload.data(), payload.size(), nullptr, m_videoNewSegment);
        m_videoNewSegment = false;
        return;
    }
    // A sample from each picture's start code on, with that picture's time: the decoder gives a picture
    // the time of the sample its start code lies in, and the one the time marks as before the target is
    // then known by it and not shown. The bytes before the first start code go with the first picture.
    for (size_t k = firstDelivered, from = videoFrom; k < pics.size(); ++k) {
        const size_t to = k + 1 < pics.size() ? pics[k + 1].offset : payload.size();
        REFERENCE_TIME t = 0;
        if (times[k].known) t = TimeOf(times[k].pts);
        m_sink.DeliverVideo(payload.data() + from, to - from, times[k].known ? &t : nullptr, m_videoNewSegment);
        m_videoNewSegment = false;
        from = to;
    }
}

// Holds sound back until a stamped packet at or after the GOP's first PTS, then passes on what
// follows. `skip` is the sub-stream header length to strip.
void PSPackParser::OnAudio(std::span<uint8_t> pack, const PesPacket& p, size_t skip, bool firstNeedsPointer)
{
    const auto payload = pack.subspan(p.payload, p.PayloadSize());
    const int64_t restamped = p.pts + m_ptsOffset;
    bool timed = false;
    if (p.hasPts && restamped >= m_gopFirstPts) {
        if (m_audioWaiting && firstNeedsPointer) {
            // The first AC-3 packet delivered starts at its first frame, which the pointer places.
            const size_t pointer = payload.size() >= 4 ? ((size_t(payload[2]) << 8) | payload[3]) : 0;
            // Returns with m_audioWaiting still set, so the next stamped packet gets the chance to
            // be the first.
            if (pointer == 0 || pointer + 3 >= payload.size()) return;
            skip = pointer + 3;
        }
        m_audioNewSegment = m_audioWaiting;
        m_audioWaiting = false;
        timed = true;
    }
    if (m_audioWaiting || skip >= payload.size()) return;
    REFERENCE_TIME t = timed ? TimeOf(restamped) : 0;
    m_sink.DeliverAudio(payload.data() + skip, payload.size() - skip, timed ? &t : nullptr, m_audioNewSegment);
}

// Sends one metadata sample per picture of the run, in display order. The reference picture is
// shown after its B pictures, so it comes last and the other times are counted back from it.
// `position` is where the run's bytes end.
void PSPackParser::DeliverMetaRun(int64_t position)
{
    const int32_t n = m_runCount;
    if (n <= 0) return;
    m_runEmitted = true;
    const int64_t dur = m_info.frameDuration;
    int64_t firstRestamped = m_runPts - int64_t(n - 1) * dur;
    int64_t firstStored = m_runStoredPts - int64_t(n - 1) * dur;
    if (firstRestamped < 0) firstRestamped = 0;
    if (firstStored < 0) firstStored = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int64_t restamped = firstRestamped + int64_t(k) * dur;
        MetaHeader h;
        h.frameRateCode = m_info.frameRateCode;
        h.pictureType = k == n - 1 ? m_runType : kPictureB;
        // Spreads the run's bytes evenly backwards from its reference pack. With m_runPack 100000,
        // position 130000 and n = 3, the estimates are 80000, 90000 and 100000.
        h.estimatedPosition = std::max<int64_t>(0, m_runPack - (position - m_runPack) * int64_t(n - 1 - k) / n);
        h.storedPts = firstStored + int64_t(k) * dur;
        // A time below the file's first PTS is taken as having passed the counter's wrap, so one
        // wrap is added before subtracting.
        h.relativePts = restamped + (restamped < m_info.firstVideoPts ? kPtsWrap : 0) - m_info.firstVideoPts;
        h.recordPosition = m_recordPosition;
        h.recordLength = m_recordLength;
        WriteMetaHeader(h, m_meta);
        // The header is rewritten for each picture in front of the same camera record. Until a
        // record has been loaded m_recordLength is 0 and the header goes out alone.
        m_sink.DeliverMeta(m_meta, kMetaHeaderSize + size_t(m_recordLength), TimeOf(restamped), m_metaNewSegment);
        m_metaNewSegment = false;
    }
}

void PSPackParser::EndOfFile(int64_t position)
{
    // A run a camera pack has just sent is not sent twice.
    if (!m_runEmitted) DeliverMetaRun(position);
}

} // namespace ps
