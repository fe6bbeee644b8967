#!/usr/bin/env python3
"""Our own jobs and playback, one build against another: the same bench programs of two build folders (an
older commit's and this one's), each row run by both in alternating order (old, new, new, old, ...), both
pinned to the same two processors, the input read into the page cache before each side. A job row takes
the job's own time when the bench's job mode reports one (VOKT_BENCH_HWM: from the command to the output
closed, inside the program), else the whole process's; a playback row takes the processor time (user and
system) of a whole play of the same clip in the bench's play mode under a virtual display. Printed per
row: every round, the min and median of new / old (below 1: the new build is faster) and the load before
and after; and whether both builds' outputs were byte for byte the same.

The two builds must carry the same bench sources (copy this tree's bench/ into the older tree before
building it there), so that only the program's own code differs between the sides.

Usage: compare-builds.py OLD_BIN_DIR NEW_BIN_DIR [--work DIR] [--rounds N] [--cpus 6,7] [--only ROW,...]
       [--list]   (the bin dirs: each build's bench/ folder; inputs are made in DIR on first use with
                   ffmpeg, the test media makers and the new build's benches)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
FF = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]


def sh(cmd, **kw):
    subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def ffmpeg(*args):
    sh(FF + [str(a) for a in args])


def made(path, make):
    """Makes `path` through a temporary name beside it unless it is there."""
    path = Path(path)
    if path.exists():
        return path
    part = path.with_name("part-" + path.name)
    make(part)
    part.rename(path)
    return path


def repeat(src, times):
    def make(part):
        with open(part, "wb") as out:
            data = Path(src).read_bytes()
            for _ in range(times):
                out.write(data)
    return make


class Media:
    """The inputs, made once in the work folder."""

    def __init__(self, work, new_bin):
        self.work = Path(work)
        self.new_bin = Path(new_bin)
        self.work.mkdir(parents=True, exist_ok=True)
        self.cache = {}

    def __getitem__(self, key):
        if key not in self.cache:
            self.cache[key] = getattr(self, "make_" + key)()
        return self.cache[key]

    def p(self, name):
        return self.work / name

    # DV: a dated, timecoded 20 s clip; raw, type 2 (ffmpeg) and type 1 (our raw -> type 1 job) of 160 s.
    def make_dv20(self):
        return made(self.p("dv20.dv"), lambda part: ffmpeg(
            "-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000", "-t", "20", "-target", "pal-dv", "-metadata",
            "creation_time=2024-05-18T14:30:15", "-timecode", "10:20:30:05", "-f", "dv", part))

    def make_dvraw(self):
        return made(self.p("dv160.dv"), repeat(self["dv20"], 8))

    def type2(self, raw, name):
        return made(self.p(name), lambda part: ffmpeg("-i", raw, "-map", "0:v", "-map", "0:a", "-c:v", "copy",
                                                      "-c:a", "pcm_s16le", "-f", "avi", part))

    def make_dvt2(self):
        return self.type2(self["dvraw"], "dv160_t2.avi")

    def make_dvt1(self):
        return made(self.p("dv160_t1.avi"), lambda part: sh(
            [str(self.new_bin / "bench_dv_jobs"), "--job", "raw2t1", str(self["dvraw"]), str(part)],
            env=dict(os.environ, QT_QPA_PLATFORM="offscreen")))

    def make_dvburn(self):
        return self.type2(self["dv20"], "dv20_t2.avi")

    # Two recordings of 24 s (the second from an earlier timecode and another date), in turn to 192 s.
    def make_dvpair(self):
        def scene(part, date, tc):
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-f", "lavfi", "-i",
                   "sine=frequency=550:sample_rate=48000", "-t", "24", "-target", "pal-dv", "-metadata",
                   "creation_time=" + date, "-timecode", tc, "-f", "dv", part)
        a = made(self.p("scene_a.dv"), lambda part: scene(part, "2022-06-01T10:00:00", "10:00:00:00"))
        b = made(self.p("scene_b.dv"), lambda part: scene(part, "2022-07-15T18:30:00", "09:00:00:00"))

        def make(part):
            with open(part, "wb") as out:
                for _ in range(4):
                    out.write(a.read_bytes())
                    out.write(b.read_bytes())
        raw = made(self.p("pairs.dv"), make)
        return self.type2(raw, "pairs_t2.avi")

    # HDV: the test media maker's 10 s 1080-line camera file, and six of it joined.
    def make_hdv10(self):
        def make(part):
            scratch = Path(tempfile.mkdtemp(dir=self.work))
            sh(["bash", str(SOURCE / "tests/media/make-hdv.sh"), str(scratch)], stdout=subprocess.DEVNULL)
            shutil.move(str(scratch / "hdv1080.m2t"), part)
            shutil.rmtree(scratch)
        return made(self.p("hdv10.m2t"), make)

    def make_hdv60(self):
        return made(self.p("hdv60.m2t"), repeat(self["hdv10"], 6))

    def make_hdvbig(self):
        return made(self.p("hdv360.m2t"), repeat(self["hdv60"], 6))

    def make_hdv20(self):
        return made(self.p("hdv20.m2t"), repeat(self["hdv10"], 2))

    # AVCHD: 1080-line clips with camera records in every picture (the test media's clip maker).
    def avchd(self, name, seconds, audio):
        def make(part):
            src = Path(str(part) + ".src.ts")
            codec = ["pcm_bluray"] if audio == "lpcm" else ["ac3", "-b:a", "256k"]
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i",
                   "sine=frequency=1000:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-preset",
                   "ultrafast", "-profile:v", "high", "-level", "4.0", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2",
                   "-x264-params", "aud=1:8x8dct=1", "-bsf:v", "filter_units=remove_types=6", "-c:a", *codec,
                   "-ac", "2", "-f", "mpegts", "-streamid", "0:0x1011", "-streamid", "1:0x1100", src)
            sh(["python3", str(SOURCE / "tests/media/avchd_clip.py"), str(src), str(part)])
            src.unlink()
            Path(str(part) + ".json").unlink(missing_ok=True)
        return made(self.p(name), make)

    def make_avchd60(self):
        return self.avchd("avchd60_ac3.m2ts", 60, "ac3")

    def make_avchd60lpcm(self):
        return self.avchd("avchd60_lpcm.m2ts", 60, "lpcm")

    def make_avchdbig(self):
        return made(self.p("avchd600_ac3.m2ts"), repeat(self["avchd60"], 10))

    def make_avchd10(self):
        return self.avchd("avchd10_ac3.m2ts", 10, "ac3")

    def make_avchd20(self):
        return self.avchd("avchd20_ac3.m2ts", 20, "ac3")

    # Program stream: the program-stream benches' 60 s DVD stream with camera packs and its loop over
    # 1 GiB, made by the new build's job bench; a 20 s cut of the clip at a pack boundary.
    def make_psdir(self):
        d = self.p("ps")
        if not (d / "ps_play_big.MOD").exists():
            # The bench exits 2 when its row misses its floor; the inputs are made all the same.
            subprocess.run([str(self.new_bin / "bench_ps_exp_jobs"), str(d), "--rounds", "1", "--only", "gpx"],
                           stdout=subprocess.DEVNULL)
            if not (d / "ps_play_big.MOD").exists():
                raise RuntimeError("bench_ps_exp_jobs made no inputs in %s" % d)
        return d

    def make_ps60(self):
        return self["psdir"] / "ps_play_60s.MOD"

    def make_psbig(self):
        return self["psdir"] / "ps_play_big.MOD"

    def make_ps20(self):
        def make(part):
            data = self["ps60"].read_bytes()
            part.write_bytes(data[: (len(data) // 3) // 2048 * 2048])
        return made(self.p("ps20.MOD"), make)

    # MP4: a 720-line movie with an NMEA text track (the burn-in's, grain keeping its pictures costly),
    # a lossless one for the exports looped to ten minutes, and a 1080-line 20 s H.264/AAC movie to play.
    def nmea(self, seconds):
        srt = self.p("nmea%d.srt" % seconds)
        with open(srt, "w") as s:
            for i in range(seconds):
                t = lambda k: "%02d:%02d:%02d,000" % (k // 3600, k // 60 % 60, k % 60)
                s.write("%d\n%s --> %s\n$GPRMC,%02d%02d%02d.00,A,4807.%03d,N,01131.%03d,E,022.4,084.4,120623,"
                        "003.1,W*6A\n\n" % (i + 1, t(i), t(i + 1), 12 + i // 3600, i // 60 % 60, i % 60, i % 1000,
                                            (i * 7) % 1000))
        return srt

    def make_mp4burn(self):
        return made(self.p("mp4burn15.mp4"), lambda part: ffmpeg(
            "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
            "-i", self.nmea(15), "-t", "15", "-map", "0:v", "-map", "1:a", "-map", "2:s", "-vf",
            "noise=alls=6:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-c:s", "mov_text", "-metadata", "creation_time=2023-06-12T12:00:00Z", "-f", "mp4", part))

    def make_mp4exp(self):
        clip = made(self.p("mp4exp60.mov"), lambda part: ffmpeg(
            "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
            "-i", self.nmea(60), "-t", "60", "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264",
            "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", "-f", "mov",
            part))
        return made(self.p("mp4exp600.mov"), lambda part: ffmpeg(
            "-stream_loop", "9", "-i", clip, "-map", "0", "-c", "copy", "-f", "mov", part))

    def make_mp4play(self):
        return made(self.p("mp4play20.mp4"), lambda part: ffmpeg(
            "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
            "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "18M", "-maxrate", "18M", "-bufsize",
            "36M", "-g", "25", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-f", "mp4", part))


# Rows: name, program, its arguments ({in}, {out}), input, output name ("dir/" for a folder of outputs),
# and "play" for a playback row.
ROWS = [
    ("play dv", "bench_dv_play", ["--child", "{in}"], "dv20", None, "play"),
    ("play hdv", "bench_hdv_play", ["--play", "{in}"], "hdv20", None, "play"),
    ("play ps", "bench_ps_play", ["--play", "{in}"], "ps20", None, "play"),
    ("play avchd", "bench_avchd_play", ["play", "{in}", "clock"], "avchd20", None, "play"),
    ("play mp4", "bench_mp4_play", ["--play", "{in}", "90"], "mp4play", None, "play"),
    ("avchd csv", "bench_avchd_jobs", ["--job", "csv", "{in}", "{out}"], "avchdbig", "out.csv", "job"),
    ("avchd ac3", "bench_avchd_jobs", ["--job", "ac3", "{in}", "{out}"], "avchdbig", "out.ac3", "job"),
    ("avchd wav", "bench_avchd_jobs", ["--job", "wav", "{in}", "{out}"], "avchd60lpcm", "out.wav", "job"),
    ("avchd burn mpg", "bench_avchd_burn", ["--job", "mpg", "{in}", "{out}"], "avchd10", "out.mpg", "job"),
    ("avchd burn avi", "bench_avchd_burn", ["--job", "avi", "{in}", "{out}"], "avchd10", "out.avi", "job"),
    ("hdv csv", "bench_hdv_export_job", ["{in}", "{out}"], "hdvbig", "out.csv", "job"),
    ("hdv wav", "bench_hdv_jobs", ["--job", "wav", "{in}", "{out}"], "hdvbig", "out.wav", "job"),
    ("hdv burn mpg", "bench_hdv_jobs", ["--job", "mpg", "{in}", "{out}"], "hdv10", "out.mpg", "job"),
    ("hdv burn mjpeg", "bench_hdv_jobs", ["--job", "mjpeg", "{in}", "{out}"], "hdv10", "out.avi", "job"),
    ("ps csv", "bench_ps_export_job", ["csv", "{in}", "{out}"], "psbig", "out.csv", "job"),
    ("ps gpx", "bench_ps_export_job", ["gpx", "{in}", "{out}"], "psbig", "out.gpx", "job"),
    ("ps ac3", "bench_ps_exp_jobs", ["--job", "ac3", "{in}", "{out}"], "psbig", "out.ac3", "job"),
    ("ps burn mpg", "bench_ps_burn", ["--job", "mpg", "{in}", "{out}"], "ps20", "out.mpg", "job"),
    ("ps burn mp4v", "bench_ps_burn", ["--job", "mp4v", "{in}", "{out}"], "ps20", "out.avi", "job"),
    ("mp4 csv", "bench_mp4_export", ["--job", "csv", "{in}", "{out}"], "mp4exp", "out.csv", "job"),
    ("mp4 gpx", "bench_mp4_export", ["--job", "gpx", "{in}", "{out}"], "mp4exp", "out.gpx", "job"),
    ("mp4 burn mpg", "bench_mp4_burn", ["--job", "mpg", "{in}", "{out}"], "mp4burn", "out.mpg", "job"),
    ("mp4 burn avi", "bench_mp4_burn", ["--job", "avi", "{in}", "{out}"], "mp4burn", "out.avi", "job"),
    ("dv type 1 -> 2", "bench_dv_jobs", ["--job", "t1to2", "{in}", "{out}"], "dvt1", "out.avi", "job"),
    ("dv type 2 -> 1", "bench_dv_jobs", ["--job", "t2to1", "{in}", "{out}"], "dvt2", "out.avi", "job"),
    ("dv raw -> type 2", "bench_dv_jobs", ["--job", "raw2t2", "{in}", "{out}"], "dvraw", "out.avi", "job"),
    ("dv type 2 -> raw", "bench_dv_jobs", ["--job", "t2toraw", "{in}", "{out}"], "dvt2", "out.dv", "job"),
    ("dv wav", "bench_dv_jobs", ["--job", "wavavi", "{in}", "{out}"], "dvt2", "out.wav", "job"),
    ("dv burn", "bench_dv_jobs", ["--job", "burn", "{in}", "{out}"], "dvburn", "out.avi", "job"),
    ("dv split", "bench_dv_split_modify", ["--job", "split", "{in}", "{out}"], "dvpair", "dir/clip.avi", "job"),
    ("dv modify", "bench_dv_split_modify", ["--job", "modify", "{in}", "{out}"], "dvpair", "out.avi", "job"),
]


def load():
    return "load %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def run_side(program, args, cpus, env, kind):
    """One run: (seconds, processor seconds) of the job or of the whole process, its exit status."""
    with tempfile.NamedTemporaryFile(prefix="hwm-", delete=False) as f:
        hwm = f.name
    env = dict(env, VOKT_BENCH_HWM=hwm)
    t0 = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cpus, program] + args, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE if kind == "job" else subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
    wall = time.monotonic() - t0
    cpu = usage.ru_utime + usage.ru_stime
    fields = open(hwm).read().split()
    os.unlink(hwm)
    if kind == "job" and len(fields) == 3 and float(fields[1]) > 0:
        wall, cpu = float(fields[1]), float(fields[2])
    return wall, cpu, proc.returncode, err


def outputs(folder):
    """A run's outputs for comparing the builds: the side's own folder in them masked, and a log's
    lines telling when it ran left out."""
    got = {}
    for p in sorted(Path(folder).iterdir()):
        data = p.read_bytes().replace(str(folder).encode(), b"{out}")
        if p.suffix == ".log":
            data = b"\n".join(l for l in data.split(b"\n") if b" started on " not in l and b" ended on " not in l)
        got[p.name] = data
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--work", default="compare-builds-media")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="6,7")
    ap.add_argument("--only", default="")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--make-only", action="store_true", help="make the chosen rows' inputs and stop")
    a = ap.parse_args()
    if a.list:
        print("\n".join(r[0] for r in ROWS))
        return 0
    only = [o.strip() for o in a.only.split(",") if o.strip()]
    rows = [r for r in ROWS if not only or any(r[0] == o or r[0].startswith(o + " ") for o in only)]
    if any(r[5] == "play" for r in rows) and not a.make_only and not os.environ.get("DISPLAY"):
        # The play modes show their windows: the whole comparison under one virtual display.
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    media = Media(a.work, a.new)
    if a.make_only:
        for r in rows:
            print(r[0], media[r[3]], flush=True)
        return 0
    builds = {"old": Path(a.old), "new": Path(a.new)}
    scratch = Path(tempfile.mkdtemp(prefix="compare-", dir=media.work))
    print("rounds %d on processors %s; old %s, new %s" % (a.rounds, a.cpus, a.old, a.new), flush=True)
    summary = []
    failed = False
    for name, program, args, key, out, kind in rows:
        src = media[key]
        env = dict(os.environ)
        if kind == "play":
            env.update(QT_QPA_PLATFORM="xcb", VOKT_BENCH_CPU_ONLY="1", SDL_AUDIODRIVER="dummy")
        else:
            env.update(QT_QPA_PLATFORM="offscreen")
        before = load()
        times = {"old": [], "new": []}
        first = {}
        same = True
        for r in range(a.rounds):
            order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
            for side in order:
                target = scratch / side
                shutil.rmtree(target, ignore_errors=True)
                target.mkdir()
                dest = target / (out or "none")
                if out and out.startswith("dir/"):
                    dest = target / out[4:]
                sh("cat %s > /dev/null" % subprocess.list2cmdline([str(src)]))
                argv = [x.replace("{in}", str(src)).replace("{out}", str(dest)) for x in args]
                wall, cpu, rc, err = run_side(str(builds[side] / program), argv, a.cpus, env, kind)
                if kind == "job" and rc != 0:
                    print("%s: %s build failed (%d): %s" % (name, side, rc, err.strip()[-400:]), flush=True)
                    failed = True
                if kind == "job":
                    got = outputs(target)
                    if side not in first:
                        first[side] = got
                    if len(first) == 2 and first["old"] != first["new"]:
                        same = False
                shutil.rmtree(target, ignore_errors=True)
                times[side].append(cpu if kind == "play" else wall)
                times[side + "cpu"] = times.get(side + "cpu", []) + [cpu]
            print("%s round %d: old %.2f s, new %.2f s (%s), new / old %.3f; processor old %.2f s, new %.2f s" %
                  (name, r + 1, times["old"][-1], times["new"][-1],
                   "processor time" if kind == "play" else "job time",
                   times["new"][-1] / times["old"][-1], times["oldcpu"][-1], times["newcpu"][-1]), flush=True)
        ratios = [n / o for n, o in zip(times["new"], times["old"])]
        cpu_ratios = [n / o for n, o in zip(times["newcpu"], times["oldcpu"])]
        line = "%-18s %-6s min %.3f median %.3f | processor time min %.3f median %.3f | old median %.2f s | %s, %s%s" % (
            name, "cpu" if kind == "play" else "time", min(ratios), statistics.median(ratios), min(cpu_ratios),
            statistics.median(cpu_ratios), statistics.median(times["old"]), before, load(),
            "" if kind == "play" else (" | outputs equal" if same else " | OUTPUTS DIFFER"))
        print(line, flush=True)
        summary.append(line)
    shutil.rmtree(scratch, ignore_errors=True)
    print("\nnew / old (below 1: the new build is faster); %s" % subprocess.run(
        ["uptime"], capture_output=True, text=True).stdout.strip())
    print("\n".join(summary))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
