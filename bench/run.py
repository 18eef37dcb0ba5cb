#!/usr/bin/env python3
"""Times musicout against mpg123 and ffmpeg on the same streams, in one run.

Usage: bench/run.py [--build build] [--runs 5] [--minutes 10] [--instructions]

Streams are made once into bench/data: a Layer II 48 kHz stereo 192 kbit/s
stream and a Layer II 32 kHz mono stream from ffmpeg's MP2 encoder, and a
Layer I 384 kbit/s stereo stream from the project's test-stream builder. Each
decoder writes its output to a file; the median of the runs is reported with
the ratio of musicout's time to each peer's. The runs of the three decoders
take turns, so that a change in the machine's load falls on all of them.

With --instructions, each decoder also runs once under callgrind on the first
20 seconds of each stream: instruction counts do not depend on the load of a
shared machine, which timings here do by 20% and more.
"""
import argparse
import os
import re
import tempfile
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "bench", "data")


def make_streams(build, minutes):
    os.makedirs(DATA, exist_ok=True)
    seconds = int(minutes * 60)
    tune = ("aevalsrc=exprs='0.3*sin(2*PI*t*220*pow(2,floor(mod(t*4,12))/12))*exp(-3*mod(t,0.25))"
            "+0.05*sin(2*PI*t*3520)+0.02*(random(0)-0.5)"
            "|0.3*sin(2*PI*t*330*pow(2,floor(mod(t*4,12))/12))*exp(-3*mod(t,0.25))"
            "+0.05*sin(2*PI*t*5000)+0.02*(random(1)-0.5)':s=48000:d=%d" % seconds)
    streams = []
    l2 = os.path.join(DATA, "l2_48k_stereo_192k_%dmin.mp2" % minutes)
    if not os.path.exists(l2):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", tune, "-c:a", "mp2",
                        "-b:a", "192k", l2], check=True)
    streams.append(("Layer II 48 kHz stereo 192k", l2))
    mono = os.path.join(DATA, "l2_32k_mono_64k_%dmin.mp2" % minutes)
    if not os.path.exists(mono):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", tune, "-ac", "1", "-ar", "32000",
                        "-c:a", "mp2", "-b:a", "64k", mono], check=True)
    streams.append(("Layer II 32 kHz mono 64k", mono))
    l1 = os.path.join(DATA, "l1_44k_stereo_384k_%dmin.mp1" % minutes)
    if not os.path.exists(l1):
        subprocess.run([os.path.join(build, "mkstream"), "-o", l1, "--layer", "1", "--bitrate", "384",
                        "--rate", "44100", "--mode", "stereo", "--seconds", str(seconds), "--seed", "1"],
                       check=True, stdout=subprocess.DEVNULL)
    streams.append(("Layer I 44.1 kHz stereo 384k", l1))
    return streams


def timed(cmd, stdout_path, env=None):
    with open(stdout_path, "wb") as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL, check=True, env=env)
        elapsed = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def peak_kib(cmd, env=None):
    """Peak resident memory of one run, in KiB, as /usr/bin/time -v reports it.

    (A child forked from this interpreter would count the interpreter's own
    pages in its peak before exec; time's small process does not.)"""
    if not os.path.exists("/usr/bin/time"):
        return -1
    with open(os.devnull, "wb") as null:
        done = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=null, stderr=subprocess.PIPE, env=env)
    return int(done.stderr.decode().strip().splitlines()[-1])


def instructions(cmd, env):
    """Instructions of one run under callgrind, or -1 when valgrind is missing."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        try:
            done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        except FileNotFoundError:
            return -1
        found = re.findall(rb"Collected : (\d+)", done.stderr)
        return int(found[-1]) if found else -1


def first_seconds(stream, seconds, kbps):
    """The first `seconds` of a constant-bitrate stream, as a file beside it."""
    part = stream + ".first%ds" % seconds
    if not os.path.exists(part):
        with open(stream, "rb") as whole, open(part, "wb") as out:
            out.write(whole.read(seconds * kbps * 1000 // 8))
    return part


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, MPEGTABLES=os.path.join(ROOT, "tables"))
    out_dir = os.path.join(DATA, "out")
    os.makedirs(out_dir, exist_ok=True)
    rates = {"Layer II 48 kHz stereo 192k": 192, "Layer II 32 kHz mono 64k": 64, "Layer I 44.1 kHz stereo 384k": 384}
    for label, stream in make_streams(build, args.minutes):
        def commands(path):
            out = os.path.join(out_dir, "%s.pcm")
            return {
                "musicout": [os.path.join(build, "musicout"), path, out % "musicout"],
                "mpg123": ["mpg123", "-q", "-s", path],
                "ffmpeg": ["ffmpeg", "-v", "error", "-y", "-threads", "1", "-c:a",
                           "mp1float" if path.endswith(".mp1") else "mp2float", "-i", path, "-f", "s16le",
                           out % "ffmpeg"],
            }
        decoders = commands(stream)
        times = {name: [] for name in decoders}
        for _ in range(args.runs):
            for name, cmd in decoders.items():
                wall, cpu = timed(cmd, os.path.join(out_dir, name + ".stdout"), env)
                times[name].append(cpu)
        medians = {name: statistics.median(values) for name, values in times.items()}
        print("%s (%s)" % (label, os.path.basename(stream)))
        for name, value in medians.items():
            print("  %-9s median CPU %.3f s   peak RSS %6d KiB" % (name, value, peak_kib(decoders[name], env)))
        print("  musicout / mpg123 = %.2f   musicout / ffmpeg = %.2f" %
              (medians["musicout"] / medians["mpg123"], medians["musicout"] / medians["ffmpeg"]))
        if args.instructions:
            part = commands(first_seconds(stream, 20, rates[label]))
            counts = {name: instructions(cmd, env) for name, cmd in part.items()}
            print("  instructions, first 20 s: " + "   ".join("%s %.1f M" % (n, c / 1e6) for n, c in counts.items()))
            if counts["musicout"] > 0 and counts["mpg123"] > 0 and counts["ffmpeg"] > 0:
                print("  musicout / mpg123 = %.2f   musicout / ffmpeg = %.2f" %
                      (counts["musicout"] / counts["mpg123"], counts["musicout"] / counts["ffmpeg"]))
        sys.stdout.flush()

if __name__ == "__main__":
    main()
