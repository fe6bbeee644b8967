#!/usr/bin/env python3
"""Makes AVCHD-like clips for the tests from a transport stream the ffmpeg command encoded.

The ffmpeg stream gives the H.264 access units (with access-unit delimiters, no SEI) and the audio
PES packets with their time stamps. This tool puts an SEI NAL unit with the camera's MDPM record in
front of the first slice of every picture and writes the stream again as a camcorder lays it out:
PAT and PMT, video on PID 0x1011, audio on PID 0x1100, the PCR on a PID of its own (0x1001), and
188-, 192- (arrival time stamp first) or 204-byte packets.

    avchd_clip.py SOURCE.ts OUT [--packet 188|192|204] [--junk N] [--mdpm synthetic|none|FIXTURE]
                  [--start 'YYYY-MM-DD hh:mm:ss'] [--pts-base TICKS] [--gps-base DEG]

--mdpm synthetic writes per picture a date and time that steps each second (from --start), a time
zone byte, exposure entries (0x70, 0x71, 0x7F, 0xA1), a timecode (0x13), a maker (0xE0) and GPS
entries (0xB0 to 0xC4), in ascending tag order as cameras write them; FIXTURE names a camera file
whose MDPM record is copied into every picture. A JSON side file OUT.json lists, per picture in
display order, the entries written, so tests know what each frame carries.
"""
import argparse
import datetime
import json
import struct
import sys

UUID_MDPM = bytes.fromhex("17ee8c60f84d11d98cd60800200c9a66") + b"MDPM"
VIDEO_PID, AUDIO_PID, PCR_PID, PMT_PID = 0x1011, 0x1100, 0x1001, 0x0100


# ---- reading the source stream -------------------------------------------------------------

def packet_layout(data):
    for size, prefix in ((188, 0), (192, 4), (204, 0)):
        if all(len(data) > prefix + k * size and data[prefix + k * size] == 0x47 for k in range(4)):
            return size, prefix
    raise SystemExit("not a transport stream")


def read_pes_time(b):
    return (((b[0] >> 1) & 7) << 30) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)


def demux(path):
    """The PES packets of each PID: list of [pts, dts, payload]."""
    data = open(path, "rb").read()
    size, prefix = packet_layout(data)
    streams = {}
    for at in range(0, len(data) - size + 1, size):
        p = data[at + prefix:at + prefix + 188]
        if p[0] != 0x47:
            continue
        pid = ((p[1] & 0x1F) << 8) | p[2]
        afc = (p[3] >> 4) & 3
        off = 4
        if afc & 2:
            off += 1 + p[4]
        if not afc & 1 or off >= 188:
            continue
        payload = p[off:]
        if p[1] & 0x40:
            if payload[:3] != b"\0\0\1":
                continue
            flags, hlen = payload[7], payload[8]
            pts = read_pes_time(payload[9:14]) if flags & 0x80 else None
            dts = read_pes_time(payload[14:19]) if flags & 0xC0 == 0xC0 else pts
            streams.setdefault(pid, []).append([pts, dts, bytearray(payload[9 + hlen:])])
        elif pid in streams and streams[pid]:
            streams[pid][-1][2] += payload
    return streams


def nal_units(es):
    """(start of the start code, start of the NAL header) of every NAL unit."""
    out, i, n = [], 0, len(es)
    while True:
        i = es.find(b"\0\0\1", i)
        if i < 0:
            return out
        s = i - 1 if i > 0 and es[i - 1] == 0 else i
        out.append((s, i + 3))
        i += 3


def unescape(b):
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x == 3:
            zeros = 0
            continue
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


def escape(b):
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


def fixture_mdpm(path):
    """The MDPM record (count byte and entries) of the first SEI that carries one."""
    es = b"".join(bytes(x[2]) for x in demux(path).get(VIDEO_PID, []))
    units = nal_units(es)
    for k, (s, h) in enumerate(units):
        if es[h] & 0x1F != 6:
            continue
        end = units[k + 1][0] if k + 1 < len(units) else len(es)
        rbsp = unescape(es[h + 1:end])
        pos = 0
        while pos < len(rbsp):
            t = 0
            while pos < len(rbsp) and rbsp[pos] == 0xFF:
                t += 255
                pos += 1
            if pos >= len(rbsp):
                break
            t += rbsp[pos]
            pos += 1
            sz = 0
            while pos < len(rbsp) and rbsp[pos] == 0xFF:
                sz += 255
                pos += 1
            if pos >= len(rbsp):
                break
            sz += rbsp[pos]
            pos += 1
            body = rbsp[pos:pos + sz]
            if t == 5 and body[:20] == UUID_MDPM:
                rec = body[20:]
                n = min(rec[0], (len(rec) - 1) // 5)
                return [tuple(rec[1 + 5 * i:6 + 5 * i]) for i in range(n)]
            pos += sz
    raise SystemExit("no MDPM in " + path)


# ---- the camera record -----------------------------------------------------------------------

def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def rational16(num, den):
    return [num >> 8, num & 0xFF, den >> 8, den & 0xFF]


# Values that cycle from second to second, each a code the camera record knows.
IRIS_CODES = [10, 12, 16, 24, 8]           # f2.4, f2.8, f4.0, f8.0, f2.0: table entries that round as 2^(c/8) does
GAIN_CODES = [4, 0, 6, 1, 2]               # 9, -3, 15, 0, 3 dB
EXPOSURE_MODES = [0, 1, 2, 3, 4]           # auto, gain, shutter, iris, manual
WHITE_BALANCE = [0x00, 0x20, 0x40, 0x64, 0x00]  # auto, hold, one-push, daylight ("sunlight"), auto
FOCUS_BYTES = [0x51, 0xD0, 0x35, 0xC9, 0x20]     # auto 2.0 m, manual 0.20 m, ...
SHUTTER_RAW = [1125, 562, 28125 // 100, 28125 // 250, 28125 // 60]  # 1/25, 1/50, 1/100, 1/250, 1/60 s


def synthetic_entries(start, index, rate_num, rate_den, zone_byte, gps_base):
    second = index * rate_den // rate_num
    t = start + datetime.timedelta(seconds=second)
    k = second % 5
    frames = index - (second * rate_num + rate_den - 1) // rate_den
    lat_sec10 = 123 + index           # tenths of a second of arc, moving north
    lon_sec10 = 4567 + 2 * index
    e = [
        (0x13, bcd(frames % 100) & 0x3F, bcd(t.second), bcd(t.minute), bcd(t.hour)),
        (0x18, zone_byte, bcd(t.year // 100), bcd(t.year % 100), bcd(t.month)),
        (0x19, bcd(t.day), bcd(t.hour), bcd(t.minute), bcd(t.second)),
        (0x70, IRIS_CODES[k], (EXPOSURE_MODES[k] << 4) | GAIN_CODES[k], WHITE_BALANCE[k], FOCUS_BYTES[k]),
        (0x71, 0xFF, 0x80 if k % 2 else 0x3F, 0xFF, 0xFF),
        (0x7F, 0xFF, 0xFF, SHUTTER_RAW[k] & 0xFF, 0x80 | (SHUTTER_RAW[k] >> 8)),
        (0xA1, *rational16([28, 56, 80, 120, 40][k], 10)),
        (0xB0, 2, 2, 0, 0),
        (0xB1, ord("N" if gps_base >= 0 else "S"), 0, 0, 0),
        (0xB2, *rational16(abs(gps_base), 1)),
        (0xB3, *rational16(30, 1)),
        (0xB4, *rational16(lat_sec10, 10)),
        (0xB5, ord("W"), 0, 0, 0),
        (0xB6, *rational16(2, 1)),
        (0xB7, *rational16(7, 1)),
        (0xB8, *rational16(lon_sec10, 100)),
        (0xB9, 0 if k % 2 == 0 else 1, 0, 0, 0),
        (0xBA, *rational16(1234 + index, 10)),
        (0xC1, ord("KNK M"[k]), 0, 0, 0),
        (0xC2, *rational16(100 + 3 * index, 10)),
        (0xC3, ord("T" if k % 2 == 0 else "M"), 0, 0, 0),
        (0xC4, *rational16((3150 - index) % 3600, 10)),  # the bearing turns past north on long clips
        (0xE0, 0x01, 0x03, 0x00, 0x01),
    ]
    return e


def mdpm_sei(entries):
    rec = bytes([len(entries)]) + b"".join(bytes(x) for x in entries)
    payload = UUID_MDPM + rec
    msg = bytearray([5])
    size = len(payload)
    while size >= 255:
        msg.append(255)
        size -= 255
    msg.append(size)
    msg += payload
    msg.append(0x80)  # rbsp trailing bits
    return b"\0\0\0\1\x06" + escape(bytes(msg))


def insert_before_first_slice(au, sei):
    for s, h in nal_units(au):
        if au[h] & 0x1F in (1, 5):
            return bytes(au[:s]) + sei + bytes(au[s:])
    return bytes(au) + sei


# ---- writing the stream -------------------------------------------------------------------------

def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def section_packet(pid, table, cc):
    sec = table + struct.pack(">I", crc32_mpeg(table))
    body = bytes([0]) + sec
    return bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x10 | (cc & 0x0F)]) + body + b"\xFF" * (184 - len(body))


def pat():
    body = struct.pack(">HBBB", 1, 0xC1, 0, 0) + struct.pack(">HH", 1, 0xE000 | PMT_PID)
    return bytes([0x00, 0xB0 | ((len(body) + 4) >> 8), (len(body) + 4) & 0xFF]) + body


def pmt(audio_type):
    streams = struct.pack(">BHH", 0x1B, 0xE000 | VIDEO_PID, 0xF000)
    if audio_type:
        streams += struct.pack(">BHH", audio_type, 0xE000 | AUDIO_PID, 0xF000)
    # The program carries the "HDMV" registration descriptor, as camcorders write it.
    info = bytes([0x05, 4]) + b"HDMV"
    body = (struct.pack(">HBBB", 1, 0xC1, 0, 0) + struct.pack(">HH", 0xE000 | PCR_PID, 0xF000 | len(info)) +
            info + streams)
    return bytes([0x02, 0xB0 | ((len(body) + 4) >> 8), (len(body) + 4) & 0xFF]) + body


def pes_time(prefix, t):
    t &= (1 << 33) - 1
    return bytes([(prefix << 4) | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1,
                  (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])


def pes_packet(stream_id, pts, dts, payload):
    if dts is not None and dts != pts:
        header = bytes([0x80, 0xC0, 10]) + pes_time(3, pts) + pes_time(1, dts)
    else:
        header = bytes([0x80, 0x80, 5]) + pes_time(2, pts)
    length = len(header) + len(payload)
    if stream_id == 0xE0 or length > 0xFFFF:
        length = 0
    return b"\0\0\1" + bytes([stream_id]) + struct.pack(">H", length) + header + payload


def ts_packets(pid, pes, cc):
    out, first, at = [], True, 0
    while at < len(pes):
        room = 184
        chunk = pes[at:at + room]
        head = bytes([0x47, (0x40 if first else 0) | (pid >> 8), pid & 0xFF])
        if len(chunk) < 184:
            stuff = 184 - len(chunk)
            af = bytes([stuff - 1]) + (bytes([0x00]) + b"\xFF" * (stuff - 2) if stuff >= 2 else b"")
            out.append(head + bytes([0x30 | (cc & 0x0F)]) + af + chunk)
        else:
            out.append(head + bytes([0x10 | (cc & 0x0F)]) + chunk)
        cc += 1
        at += len(chunk)
        first = False
    return out, cc


def pcr_packet(pcr_base, cc):
    af = bytes([183, 0x10, (pcr_base >> 25) & 0xFF, (pcr_base >> 17) & 0xFF, (pcr_base >> 9) & 0xFF,
                (pcr_base >> 1) & 0xFF, ((pcr_base & 1) << 7) | 0x7E, 0]) + b"\xFF" * 176
    return bytes([0x47, PCR_PID >> 8, PCR_PID & 0xFF, 0x20 | (cc & 0x0F)]) + af


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("out")
    ap.add_argument("--packet", type=int, default=192, choices=(188, 192, 204))
    ap.add_argument("--junk", type=int, default=0)
    ap.add_argument("--mdpm", default="synthetic")
    ap.add_argument("--start", default="2023-12-31 23:59:58")
    ap.add_argument("--zone", type=lambda v: int(v, 0), default=0x13)
    ap.add_argument("--pts-base", type=int, default=None)
    ap.add_argument("--gps-base", type=int, default=51)
    ap.add_argument("--rate", default="25/1")
    a = ap.parse_args()

    streams = demux(a.source)
    video = streams.get(VIDEO_PID)
    if not video:
        raise SystemExit("no video on PID 0x1011 in " + a.source)
    audio = streams.get(AUDIO_PID, [])
    raw = open(a.source, "rb").read()
    audio_type = 0
    if audio:
        audio_type = 0x81 if bytes(audio[0][2][:2]) == b"\x0b\x77" else 0x80

    shift = 0
    if a.pts_base is not None:
        shift = a.pts_base - min(v[0] for v in video)
    rate_num, rate_den = (int(x) for x in a.rate.split("/"))
    start = datetime.datetime.strptime(a.start, "%Y-%m-%d %H:%M:%S")
    order = sorted(range(len(video)), key=lambda i: video[i][0])
    display_index = {i: n for n, i in enumerate(order)}
    fixture = None if a.mdpm in ("synthetic", "none") else fixture_mdpm(a.mdpm)

    side = [None] * len(video)
    items = []
    for i, (pts, dts, es) in enumerate(video):
        n = display_index[i]
        entries = None
        if a.mdpm == "synthetic":
            entries = synthetic_entries(start, n, rate_num, rate_den, a.zone, a.gps_base)
        elif fixture is not None:
            entries = fixture
        data = insert_before_first_slice(es, mdpm_sei(entries)) if entries else bytes(es)
        side[n] = {"pts": (pts + shift) % (1 << 33), "entries": [list(e) for e in entries or []]}
        items.append((dts + shift, 0, pes_packet(0xE0, pts + shift, dts + shift, data)))
    for pts, _, es in audio:
        units = [bytes(es)]
        if audio_type == 0x80:
            # One LPCM frame (its 4-byte header and the samples it announces) per PES packet.
            units, at = [], 0
            while at + 4 <= len(es):
                n = 4 + (es[at] << 8 | es[at + 1])
                units.append(bytes(es[at:at + n]))
                at += n
        for k, unit in enumerate(units):
            t = pts + shift + k * (len(units[0]) - 4) * 90000 // (48000 * 4)
            items.append((t, 1, pes_packet(0xBD, t, None, unit)))
    items.sort(key=lambda x: (x[0], x[1]))

    packets = []
    cc = {0: 0, PMT_PID: 0, PCR_PID: 0, VIDEO_PID: 0, AUDIO_PID: 0}
    since_tables = 1 << 30
    for t, kind, pes in items:
        if kind == 0:
            if since_tables >= 25:
                packets.append((t, section_packet(0, pat(), cc[0])))
                cc[0] += 1
                packets.append((t, section_packet(PMT_PID, pmt(audio_type), cc[PMT_PID])))
                cc[PMT_PID] += 1
                since_tables = 0
            since_tables += 1
            packets.append((t, pcr_packet((t - 27000) % (1 << 33), cc[PCR_PID])))
            cc[PCR_PID] += 1
        pid = VIDEO_PID if kind == 0 else AUDIO_PID
        out, cc[pid] = ts_packets(pid, pes, cc[pid])
        packets.extend((t, p) for p in out)

    with open(a.out, "wb") as f:
        f.write(b"\0" * a.junk)
        for k, (t, p) in enumerate(packets):
            if a.packet == 192:
                ats = ((t - 27000) * 300 + k * 1000) & 0x3FFFFFFF
                f.write(struct.pack(">I", ats) + p)
            elif a.packet == 204:
                f.write(p + b"\0" * 16)
            else:
                f.write(p)
    with open(a.out + ".json", "w") as f:
        json.dump({"rate": [rate_num, rate_den], "frames": side}, f)


if __name__ == "__main__":
    main()
