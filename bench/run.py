#!/usr/bin/env python3
"""Times musicout against mpg123 and ffmpeg on the same streams, in one run.

Usage: bench/run.py [--build build] [--runs 9] [--quick] [--minutes 10]
                    [--streams l2,mono,l1,joint] [--threads 1,2,4,8]
                    [--instructions] [--no-avx512-build DIR]

Streams are made once into bench/data (and kept there for later runs):
  l2     Layer II 48 kHz stereo 192 kbit/s, from ffmpeg's MP2 encoder
  mono   Layer II 32 kHz mono 64 kbit/s, from ffmpeg's MP2 encoder
  l1     Layer I 44.1 kHz stereo 384 kbit/s, from the project's mkstream
  joint  Layer II 48 kHz joint stereo 192 kbit/s, from twolame
ffmpeg and twolame encode the same tune (ffmpeg's lavfi makes a WAV file of it
for twolame); mkstream fills its frames from a seeded generator. --streams
picks some of the streams by these names.

Every stream is decoded, in each round, by every one of these runs in turn:
  musicout with MUSICOUT_THREADS unset (it picks its own number of threads),
  musicout with MUSICOUT_THREADS=1 and with each number given to --threads,
  mpg123 -q -s, and ffmpeg with the mp1float or mp2float decoder, -threads 1.
Output goes to a file in bench/data/out; for musicout (both ways), mpg123 and
ffmpeg it also goes to /dev/null, once with standard error on /dev/null (as in
every other run) and once with standard error on a pseudo-terminal, whose
other end this script reads so that a decoder never waits for it. musicout
prints a frame counter on standard error, so the terminal runs show what the
counter costs: the goal is at most 5% more time than with standard error on
/dev/null.

The runs take turns within a round, so that a change in the load of the
machine falls on all of them alike. The report gives, for each stream, the
median wall and CPU (user + system) time of each run over the rounds, and the
ratios of musicout's times to mpg123's and to ffmpeg's, each ratio being the
median of the ratios within each round. The peak resident memory of one more
run of each decoder with output to a file comes from /usr/bin/time -f %M.
--runs sets the number of rounds (9 by default), --quick makes it 3.

With --instructions, each decoder also runs once under callgrind on the first
20 seconds of each stream, musicout with MUSICOUT_THREADS=1: instruction
counts do not depend on the load of a shared machine, which timings here do by
20% and more. They are reported per output sample (two bytes of output, every
channel counted), from the size of each decoder's own output on those 20 s.

With --no-avx512-build, the musicout of that build folder (configured with
-DMUSICOUT_AVX512=OFF, so that its synthesis takes AVX2 where the processor
has AVX-512) runs in every round too, on one thread: its figures are those of
a processor without AVX-512, as far as one machine can show them (the rest of
the processor stays as it is).

A run that fails is reported with its exit status and the last words it wrote
on standard error, and the script then ends with status 1.
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "bench", "data")
OUT = os.path.join(DATA, "out")

# Short name, label, file name (given the minutes) and bitrate in kbit/s.
STREAMS = [
    ("l2", "Layer II 48 kHz stereo 192k (ffmpeg)", "l2_48k_stereo_192k_%dmin.mp2", 192),
    ("mono", "Layer II 32 kHz mono 64k (ffmpeg)", "l2_32k_mono_64k_%dmin.mp2", 64),
    ("l1", "Layer I 44.1 kHz stereo 384k (mkstream)", "l1_44k_stereo_384k_%dmin.mp1", 384),
    ("joint", "Layer II 48 kHz joint stereo 192k (twolame)", "l2_48k_joint_192k_%dmin.mp2", 192),
]
RATES = {short: kbps for short, _, _, kbps in STREAMS}
PEERS = ("mpg123", "ffmpeg")
PTY_TARGET = 1.05


def tune(seconds):
    return ("aevalsrc=exprs='0.3*sin(2*PI*t*220*pow(2,floor(mod(t*4,12))/12))*exp(-3*mod(t,0.25))"
            "+0.05*sin(2*PI*t*3520)+0.02*(random(0)-0.5)"
            "|0.3*sin(2*PI*t*330*pow(2,floor(mod(t*4,12))/12))*exp(-3*mod(t,0.25))"
            "+0.05*sin(2*PI*t*5000)+0.02*(random(1)-0.5)':s=48000:d=%d" % seconds)


def make(cmd):
    """Runs one step of making a stream; its messages are shown only when it fails."""
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("making a stream failed, exit status %d: %s\n%s" %
                 (done.returncode, " ".join(cmd), done.stdout.decode(errors="replace")))


def make_stream(short, path, build, seconds):
    """Makes one of the STREAMS unless it is there already."""
    if os.path.exists(path):
        return
    part = path + ".part"
    ffmpeg = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tune(seconds)]
    if short == "l2":
        make(ffmpeg + ["-c:a", "mp2", "-b:a", "192k", "-f", "mp2", part])
    elif short == "mono":
        make(ffmpeg + ["-ac", "1", "-ar", "32000", "-c:a", "mp2", "-b:a", "64k", "-f", "mp2", part])
    elif short == "l1":
        make([os.path.join(build, "mkstream"), "-o", part, "--layer", "1", "--bitrate", "384", "--rate", "44100",
              "--mode", "stereo", "--seconds", str(seconds), "--seed", "1"])
    elif short == "joint":
        wav = path + ".wav"
        try:
            make(ffmpeg + ["-c:a", "pcm_s16le", wav])
            make(["twolame", "--quiet", "-b", "192", "-m", "j", wav, part])
        finally:
            if os.path.exists(wav):
                os.remove(wav)
    os.replace(part, path)


def first_seconds(stream, seconds, kbps):
    """The first `seconds` of a constant-bitrate stream, as a file beside it."""
    part = stream + ".first%ds" % seconds
    if not os.path.exists(part):
        with open(stream, "rb") as whole, open(part, "wb") as out:
            out.write(whole.read(seconds * kbps * 1000 // 8))
    return part


def command(build, decoder, stream, output):
    """The command line of a decoder that writes `stream`'s samples to
    `output`, and the file its standard output goes to; musicout's (either
    kind) from the build folder `build`."""
    if decoder.startswith("musicout"):
        return [os.path.join(build, "musicout"), stream, output], os.devnull
    if decoder == "mpg123":
        return ["mpg123", "-q", "-s", stream], output
    codec = "mp1float" if stream.endswith(".mp1") else "mp2float"
    return (["ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1", "-c:a", codec, "-i", stream,
             "-f", "s16le", output], os.devnull)


def musicout_env(env, threads):
    """The environment for musicout at a number of threads (None: its own choice)."""
    env = dict(env)
    env.pop("MUSICOUT_THREADS", None)
    if threads is not None:
        env["MUSICOUT_THREADS"] = str(threads)
    return env


NO_AVX512 = "musicout-avx2"  # the decoder of --no-avx512-build


def run_name(decoder, threads):
    if decoder == NO_AVX512:
        return "musicout 1 thread, no AVX-512"
    if decoder != "musicout" or threads is None:
        return decoder
    return "musicout %d thread%s" % (threads, "" if threads == 1 else "s")


def runs_of(build, stream, env, counts, no_avx512):
    """Every run of a round, in order: a dict with its name, the decoder, the
    output ("file" or "null"), standard error ("null" or "pty"), the command,
    the file for its standard output and its environment."""
    runs = []

    def add(decoder, threads, output, stderr):
        samples = os.path.join(OUT, decoder + ".pcm") if output == "file" else os.devnull
        cmd, stdout = command(no_avx512 if decoder == NO_AVX512 else build, decoder, stream, samples)
        # A decoder that names its output file truncates last round's, and a
        # file truncated to nothing is written back by ext4 when it is closed
        # (some 30 ms on the 115 MB of a stereo stream); mpg123's standard
        # output is truncated by this script, which holds it open past the
        # timer. So every decoder starts on a new, empty file: a named one is
        # removed before its run.
        fresh = samples if output == "file" and samples != stdout else None
        runs.append({"name": run_name(decoder, threads), "decoder": decoder, "output": output, "stderr": stderr,
                     "cmd": cmd, "stdout": stdout, "fresh": fresh,
                     "env": musicout_env(env, threads) if decoder.startswith("musicout") else env})

    for threads in (None, 1):
        add("musicout", threads, "file", "null")
        add("musicout", threads, "null", "null")
        add("musicout", threads, "null", "pty")
    for threads in counts:
        if threads != 1:
            add("musicout", threads, "file", "null")
    if no_avx512:
        add(NO_AVX512, 1, "file", "null")
        add(NO_AVX512, 1, "null", "null")
    for peer in PEERS:
        add(peer, None, "file", "null")
        add(peer, None, "null", "null")
        add(peer, None, "null", "pty")
    return runs


class RunFailed(Exception):
    pass


def drain(fd):
    """Reads a pseudo-terminal's master side until every copy of the slave side is closed."""
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:  # EIO: the slave side is closed
            return


def last_words(cmd, env):
    """The last lines of what a command writes on standard error, frame counters left out."""
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=env)
    lines = [line.strip() for line in re.split(r"[\r\n]+", done.stderr.decode(errors="replace"))]
    lines = [line for line in lines if line and not re.fullmatch(r"\{ *\d+\}", line)]
    return " / ".join(lines[-2:]) or "(nothing on standard error)"


def timed(run):
    """Wall and CPU (user + system) seconds of one run."""
    master = slave = drainer = None
    if run["stderr"] == "pty":
        master, slave = os.openpty()
        drainer = threading.Thread(target=drain, args=(master,), daemon=True)
        drainer.start()
    if run["fresh"] is not None and os.path.exists(run["fresh"]):
        os.remove(run["fresh"])
    with open(run["stdout"], "wb") as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        try:
            child = subprocess.Popen(run["cmd"], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=slave if slave is not None else subprocess.DEVNULL, env=run["env"])
        except OSError as error:
            child = error
        finally:
            if slave is not None:
                os.close(slave)
        status = child.wait() if not isinstance(child, OSError) else None
        elapsed = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if drainer is not None:
        drainer.join()
        os.close(master)
    if status is None:
        raise RunFailed("cannot start %s: %s" % (run["cmd"][0], child.strerror))
    if status != 0:
        raise RunFailed("exit status %d: %s" % (status, last_words(run["cmd"], run["env"])))
    return elapsed, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def peak_kib(run):
    """Peak resident memory of one run, in KiB, as /usr/bin/time -f %M reports it.

    (A child forked from this interpreter would count the interpreter's own
    pages in its peak before exec; time's small process does not.)"""
    if not os.path.exists("/usr/bin/time"):
        raise RunFailed("/usr/bin/time is missing")
    with tempfile.TemporaryDirectory() as tmp, open(run["stdout"], "wb") as out:
        report = os.path.join(tmp, "time")
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + run["cmd"], stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.DEVNULL, env=run["env"])
        if done.returncode != 0:
            raise RunFailed("exit status %d: %s" % (done.returncode, last_words(run["cmd"], run["env"])))
        with open(report) as lines:
            return int(lines.read().split()[-1])


def instructions(cmd, stdout, env):
    """Instructions of one run under callgrind."""
    with tempfile.TemporaryDirectory() as tmp, open(stdout, "wb") as out:
        profile = os.path.join(tmp, "cg.out")
        try:
            done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile] + cmd,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, env=env)
        except FileNotFoundError:
            raise RunFailed("valgrind is missing")
        if done.returncode != 0:
            raise RunFailed("exit status %d under callgrind: %s" % (done.returncode, last_words(cmd, env)))
        found = re.findall(rb"Collected : (\d+)", done.stderr)
        if not found:
            raise RunFailed("no instruction count in callgrind's report")
        return int(found[-1])


def cpu_ranges(cpus):
    """A set of processor numbers as "0-7,12"."""
    cpus, spans = sorted(cpus), []
    for cpu in cpus:
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)


def first_line(cmd):
    try:
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        return "missing"
    text = done.stdout.decode(errors="replace").strip()
    return text.splitlines()[0] if text else "?"


def header(build, rounds, streams, no_avx512):
    models = []
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    if model not in models:
                        models.append(model)
    except OSError:
        pass
    affinity = os.sched_getaffinity(0)
    revision = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode().strip() or "?"
    print("musicout benchmark, %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    print("  processor     %s" % (" / ".join(models) or "unknown"))
    print("  cores         os.cpu_count() %s, affinity %d (%s), load average %.2f %.2f %.2f" %
          ((os.cpu_count(), len(affinity), cpu_ranges(affinity)) + os.getloadavg()))
    print("  musicout      %s at %s" % (os.path.join(build, "musicout"), revision))
    if no_avx512:
        print("  no AVX-512    %s (a build with -DMUSICOUT_AVX512=OFF)" % os.path.join(no_avx512, "musicout"))
    print("  peers         %s, %s" % (first_line(["mpg123", "--version"]),
                                       " ".join(first_line(["ffmpeg", "-version"]).split()[:3])))
    print("  joint stereo  %s" % " ".join(first_line(["twolame", "--help"]).split()[:3]))
    print("  rounds        %d, the runs taking turns within each; streams: %s" % (rounds, ", ".join(streams)))
    print("  times are medians over the rounds, ratios medians of the ratios within each round;")
    print("  \"musicout\" alone leaves MUSICOUT_THREADS unset")
    print()
    sys.stdout.flush()


def paired(times, a, b, which):
    """The median over the rounds of run a's time over run b's (which: 0 wall, 1 CPU)."""
    pairs = [x[which] / y[which] for x, y in zip(times.get(a, []), times.get(b, [])) if y[which] > 0]
    return statistics.median(pairs) if pairs and len(times[a]) == len(times[b]) else None


def ratio_text(value, width=7):
    return ("%*.2f" % (width, value)) if value is not None else "%*s" % (width, "-")


def bench_stream(args, build, env, short, label, stream, counts, failures):
    def fail(what, error):
        failures.append("%s: %s: %s" % (short, what, error))

    for decoder in ("musicout", NO_AVX512) + PEERS:
        for suffix in (".pcm", ".first20s.pcm"):
            if os.path.exists(os.path.join(OUT, decoder + suffix)):
                os.remove(os.path.join(OUT, decoder + suffix))
    runs = runs_of(build, stream, env, counts, args.no_avx512_build)
    key = lambda run: (run["name"], run["output"], run["stderr"])
    times = {key(run): [] for run in runs}
    failed = {}
    for _ in range(args.runs):
        for run in runs:
            if key(run) in failed:
                continue
            try:
                times[key(run)].append(timed(run))
            except RunFailed as error:
                failed[key(run)] = str(error)
                fail("%s, output %s, stderr %s" % key(run), error)
                times.pop(key(run))
        sys.stdout.flush()

    peaks = {}
    for run in runs:
        if run["output"] == "file" and run["stderr"] == "null":
            try:
                peaks[key(run)] = "%d" % peak_kib(run)
            except RunFailed as error:
                peaks[key(run)] = "FAILED"
                fail("%s, peak memory" % run["name"], error)

    print("%s [%s]: %s, %.1f MB" % (label, short, os.path.basename(stream), os.path.getsize(stream) / 1e6))
    row = "    %-30s %-10s %-10s %8s %8s %13s"
    print(row % ("run", "output", "stderr", "wall s", "CPU s", "peak RSS KiB"))
    for run in runs:
        k = key(run)
        where = ("file" if run["output"] == "file" else "/dev/null", "pty" if run["stderr"] == "pty" else "/dev/null")
        if k in failed:
            print("    %-30s %-10s %-10s FAILED, %s" % (run["name"], where[0], where[1], failed[k]))
            continue
        print(row % ((run["name"],) + where + ("%.3f" % statistics.median(t[0] for t in times[k]),
                                               "%.3f" % statistics.median(t[1] for t in times[k]),
                                               peaks.get(k, ""))))
    sizes = []
    for decoder in ("musicout",) + PEERS:
        path = os.path.join(OUT, decoder + ".pcm")
        sizes.append("%s %s" % (decoder, os.path.getsize(path) if os.path.exists(path) else "none"))
    print("    output bytes: " + ", ".join(sizes))

    row = "    %-50s %11s %11s %11s %11s"
    print(row % ("ratios", "wall/mpg123", "wall/ffmpeg", "CPU/mpg123", "CPU/ffmpeg"))
    names = ["musicout", run_name("musicout", 1)] + [run_name("musicout", n) for n in counts if n != 1]
    names.append(run_name(NO_AVX512, 1))
    for name in names:
        for output in ("file", "null"):
            if (name, output, "null") not in times and (name, output, "null") not in failed:
                continue
            values = [ratio_text(paired(times, (name, output, "null"), (peer, output, "null"), which))
                      for which in (0, 1) for peer in PEERS]
            print(row % tuple(["%s, output to %s" % (name, "a file" if output == "file" else "/dev/null")] + values))

    row = "    %-50s %11s %11s%s"
    print(row % ("stderr on a pty / on /dev/null", "wall", "CPU", "   goal: at most %.2f" % PTY_TARGET))
    for name in ("musicout", run_name("musicout", 1)) + PEERS:
        wall, cpu = (paired(times, (name, "null", "pty"), (name, "null", "null"), which) for which in (0, 1))
        verdict = ""
        if name.startswith("musicout") and wall is not None and cpu is not None:
            verdict = "   met" if max(wall, cpu) <= PTY_TARGET else "   NOT MET"
        print(row % ("%s, output to /dev/null" % name, ratio_text(wall, 11), ratio_text(cpu, 11), verdict))

    if args.instructions:
        part = first_seconds(stream, 20, RATES[short])
        row = "    %-26s %14s %13s %13s %9s %9s"
        print(row % ("first 20 s under callgrind", "instructions", "output bytes", "instr/sample", "/ mpg123",
                     "/ ffmpeg"))
        per_sample = {}
        for decoder in ("musicout",) + PEERS:
            samples = os.path.join(OUT, decoder + ".first20s.pcm")
            cmd, stdout = command(build, decoder, part, samples)
            try:
                count = instructions(cmd, stdout, musicout_env(env, 1) if decoder == "musicout" else env)
            except RunFailed as error:
                fail("%s, first 20 s under callgrind" % decoder, error)
                print("    %-26s FAILED, %s" % (run_name(decoder, 1), error))
                continue
            size = os.path.getsize(samples)
            per_sample[decoder] = (count, size, count / (size / 2) if size >= 2 else None)
        for decoder, (count, size, each) in per_sample.items():
            relative = [each / per_sample[peer][2] if each and peer in per_sample and per_sample[peer][2]
                        else None for peer in PEERS]
            print(row % (run_name(decoder, 1), "%.1f M" % (count / 1e6), size, "%.1f" % each if each else "-",
                         ratio_text(relative[0], 9), ratio_text(relative[1], 9)))
    print()
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description="Times musicout against mpg123 and ffmpeg.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, help="rounds of runs (default 9, with --quick 3)")
    parser.add_argument("--quick", action="store_true", help="3 rounds instead of 9")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--streams", default=",".join(s[0] for s in STREAMS),
                        help="comma-separated short names among %s" % ", ".join(s[0] for s in STREAMS))
    parser.add_argument("--threads", default="1,2,4,8", help="MUSICOUT_THREADS values to time (1 always is)")
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--no-avx512-build", metavar="DIR",
                        help="a build configured with -DMUSICOUT_AVX512=OFF, timed on one thread as well")
    args = parser.parse_args()
    if args.runs is None:
        args.runs = 3 if args.quick else 9
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    chosen = [name.strip() for name in args.streams.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in RATES]
    if unknown or not chosen:
        parser.error("--streams takes names among %s, not %s" % (", ".join(RATES), args.streams))
    try:
        counts = sorted({int(n) for n in args.threads.split(",") if n.strip()} | {1})
    except ValueError:
        parser.error("--threads takes whole numbers, not %s" % args.threads)
    if counts[0] < 1 or counts[-1] > 64:
        parser.error("--threads takes numbers from 1 to 64")
    build = os.path.abspath(args.build)
    if args.no_avx512_build:
        args.no_avx512_build = os.path.abspath(args.no_avx512_build)
        if not os.access(os.path.join(args.no_avx512_build, "musicout"), os.X_OK):
            parser.error("--no-avx512-build: no musicout in %s (configure it with -DMUSICOUT_AVX512=OFF and build it)"
                         % args.no_avx512_build)
    env = dict(os.environ, MPEGTABLES=os.path.join(ROOT, "tables"))
    os.makedirs(OUT, exist_ok=True)
    seconds = int(args.minutes * 60)

    header(build, args.runs, chosen, args.no_avx512_build)
    failures = []
    for short, label, name, _ in STREAMS:
        if short not in chosen:
            continue
        stream = os.path.join(DATA, name % args.minutes)
        make_stream(short, stream, build, seconds)
        bench_stream(args, build, env, short, label, stream, counts, failures)
    if failures:
        print("FAILED runs:")
        for failure in failures:
            print("  " + failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
