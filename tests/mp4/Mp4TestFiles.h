#pragma once
// Builds small MP4/MOV byte layouts for the tests: boxes, sample entries and whole files with tracks.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mp4test
{

using Bytes = std::vector<uint8_t>;

inline void Put8(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
}
inline void Put16(Bytes &b, uint32_t v)
{
    Put8(b, v >> 8);
    Put8(b, v);
}
inline void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v >> 16);
    Put16(b, v);
}
inline void Put64(Bytes &b, uint64_t v)
{
    Put32(b, uint32_t(v >> 32));
    Put32(b, uint32_t(v));
}
inline void PutStr(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}
inline void Append(Bytes &b, const Bytes &more)
{
    b.insert(b.end(), more.begin(), more.end());
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        Append(out, p);
    return out;
}

// A box with a 32-bit size; the type may hold any four bytes (such as "\xA9xyz").
inline Bytes Box(const std::string &type, const Bytes &payload)
{
    Bytes b;
    Put32(b, uint32_t(8 + payload.size()));
    PutStr(b, type.substr(0, 4));
    Append(b, payload);
    return b;
}

inline Bytes FullBox(const std::string &type, uint8_t version, uint32_t flags, const Bytes &payload)
{
    Bytes p;
    Put8(p, version);
    Put8(p, flags >> 16);
    Put16(p, flags);
    Append(p, payload);
    return Box(type, p);
}

// 'tkhd' version 0 with the enabled flag and a transformation matrix (a, b, c, d in 16.16).
inline Bytes Tkhd(bool enabled, int32_t a = 0x10000, int32_t b = 0, int32_t c = 0, int32_t d = 0x10000)
{
    Bytes p(36, 0);        // times, track id, reserved, duration, reserved, layer, group, volume, reserved
    Put32(p, uint32_t(a)); // matrix at payload offset 40 (after the 4 version/flag bytes)
    Put32(p, uint32_t(b));
    Put32(p, 0);
    Put32(p, uint32_t(c));
    Put32(p, uint32_t(d));
    Put32(p, 0);
    Put32(p, 0);
    Put32(p, 0);
    Put32(p, 0x40000000);
    Put32(p, 0);
    Put32(p, 0);
    return FullBox("tkhd", 0, enabled ? 3 : 2, p);
}

// Visual sample entry: 78 bytes of fields, then children.
inline Bytes VideoEntry(const std::string &type, uint16_t width, uint16_t height, const Bytes &children = {},
                        uint16_t depth = 24)
{
    Bytes p(24, 0);
    p[7] = 1; // data reference index
    Put16(p, width);
    Put16(p, height);
    Put32(p, 0x00480000);
    Put32(p, 0x00480000);
    Put32(p, 0);
    Put16(p, 1);
    p.resize(p.size() + 32, 0);
    Put16(p, depth);
    Put16(p, 0xFFFF);
    Append(p, children);
    return Box(type, p);
}

// Sound sample entry version 0 (28 bytes of fields), then children.
inline Bytes SoundEntry(const std::string &type, uint16_t channels, uint16_t bits, uint16_t rate,
                        const Bytes &children = {}, uint16_t version = 0, size_t extraFields = 0)
{
    Bytes p(8, 0);
    p[7] = 1;
    Put16(p, version);
    Put16(p, 0);
    Put32(p, 0);
    Put16(p, channels);
    Put16(p, bits);
    Put32(p, 0);
    Put16(p, rate);
    Put16(p, 0);
    p.resize(p.size() + extraFields, 0);
    Append(p, children);
    return Box(type, p);
}

// An 'esds' with an ES_Descriptor, a DecoderConfigDescriptor of the object type and, when given, a
// DecoderSpecificInfo.
inline Bytes Esds(uint8_t objectType, const Bytes &dsi, uint32_t maxBitRate = 0, uint32_t avgBitRate = 0,
                  bool withDsi = true)
{
    Bytes dcd;
    Put8(dcd, objectType);
    Put8(dcd, 0x15);
    Put8(dcd, 0);
    Put16(dcd, 0);
    Put32(dcd, maxBitRate);
    Put32(dcd, avgBitRate);
    if (withDsi) {
        Put8(dcd, 5);
        Put8(dcd, uint8_t(dsi.size()));
        Append(dcd, dsi);
    }
    Bytes es;
    Put16(es, 1);
    Put8(es, 0);
    Put8(es, 4);
    Put8(es, uint8_t(dcd.size()));
    Append(es, dcd);
    Bytes p;
    Put8(p, 3);
    Put8(p, uint8_t(es.size()));
    Append(p, es);
    return FullBox("esds", 0, 0, p);
}

inline Bytes Stsd(std::initializer_list<Bytes> entries)
{
    Bytes p;
    Put32(p, uint32_t(entries.size()));
    for (const Bytes &e : entries)
        Append(p, e);
    return FullBox("stsd", 0, 0, p);
}

struct TrackLayout {
    Bytes tkhd = Tkhd(true);
    Bytes sampleEntry;
    Bytes stsdOverride; // a whole 'stsd' instead of one built from sampleEntry
    std::vector<Bytes> samples;
    uint32_t timeScale = 1000;
    uint32_t delta = 40;
    Bytes elst;        // optional 'elst' box
    Bytes extraStbl;   // more boxes for 'stbl' ('stss', 'ctts')
    bool cctk = false; // written as 'cctk' instead of 'trak'
};

struct MovieLayout {
    std::string firstBox = "ftyp";
    uint32_t movieTimeScale = 1000;
    uint64_t creationTime = 0;
    uint32_t duration = 1000;
    std::vector<TrackLayout> tracks;
    Bytes moovExtra; // boxes appended to 'moov' after the tracks
    Bytes fileExtra; // boxes appended after 'moov'
};

// A whole file: first box, 'mdat' with every sample (one chunk per sample), 'moov'.
inline Bytes MakeMovieFile(const MovieLayout &shape)
{
    Bytes file;
    if (shape.firstBox == "ftyp") {
        Bytes p;
        PutStr(p, "isom");
        Put32(p, 0x200);
        PutStr(p, "isommp41");
        Append(file, Box("ftyp", p));
    } else {
        Append(file, Box(shape.firstBox, {}));
    }
    Bytes mdat;
    std::vector<std::vector<uint32_t>> offsets;
    size_t mdatStart = file.size() + 8;
    for (const TrackLayout &t : shape.tracks) {
        offsets.emplace_back();
        for (const Bytes &s : t.samples) {
            offsets.back().push_back(uint32_t(mdatStart + mdat.size()));
            Append(mdat, s);
        }
    }
    Append(file, Box("mdat", mdat));
    Bytes moov;
    {
        Bytes p;
        Put32(p, uint32_t(shape.creationTime));
        Put32(p, uint32_t(shape.creationTime));
        Put32(p, shape.movieTimeScale);
        Put32(p, shape.duration);
        p.resize(p.size() + 80, 0);
        Append(moov, FullBox("mvhd", 0, 0, p));
    }
    for (size_t ti = 0; ti < shape.tracks.size(); ++ti) {
        const TrackLayout &t = shape.tracks[ti];
        Bytes stts, stsc, stsz, stco;
        Put32(stts, 1);
        Put32(stts, uint32_t(t.samples.size()));
        Put32(stts, t.delta);
        Put32(stsc, 1);
        Put32(stsc, 1);
        Put32(stsc, 1);
        Put32(stsc, 1);
        Put32(stsz, 0);
        Put32(stsz, uint32_t(t.samples.size()));
        for (const Bytes &s : t.samples)
            Put32(stsz, uint32_t(s.size()));
        Put32(stco, uint32_t(t.samples.size()));
        for (uint32_t o : offsets[ti])
            Put32(stco, o);
        Bytes stbl =
            Cat({t.stsdOverride.empty() ? Stsd({t.sampleEntry}) : t.stsdOverride, FullBox("stts", 0, 0, stts),
                 FullBox("stsc", 0, 0, stsc), FullBox("stsz", 0, 0, stsz), FullBox("stco", 0, 0, stco), t.extraStbl});
        Bytes mdhd;
        Put32(mdhd, 0);
        Put32(mdhd, 0);
        Put32(mdhd, t.timeScale);
        Put32(mdhd, uint32_t(t.samples.size() * t.delta));
        Put32(mdhd, 0);
        Bytes mdia = Cat({FullBox("mdhd", 0, 0, mdhd), Box("minf", Box("stbl", stbl))});
        Bytes trak = t.tkhd;
        if (!t.elst.empty())
            Append(trak, Box("edts", t.elst));
        Append(trak, Box("mdia", mdia));
        Append(moov, Box(t.cctk ? "cctk" : "trak", trak));
    }
    Append(moov, shape.moovExtra);
    Append(file, Box("moov", moov));
    Append(file, shape.fileExtra);
    return file;
}

// A minimal 'avcC' with one sequence and one picture parameter set.
inline Bytes AvcC(const Bytes &sps, const Bytes &pps, uint8_t lengthSizeMinusOne = 3)
{
    Bytes p = {1,
               sps.size() > 1 ? sps[1] : uint8_t(0x42),
               0,
               sps.size() > 3 ? sps[3] : uint8_t(30),
               uint8_t(0xFC | lengthSizeMinusOne),
               0xE1};
    Put16(p, uint32_t(sps.size()));
    Append(p, sps);
    Put8(p, 1);
    Put16(p, uint32_t(pps.size()));
    Append(p, pps);
    return p;
}

} // namespace mp4test

namespace mp4test
{

// A 'meta' box with an 'mdta' handler, keys and their UTF-8 values; as an ISO full box or a QuickTime box.
inline Bytes MdtaMeta(const std::vector<std::pair<std::string, std::string>> &items, bool fullBox)
{
    Bytes hdlr(4, 0);
    PutStr(hdlr, "mdta");
    hdlr.resize(hdlr.size() + 12, 0);
    Bytes keys;
    Put32(keys, 0);
    Put32(keys, uint32_t(items.size()));
    Bytes ilst;
    uint32_t index = 1;
    for (const auto &[key, value] : items) {
        Put32(keys, uint32_t(8 + key.size()));
        PutStr(keys, "mdta");
        PutStr(keys, key);
        Bytes data;
        Put32(data, 1);
        Put32(data, 0);
        PutStr(data, value);
        Bytes item = Box("data", data);
        Bytes wrapped;
        Put32(wrapped, uint32_t(8 + item.size()));
        Put32(wrapped, index++);
        Append(wrapped, item);
        Append(ilst, wrapped);
    }
    Bytes children = Cat({FullBox("hdlr", 0, 0, hdlr), Box("keys", keys), Box("ilst", ilst)});
    return fullBox ? FullBox("meta", 0, 0, children) : Box("meta", children);
}

// A user-data text item: length, language code, text.
inline Bytes UdtaText(const std::string &type, const std::string &text, uint16_t language = 0x15C7)
{
    Bytes p;
    Put16(p, uint32_t(text.size()));
    Put16(p, language);
    PutStr(p, text);
    return Box(type, p);
}

inline TrackLayout VideoTrack(int samples = 3)
{
    TrackLayout t;
    t.sampleEntry = VideoEntry("mp4v", 64, 48, Esds(0x20, {0, 0, 1, 0xB0, 1}));
    for (int i = 0; i < samples; ++i)
        t.samples.push_back(Bytes{0, 0, 1, 0xB6, uint8_t(i)});
    return t;
}

inline TrackLayout PcmTrack(const std::string &type, uint16_t channels, uint16_t bits, int frames)
{
    TrackLayout t;
    t.sampleEntry = SoundEntry(type, channels, bits, 48000);
    t.timeScale = 48000;
    t.delta = 1;
    for (int i = 0; i < frames; ++i)
        t.samples.push_back(Bytes(size_t(channels * bits / 8), uint8_t(i)));
    return t;
}

} // namespace mp4test
