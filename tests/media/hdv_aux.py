"""Inserts HDV auxiliary packets, PCR-only packets and their program-map entries into a transport stream.

usage: hdv_aux.py 1080|720 in.m2t out.m2t [option...]
1080: after the first packet of every video PES with PTS and DTS, one PID 0x811 packet: a PES without
      optional header (00 00 01 BD, length N, N bytes) holding the camera pack list of that anchor.
720:  after the first packet of every picture that starts a group of pictures, one PID 0xF02 packet:
      byte 6 the data length, a 5-byte header, then DV packs (the first group's packet has no time code).
Both: before every picture, a PCR-only packet on its own PID with base = DTS - 9000; the program map
names the auxiliary PID (stream type 0xA0) and the PCR PID. Options:
  garbage  fills every 0x811 payload with random bytes instead;
  mixed    (1080) gives the packets, anchor by anchor in turn, an adaptation field that leaves the PES
           room for 8 more header bytes, none (stuffing after the data), one of 3 bytes, and none with
           the data made 178 bytes long by a pack nobody reads;
  zero     time codes count from 00:00:00;00 at the first picture (so they read as the pictures'
           own count), in every group of pictures;
  seconds  (720) the recording second changes from one group of pictures to the next;
  30p      (720) pictures 3003 ticks apart.
  25p      (1080) 25 pictures a second: pictures 3600 ticks apart, the frame pack's rate and the time
           codes (non-drop) of 25 frames a second, the recording second changing every 25 pictures;
  short    (1080) the payload holds the time code, user bits, date, time, frame pack and the camera pack
           lists of the anchor and of the B pictures only (97 bytes), as some cameras write it;
  shutter  the shutter pack reads 60 from the first pictures and 476 from picture 15 (1080) or from the
           third group of pictures (720) on.
"""
import random
import struct
import sys
import zlib

TS = 188


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def df_label(count, fps):
    """Drop-frame label of a frame count at 30 (drops 2) or 60 (drops 4) frames per second."""
    drop = 2 if fps == 30 else 4
    count %= 24 * 6 * (fps * 600 - drop * 9)
    per10 = fps * 600 - drop * 9
    per1 = fps * 60 - drop
    d, m = divmod(count, per10)
    count += drop * 9 * d + (drop * ((m - drop) // per1) if m > drop else 0)
    return count // (fps * 3600) % 24, count // (fps * 60) % 60, count // fps % 60, count % fps


def df_count(h, m, s, f, fps):
    drop = 2 if fps == 30 else 4
    total_minutes = 60 * h + m
    return ((h * 3600 + m * 60 + s) * fps + f) - drop * (total_minutes - total_minutes // 10)


def tc_pack(pid, label):
    h, m, s, f = label
    return bytes([pid, 0x40 | bcd(f), bcd(s), bcd(m), bcd(h)])


def pes_times(payload):
    """(pts, dts) of a PES header at the start of a payload; None for absent fields."""
    if len(payload) < 14 or payload[0:3] != b"\x00\x00\x01":
        return None, None, 0
    flags = payload[7] >> 6
    hlen = payload[8]

    def ts(b):
        return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1

    pts = ts(payload[9:14]) if flags & 2 else None
    dts = ts(payload[14:19]) if flags == 3 else None
    return pts, dts, 9 + hlen


def split(packet):
    pid = ((packet[1] & 0x1F) << 8) | packet[2]
    pusi = bool(packet[1] & 0x40)
    afc = (packet[3] >> 4) & 3
    start = 4
    if afc & 2:
        start = 5 + packet[4]
    return pid, pusi, packet[start:] if afc & 1 else b""


def pcr_packet(pid, base):
    base %= 1 << 33
    af = bytes([0x10]) + struct.pack(">IH", base >> 1, ((base & 1) << 15) | 0x7E00) + b"\xff" * 176
    return bytes([0x47, pid >> 8, pid & 0xFF, 0x20, len(af)]) + af


class Maker:
    def __init__(self, variant, data, options):
        self.is720 = variant == "720"
        self.video, self.aux, self.pcr = (0x1000, 0xF02, 0xFFF) if self.is720 else (0x810, 0x811, 0x134)
        self.garbage = "garbage" in options
        self.mixed = "mixed" in options
        self.zero = "zero" in options
        self.seconds = "seconds" in options
        self.fps25 = "25p" in options
        self.short = "short" in options
        self.shutter = "shutter" in options
        self.anchors = 0
        self.rng = random.Random(0x4D3254)
        self.packets = [data[i:i + TS] for i in range(0, len(data) - TS + 1, TS)]
        self.pmt_pid = None
        self.aux_cc = 0
        # Display order: frame d of a picture is (pts - first pts) / duration.
        self.duration = 1501 if self.is720 and "30p" not in options else 3600 if self.fps25 else 3003
        self.first_pts = None
        self.gop = 0

    def scan(self):
        for p in self.packets:
            pid, pusi, pl = split(p)
            if pid == 0 and pusi and self.pmt_pid is None:
                sec = pl[1 + pl[0]:]
                self.pmt_pid = ((sec[10] & 0x1F) << 8) | sec[11]
            if pid == self.video and pusi:
                pts, dts, _ = pes_times(pl)
                if pts is not None:
                    self.first_pts = pts if self.first_pts is None else min(self.first_pts, pts)

    def fix_pmt(self, p):
        pid, pusi, pl = split(p)
        if not pusi:
            return p
        ptr = pl[0]
        sec = bytearray(pl[1 + ptr:])
        length = ((sec[1] & 0x0F) << 8) | sec[2]
        body = sec[:3 + length - 4]
        if self.aux in self.es_pids(body):
            return p
        body[8] = 0xE0 | (self.pcr >> 8)
        body[9] = self.pcr & 0xFF
        body += bytes([0xA0, 0xE0 | (self.aux >> 8), self.aux & 0xFF, 0xF0, 0x00])
        length = len(body) + 4 - 3
        body[1] = (body[1] & 0xF0) | (length >> 8)
        body[2] = length & 0xFF
        section = bytes(body) + struct.pack(">I", crc32_mpeg(bytes(body)))
        head = p[:len(p) - len(pl)]
        new = head + bytes([ptr]) + pl[1:1 + ptr] + section
        return new + b"\xff" * (TS - len(new))

    @staticmethod
    def es_pids(body):
        info = ((body[10] & 0x0F) << 8) | body[11]
        i = 12 + info
        pids = []
        while i + 5 <= len(body):
            pids.append(((body[i + 1] & 0x1F) << 8) | body[i + 2])
            i += 5 + (((body[i + 3] & 0x0F) << 8) | body[i + 4])
        return pids

    def frame_of(self, pts):
        return ((pts - self.first_pts) % (1 << 33)) // self.duration

    # ---- 1080: one pack list per anchor picture
    def aux1080(self, pts, dts, picture_type):
        d = self.frame_of(pts)
        # The pack describes the two B pictures before the anchor and the anchor: frames d - 2 to d.
        if self.fps25:
            n = (0 if self.zero else 90000 + 2) + d - 2
            tc = (n // 90000 % 24, n // 1500 % 60, n // 25 % 60, n % 25)
        else:
            tc = df_label((0 if self.zero else df_count(1, 0, 0, 2, 30)) + d - 2, 30)
        secs = 30 + d // (25 if self.fps25 else 30)
        assert secs < 60
        date = bytes([0x49, 0x31, 0x12, 0x09])
        time = bytes([0xFF, bcd(secs), bcd(59), bcd(23)])
        fp = bytearray(43)
        fp[0], fp[1] = 0x44, 41
        fp[6] = picture_type & 0x0F
        fp[10:14] = struct.pack("<I", dts & 0xFFFFFFFF)
        fp[14] = (dts >> 32) & 1
        fp[21] = 3 if self.fps25 else 4
        fp[29], fp[30] = 0x00, 0x07
        tcp = tc_pack(0, tc)
        if self.fps25:
            tcp = bytes([0, tcp[1] & 0xBF]) + tcp[2:]
        fp[31:35] = tcp[1:]
        fp[35:39] = date
        fp[39:43] = time
        shutter = bytes([0x7F, 0xFF, 0xFF, 0x00, 0x01])
        if self.shutter:
            shutter = bytes([0x7F, 0xFF, 0xFF]) + struct.pack("<H", 476 if d >= 15 else 60)
        camera = [bytes([0x70, 0x08, 0x35, 0x64, 0x8B]), bytes([0x71, 0xFF, 0x00, 0xFF, 0xFF]), shutter]
        decoy = [bytes([0x70, 0x1B, 0x35, 0x64, 0x8B]), bytes([0x71, 0xFF, 0x80, 0xFF, 0xFF]),
                 bytes([0x7F, 0xFF, 0xFF, 0x00, 0x02])]

        def plist(ident, packs):
            body = b"".join(packs)
            return bytes([ident, len(body)]) + body

        data = (tcp + bytes([0x01, 0x12, 0x34, 0x56, 0x78]) + bytes([0x05]) + date +
                bytes([0x06]) + time + bytes(fp) + plist(0x4A, camera))
        data += plist(0x49, camera) if self.short else plist(0x48, decoy) + plist(0x49, camera) + plist(0x4B, camera)
        assert len(data) == (97 if self.short else 131), len(data)
        kind = self.anchors % 4 if self.mixed else 0
        self.anchors += 1
        if kind == 3:
            data += bytes([0x50, 45]) + bytes(45)
        n = len(data)
        payload = b"\x00\x00\x01\xBD" + struct.pack(">H", n) + data
        if self.garbage:
            payload = bytes(self.rng.getrandbits(8) for _ in payload)
        head = bytes([0x47, 0x40 | (self.aux >> 8), self.aux & 0xFF, 0x10 | self.aux_cc])
        self.aux_cc = (self.aux_cc + 1) & 0x0F
        if kind in (1, 3):
            return (head + payload + b"\xff" * TS)[:TS]
        af_len = 3 if kind == 2 else TS - 5 - len(payload)
        af = (bytes([0x00]) + b"\xff" * (af_len - 1)) if af_len > 0 else b""
        packet = head[:3] + bytes([0x20 | head[3], af_len]) + af + payload
        return (packet + b"\xff" * TS)[:TS]

    # ---- 720: one packet of DV packs per group of pictures
    def aux720(self, pts):
        d = self.frame_of(pts)
        packs = []
        if self.zero:
            packs.append(tc_pack(0x13, df_label(d, 30)))
        elif self.gop > 0:
            # Time codes count 30-frame drop-frame labels, as the 720 readers do for 59.94 pictures.
            packs.append(tc_pack(0x13, df_label(df_count(1, 23, 45, 12, 30) + d, 30)))
        second = bcd(10 + self.gop) if self.seconds else 0x56
        packs += [bytes([0x14, 0x12, 0x34, 0x56, 0x78]), bytes([0x92, 0x49, 0x31, 0x01, 0x10]),
                  bytes([0x93, 0xFF, second, 0x34, 0x12]), bytes([0x70, 0x08, 0x35, 0x64, 0x8B]),
                  bytes([0x71, 0xFF, 0x00, 0xFF, 0xFF]), bytes([0x7F, 0xFF, 0xFF, 0x00, 0x01]), b"\xff" * 5]
        if self.shutter:
            packs[-2] = bytes([0x7F, 0xFF, 0xFF]) + struct.pack("<H", 476 if self.gop >= 2 else 60)
        self.gop += 1
        data = struct.pack(">I", pts & 0xFFFFFFFF) + b"\x00" + b"".join(packs)
        head = bytes([0x47, 0x40 | (self.aux >> 8), self.aux & 0xFF, 0x10 | self.aux_cc, 0x00, 0x00, len(data)])
        self.aux_cc = (self.aux_cc + 1) & 0x0F
        pkt = head + data
        return pkt + b"\xff" * (TS - len(pkt))

    def run(self):
        self.scan()
        out = []
        for p in self.packets:
            pid, pusi, pl = split(p)
            if pid == self.pmt_pid:
                out.append(self.fix_pmt(p))
                continue
            if pid != self.video or not pusi:
                out.append(p)
                continue
            pts, dts, es = pes_times(pl)
            if pts is None:
                out.append(p)
                continue
            out.append(pcr_packet(self.pcr, (dts if dts is not None else pts) - 9000))
            out.append(p)
            if self.is720:
                if pl[es:es + 4] == b"\x00\x00\x01\xB3":
                    out.append(self.aux720(pts))
            elif dts is not None:
                ptype = 1 if pl[es:es + 4] == b"\x00\x00\x01\xB3" else 3
                out.append(self.aux1080(pts, dts, ptype))
        return b"".join(out)


def main():
    variant, src, dst = sys.argv[1:4]
    options = set(sys.argv[4:])
    with open(src, "rb") as f:
        data = f.read()
    result = Maker(variant, data, options).run()
    with open(dst + ".part", "wb") as f:
        f.write(result)
    import os
    os.replace(dst + ".part", dst)


main()
