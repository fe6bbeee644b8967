#!/usr/bin/env python3
"""Runs every row of the results table and writes bench/RESULTS.md from what the benches print.

One command, from a scratch folder outside the repository on an idle machine (the inputs, several GiB, are
made on first use in ./bench-media and kept for the next run; delete the folder afterwards):

    python3 /path/to/repository/bench/run-all.py

It configures and builds the Release bench tree (build/bench in the repository, -j 3), then runs each bench
with both sides pinned to the same two processors, one group of rows after another, waiting before each for
the machine to be idle (a 1-minute load below --max-load, for at most --max-wait minutes; a group run on a
busy machine is marked so in the table). Every group's output goes to bench-media/logs/GROUP.log; a group
whose log is complete is not run again, so a run that stopped goes on where it stopped (--redo GROUP,...
runs groups again). The table is written when every group asked for has run (or with --table-only, from the
logs there are). Options:

    --cpus A,B        the two processors (default: the last two this process may use)
    --rounds N        alternating rounds of each comparison (default 5; the start-up rows take 9)
    --only GROUP,...  only these groups (--list names them)
    --quick           a check of the script and the benches: fewest rounds, short playback clips, small
                      inputs where a bench takes a size; writes RESULTS-dry-run.md in the current folder
    --out FILE        where the table goes (default bench/RESULTS.md, or RESULTS-dry-run.md with --quick)
    --build DIR       the bench build tree (default: build/bench in the repository); --no-build uses it as
                      it is
    --max-load X      the 1-minute load taken for idle (default 1.0); --max-wait M minutes (default 60)

Needs: cmake and ninja, ffmpeg, ffplay, ffprobe, Xvfb and xvfb-run, dvgrab, exiftool, perf (Debian: apt-get
install linux-perf; without it the H.264 playback rows are not measured and say so), python3.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def groups(a):
    """Each group: its name, the bench program, its arguments and what it measures (for --list)."""
    r = a.rounds
    quick = a.quick
    play = ["--rounds", str(r), "--perf-rounds", "1" if quick else "3"] + (["--seconds", "10"] if quick else [])
    return [
        ("startup", "bench_startup", [str(3 if quick else max(r, 9))], "start to first picture, five families"),
        ("play-dv", "bench_play_cpu", ["bench-media", "--only", "dv"] + play, "DV playback"),
        ("play-hdv", "bench_play_cpu", ["bench-media", "--only", "hdv"] + play, "HDV playback"),
        ("play-ps", "bench_play_cpu", ["bench-media", "--only", "ps"] + play, "PS playback"),
        ("play-avchd", "bench_play_cpu", ["bench-media", "--only", "avchd"] + play, "AVCHD playback"),
        ("play-mp4", "bench_play_cpu", ["bench-media", "--only", "mp4"] + play, "MP4 playback"),
        ("dv-t1to2", "bench_dv_jobs", ["--only", "t1to2", "--rounds", str(r), "bench-media/dv-jobs"],
         "DV AVI type 1 to type 2"),
        ("dv-burn", "bench_dv_jobs", ["--only", "burn", "--rounds", str(r), "bench-media/dv-jobs"], "DV burn-in"),
        ("dv-split", "bench_dv_split_modify",
         ["bench-media/dv-split"] + (["0.25", "0.1"] if quick else []) + ["--rounds", str(r)],
         "DV split by recording, DV modify"),
        ("dv-csv", "bench_dv_scan", ["bench-media", "--rounds", str(r)], "DV CSV, raw DV and AVI"),
        ("hdv-csv", "bench_hdv_jobs",
         ["--only", "csv", "--rounds", str(r), "bench-media/hdv-jobs", "256" if quick else "1024"], "HDV CSV"),
        ("ps-csv", "bench_ps_exp_jobs", ["bench-media", "--only", "csv,gpx", "--rounds", str(r)], "PS CSV and GPX"),
        ("avchd-csv", "bench_avchd_jobs", ["bench-media", "--rounds", str(r)], "AVCHD CSV, AC-3 copy, LPCM to WAV"),
        ("mp4-first", "bench_mp4_play", ["bench-media"], "MP4 first paused picture"),
        ("mp4-pcm-avi", "bench_mp4_pcm_avi", ["bench-media", "--rounds", str(r)], "MP4 8-channel PCM burn-in to AVI"),
        ("burn", "bench_burn_outputs", ["bench-media", "--rounds", str(r)] + (["--seconds", "10"] if quick else []),
         "burn-in of HDV, AVCHD, PS and MP4 into MPG, MPG for DVD and uncompressed AVI"),
        ("capture", "bench_capture", ["bench-media", "--minutes", "1", "--rounds", str(r)], "DV capture"),
    ]


def say(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_times(cpus):
    """Busy and total jiffies of each processor named."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m and int(m.group(1)) in cpus:
                v = [int(x) for x in m.group(2).split()]
                idle = v[3] + v[4]
                out[int(m.group(1))] = (sum(v) - idle, sum(v))
    return out


def default_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-2:] if len(allowed) >= 2 else allowed


def wait_idle(a):
    """Waits for the 1-minute load to fall below --max-load; returns whether it did."""
    until = time.time() + a.max_wait * 60
    told = False
    while load1() >= a.max_load:
        if time.time() > until:
            return False
        if not told:
            say(f"waiting for the machine to be idle (load {load1():.2f}, want below {a.max_load})")
            told = True
        time.sleep(20)
    return True


def check_tools(a):
    missing = [t for t in ["ffmpeg", "ffplay", "ffprobe", "Xvfb", "xvfb-run", "dvgrab", "exiftool", "cmake", "ninja"]
               if not shutil.which(t)]
    if missing:
        say("missing: " + ", ".join(missing) + " (the rows needing them will fail)")
    if not shutil.which("perf") or subprocess.run(["perf", "--version"], capture_output=True).returncode != 0:
        say("perf is missing: Debian's linux-perf package has it (apt-get install linux-perf); the H.264 playback "
            "rows are not measured without it")


def build(a):
    if a.no_build:
        return
    targets = sorted({g[1] for g in groups(a)} | {"bench_ps_export_job", "vokt-pro"})
    say(f"configuring and building {a.build} (Release, -j 3)")
    subprocess.run(["cmake", "-S", REPO, "-B", a.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVOKT_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["nice", "cmake", "--build", a.build, "-j", "3", "--target"] + targets, check=True)


def test_media(a):
    """The test media the job benches copy their inputs from: VOKT_TEST_MEDIA, the test tree's, or made here."""
    for d in [os.environ.get("VOKT_TEST_MEDIA", ""), os.path.join(REPO, "build/test/test-media")]:
        if d and os.path.exists(os.path.join(d, "dv625.dv")) and os.path.exists(os.path.join(d, "hdv1080.m2t")):
            return os.path.abspath(d)
    d = os.path.abspath("bench-media/test-media")
    say(f"making the test media in {d}")
    subprocess.run(["bash", os.path.join(REPO, "tests/media/make-test-media.sh"), d], check=True,
                   stdout=subprocess.DEVNULL)
    return d


def run_group(a, name, program, args, logs, media):
    log = os.path.join(logs, name + ".log")
    if os.path.exists(log) and name not in a.redo:
        with open(log) as f:
            if "\nGROUP-END " in f.read():
                say(f"{name}: done before (its log: {log})")
                return
    idle = wait_idle(a)
    cpus = [int(c) for c in a.cpus.split(",")]
    exe = os.path.join(a.build, "bench", program)
    env = dict(os.environ, VOKT_BENCH_CPUS=a.cpus, VOKT_TEST_MEDIA=media)
    cmd = ["taskset", "-c", a.cpus, exe] + args
    say(f"{name}: {' '.join(cmd)}")
    before_load, before_cpu, t0 = load1(), cpu_times(cpus), time.time()
    with open(log + ".part", "w") as out:
        out.write(f"GROUP-START {name} at {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} load {before_load:.2f} "
                  f"idle {'yes' if idle else 'no'} cmd {' '.join(cmd)}\nGROUP-PROGRAM {commit()}\n")
        out.flush()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True, bufsize=1)
        for line in p.stdout:
            out.write(line)
            out.flush()
            # Progress: every round and every row as it comes.
            if re.match(r"(ROW\||\S+ round \d+|.*ratio .*median|.*: median .*floor)", line) and not line.startswith(
                    "ROW|"):
                print("    " + line.rstrip()[:160], flush=True)
            elif line.startswith("ROW|"):
                f = line.rstrip("\n").split("|")
                print(f"    row {f[1]}: median {f[7]} (floor {f[8] or 'none'})", flush=True)
        rc = p.wait()
        after = cpu_times(cpus)
        busy = []
        for c in cpus:
            db, dt = after[c][0] - before_cpu[c][0], after[c][1] - before_cpu[c][1]
            busy.append(f"{100 * db / dt:.0f}" if dt else "?")
        out.write(f"\nGROUP-END {name} rc {rc} load {before_load:.2f} {load1():.2f} busy {'/'.join(busy)} "
                  f"minutes {(time.time() - t0) / 60:.1f} idle {'yes' if idle else 'no'}\n")
    os.replace(log + ".part", log)
    say(f"{name}: ended ({rc}), {(time.time() - t0) / 60:.1f} minutes")


def read_logs(a, logs):
    """Rows and group facts from the logs: [(group, facts, [row fields])]."""
    found = []
    for name, _, _, _ in groups(a):
        log = os.path.join(logs, name + ".log")
        if not os.path.exists(log):
            continue
        facts, rows, started, program, cpus = {}, [], None, None, "?"
        with open(log) as f:
            for line in f:
                if line.startswith("ROW|"):
                    rows.append(line.rstrip("\n").split("|")[1:])
                if line.startswith("GROUP-PROGRAM "):
                    program = line[len("GROUP-PROGRAM "):].strip()
                m = re.match(r"GROUP-START \S+ at (\S+ \S+)", line)
                if m:
                    started = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M")
                    c = re.search(r" cmd taskset -c (\S+) ", line)
                    cpus = c.group(1) if c else "?"
                m = re.match(r"GROUP-END \S+ rc (\d+) load (\S+) (\S+) busy (\S+) minutes (\S+) idle (\S+)", line)
                if m:
                    facts = dict(rc=int(m.group(1)), load=(float(m.group(2)), float(m.group(3))), busy=m.group(4),
                                 minutes=float(m.group(5)), idle=m.group(6) == "yes", started=started,
                                 program=program, cpus=cpus)
        found.append((name, facts, rows))
    return found


def met(floor, median):
    m = re.match(r"([<>]=) *([0-9.]+)", floor)
    if not m:
        return None
    bound = float(m.group(2))
    return median >= bound - 1e-9 if m.group(1) == ">=" else median <= bound + 1e-9


def commit():
    try:
        rev = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h (committed %cd)", "--date=format:%d %B %Y"],
                             capture_output=True, text=True).stdout
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev.strip() + (" (with changes not committed)" if dirty else "")
    except OSError:
        return "unknown"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def write_table(a, logs):
    found = read_logs(a, logs)
    times = sorted(f[1]["started"] for f in found if f[1] and f[1].get("started"))
    started = (times[0].strftime("%d %B %Y, %H:%M") + (" to " + times[-1].strftime("%d %B, %H:%M") if len(times) > 1
                                                        else "")) if times else "unknown"
    lines = []
    w = lines.append
    w("# Speed against the tools people already use")
    w("")
    w("Written by `bench/run-all.py` from the logs of one run; not edited by hand (the notes at the end come from "
      "`bench/results-notes.md`; earlier runs and the measurements behind past changes are in "
      "`bench/results-history.md`).")
    w("")
    loads = [f[1]["load"] for f in found if f[1]]
    lo = min(x for l in loads for x in l) if loads else 0
    hi = max(x for l in loads for x in l) if loads else 0
    busy_groups = [f[0] for f in found if f[1] and not f[1]["idle"]]
    programs = "; ".join(sorted({f[1]["program"] for f in found if f[1] and f[1].get("program")})) or "unknown"
    w(f"- Run: groups started {started}{', a quick check (fewest rounds, short clips, small inputs): not for comparison' if a.quick else ''}; "
      f"program at {programs}; Release build (`{os.path.relpath(a.build, REPO) if a.build.startswith(REPO) else a.build}`).")
    pairs = sorted({f[1]["cpus"] for f in found if f[1]})
    # Groups run at once on other processor pairs (several runs of the script with --cpus and --only) overlap.
    # Start times are to the minute: one pair's groups one after another look alike, so pairs are counted.
    spans = [(f[1]["started"], f[1]["started"] + datetime.timedelta(minutes=f[1]["minutes"]), f[1]["cpus"])
             for f in found if f[1] and f[1].get("started")]
    most = max((len({c for s, e, c in spans if s <= t < e}) for t, _, _ in spans), default=1)
    w(f"- Machine: {os.cpu_count()} processors ({cpu_model()}), {platform.system()} {platform.release()}. Both sides of "
      f"every comparison on the same two processors ({' or '.join(p.replace(',', ' and ') for p in pairs) or '?'}; "
      f"each group's in the groups table), alternating rounds, the input in the page cache before each side." +
      (f" Up to {most} groups ran at once, each on its own pair." if most > 1 else ""))
    w(f"- Load (1-minute average, at each group's start and end): {lo:.2f} to {hi:.2f}; idle taken as below "
      f"{a.max_load}." + (f" **Not idle** when these groups started: {', '.join(busy_groups)}." if busy_groups else ""))
    w("- Ratios are anchor ÷ ours (above 1: ours is faster) unless the row says ours ÷ anchor (processor time, "
      "memory) or is a share. The floor is held to the median of the rounds; \"worst\" is the round furthest on "
      "the wrong side. \"In-program\" is our job timed inside its process, from the command to the output closed "
      "(what a user of the running program waits); \"whole process\" times our process from its start to its "
      "exit, as the anchor is always timed.")
    w("")
    w("| row | anchor | how the two sides are timed | rounds | worst | median | floor | met | load | note |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    missed, failed = [], []
    for name, facts, rows in found:
        load = f"{facts['load'][0]:.1f}–{facts['load'][1]:.1f}" if facts else "?"
        if facts and facts.get("rc", 0) != 0 and not rows:
            failed.append(name)
        for r in rows:
            if len(r) < 9:
                continue
            rid, what, anchor, timing, rounds, worst, median, floor, note = r[:9]
            ok = met(floor, float(median))
            verdict = "—" if ok is None else ("yes" if ok else "**no**")
            if ok is False:
                missed.append(what)
            w(f"| {what} | {anchor} | {timing} | {rounds} | {float(worst):.2f} | {float(median):.2f} | "
              f"{floor or 'beside'} | {verdict} | {load} | {note} |")
    w("")
    if missed:
        w("**Missed:** " + "; ".join(missed) + ". What keeps each from its floor is in the notes below.")
    else:
        w("Every row with a floor met it.")
    if failed:
        w("")
        w("**No figures** (the bench failed; its log says why): " + ", ".join(failed) + ".")
    w("")
    w("## The groups")
    w("")
    w("The bench's exit status: 0 when every check it makes passed, else its log says which did not.")
    w("")
    w("| group | what | processors | load at start / end | busy share of the two processors (%) | minutes | idle at start | exit |")
    w("|---|---|---|---|---|---|---|---|")
    what = {g[0]: g[3] for g in groups(a)}
    for name, facts, rows in found:
        if facts:
            w(f"| {name} | {what[name]} | {facts['cpus']} | {facts['load'][0]:.2f} / {facts['load'][1]:.2f} | {facts['busy']} | "
              f"{facts['minutes']:.1f} | {'yes' if facts['idle'] else 'no'} | {facts['rc']} |")
    w("")
    w(f"Logs: `bench-media/{os.path.basename(logs)}/GROUP.log` in the folder the script ran from.")
    notes = os.path.join(REPO, "bench/results-notes.md")
    if os.path.exists(notes):
        w("")
        with open(notes) as f:
            w(f.read().rstrip())
    w("")
    with open(a.out, "w") as f:
        f.write("\n".join(lines))
    say(f"wrote {a.out}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cpus", default=",".join(str(c) for c in default_cpus()))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", default="")
    p.add_argument("--redo", default="")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--out", default="")
    p.add_argument("--build", default=os.path.join(REPO, "build/bench"))
    p.add_argument("--no-build", action="store_true")
    p.add_argument("--max-load", type=float, default=1.0)
    p.add_argument("--max-wait", type=float, default=60)
    p.add_argument("--list", action="store_true")
    p.add_argument("--table-only", action="store_true")
    a = p.parse_args()
    if a.quick:
        a.rounds = 3 if a.rounds == 5 else a.rounds
    a.build = os.path.abspath(a.build)
    a.out = os.path.abspath(a.out or ("RESULTS-dry-run.md" if a.quick else os.path.join(REPO, "bench/RESULTS.md")))
    a.redo = set(x for x in a.redo.split(",") if x)
    if a.list:
        for g in groups(a):
            print(f"{g[0]:12} {g[3]}")
        return 0
    if os.path.commonpath([os.getcwd(), REPO]) == REPO:
        say("run this from a folder outside the repository: the inputs (several GiB) are made in ./bench-media")
        return 1
    only = set(x for x in a.only.split(",") if x)
    unknown = only - {g[0] for g in groups(a)}
    if unknown:
        say("no such group: " + ", ".join(sorted(unknown)) + " (--list names them)")
        return 1
    logs = os.path.abspath("bench-media/logs" + ("-quick" if a.quick else ""))
    os.makedirs(logs, exist_ok=True)
    if not a.table_only:
        check_tools(a)
        build(a)
        media = test_media(a)
        say(f"processors {a.cpus}; {a.rounds} rounds; logs in {logs}")
        for name, program, args, _ in groups(a):
            if not only or name in only:
                run_group(a, name, program, args, logs, media)
    write_table(a, logs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
