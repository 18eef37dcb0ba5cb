// pcmcmp: compares two decoded outputs against the decoder compliance
// criteria of ISO/IEC 11172-4 and an optional tolerance of our own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "pcmcompare.h"

namespace {

// Reads the command line in main and then goes one of two ways. With two names it loads both
// inputs, settles their channel count, checks their sample rates, compares them and prints one
// report. With --decode-with, run_decodings makes a temporary folder, and decode_and_compare runs
// the given decoder and then mpegref as child processes for each stream, loads the two files they
// wrote and prints one line. In both ways loading comes first, then channels, then rates, and only
// then the comparison. Usage and input errors end the process with status 2, which leaves status 1
// to mean that the comparison ran but a requirement did not hold.
constexpr const char* usage_text =
    "usage: pcmcmp [options] A B\n"
    "       pcmcmp [options] --decode-with 'CMD {in} {out}' STREAM...\n"
    "Compares two decoded outputs, A (usually the decoder under test) and B (the reference),\n"
    "or runs a decoder and mpegref on each STREAM and compares their outputs.\n"
    "\n"
    "Inputs: an AIFF file (told by its FORM/AIFF header; 16-bit big-endian samples, channels\n"
    "from its COMM chunk), a WAV file (told by its RIFF/WAVE header; 16-bit or 24-bit integer\n"
    "PCM or 32-bit or 64-bit float, channels from its fmt chunk, samples from its data chunk;\n"
    "a data size beyond the end of the file means up to the end) or headerless 16-bit\n"
    "little-endian PCM, channels interleaved. Two inputs with headers must state the same\n"
    "sample rate.\n"
    "  -c N            channels of headerless input (default: the partner's count from its\n"
    "                  header, else 1); refused when it disagrees with an AIFF or WAV input\n"
    "  -w N            search the alignment within +-N sample frames (default 64)\n"
    "  --format-a F    format of A, --format-b F format of B: auto (default), s16le (headerless\n"
    "                  even if it starts like AIFF or WAV), f32le or f64le (32-bit or 64-bit\n"
    "                  float little-endian, full scale +-1.0) or s24le (24-bit integer\n"
    "                  little-endian)\n"
    "  --float         the same as --format-b f32le\n"
    "  --require R     criterion that must hold: full (default), limited or none\n"
    "  --max-lsb X     also require max diff <= X LSB\n"
    "  --rms-lsb Y     also require rms diff < Y LSB\n"
    "  --decode-with C for each STREAM run C through /bin/sh -c, with {in} and {out} replaced by\n"
    "                  \"$1\" and \"$2\", the stream's name and the name of the file the decoder\n"
    "                  writes (WAV or headerless 16-bit with --format-a auto, else the format\n"
    "                  --format-a names); decode the stream with mpegref (beside pcmcmp, else\n"
    "                  on PATH) and compare the two at full resolution\n"
    "  -h, --help      this text\n"
    "\n"
    "Resolution: when B holds more than 16 bits (float or 24-bit, as mpegref writes it), both\n"
    "are compared at full resolution: each sample over full scale (a 16-bit sample n as\n"
    "n/32768), B clipped to the range that A can hold ([-1, 1 - 2^-15] for 16-bit A,\n"
    "[-1, 1 - 2^-23] for 24-bit A, none for float). Otherwise float and 24-bit inputs are\n"
    "rounded to 16 bits (halves to even, clipped) and 16-bit samples compared.\n"
    "\n"
    "Alignment: offset K compares frame i of A with frame i + K of B (K > 0: B lags A). The\n"
    "chosen offset has the smallest RMS difference over the overlap; ties go to 0, then to\n"
    "the smaller |K|, then to K > 0. Only offsets whose overlap covers at least half of the\n"
    "shorter input take part. Differences are measured over the overlap only.\n"
    "\n"
    "Units: 1 LSB is one step of 16-bit output; 'of full scale' is LSB / 32768, that is\n"
    "relative to full scale of samples in [-1, 1) as in ISO/IEC 11172-4.\n"
    "  full accuracy:    rms < 2^-15/sqrt(12) (1/sqrt(12) = 0.2887 LSB) and max <= 2^-14 (2 LSB)\n"
    "  limited accuracy: rms < 2^-11/sqrt(12) (16/sqrt(12) = 4.619 LSB)\n"
    "With nothing to compare, both criteria hold only if both inputs are empty.\n"
    "\n"
    "Output (standard output):\n"
    "  samples: A <frames> frames, B <frames> frames\n"
    "  channels: <C>\n"
    "  offset: <K>\n"
    "  overlap: <frames> frames\n"
    "  resolution: full[, reference clipped to <range>]   (only at full resolution)\n"
    "  max diff: <n> LSB (<relative> of full scale)\n"
    "  rms diff: <x> LSB (<relative> of full scale)\n"
    "  full accuracy: yes|no\n"
    "  limited accuracy: yes|no\n"
    "  tolerance: yes|no          (only with --max-lsb or --rms-lsb)\n"
    "With --decode-with, one line per stream:\n"
    "  <stream>: max <x> LSB, rms <y> LSB, offset <K>, frames <n> (mpegref <m>), <verdict>: pass|FAIL\n"
    "where the verdict is full accuracy, limited accuracy, neither full nor limited accuracy\n"
    "or unequal sample counts (which fails unless --require none), or\n"
    "  <stream>: <why it could not be compared>: FAIL\n"
    "and at the end\n"
    "  summary: <n> streams, <p> pass, <f> fail (required: <criterion>)\n"
    "\n"
    "Exit status: 0 when everything required holds (with --decode-with: on every stream),\n"
    "1 when not, 2 for a usage error or an input that cannot be read or makes no sense\n"
    "(message on standard error).\n";

// One line naming the problem and one pointing to --help; the whole usage
// text would bury the line that matters.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "pcmcmp: %s\nTry 'pcmcmp --help' for more information.\n", message.c_str());
  end_process(2);
}

// For problems with the inputs rather than with the command line, so there is no pointer to
// --help. It does not return, so callers can go on as if the failed step had succeeded.
[[noreturn]] void input_error(const std::string& message) {
  std::fprintf(stderr, "pcmcmp: %s\n", message.c_str());
  end_process(2);
}

// Accepts the text only if the number fills it completely. from_chars takes no leading blank or
// plus sign, reports an empty text or a number too large for long as a problem, and stops at the
// first foreign character: "64x" yields 64 but leaves end before the x, so it is refused. Both
// bounds are allowed values.
long parse_long(std::string_view option, std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (problem != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    usage_error(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + std::string(text) + "\"");
  return value;
}

// strtod reports no error by itself, so the checks do: end must reach the end of the text ("1.5dB"
// stops after 1.5), and an empty text is refused separately because there end would equal the
// text's end. isfinite turns away "inf", "nan" and numbers that overflow to infinity. Zero is
// allowed.
double parse_limit(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
    usage_error(std::string(option) + " needs a number of 0 or more, not \"" + text + "\"");
  return value;
}

// The names are matched exactly, in lower case. usage_error does not return, so no path falls off
// the end without a value.
PcmFormat parse_format(std::string_view option, std::string_view text) {
  if (text == "auto") return PcmFormat::automatic;
  if (text == "s16le") return PcmFormat::s16le;
  if (text == "f32le") return PcmFormat::f32le;
  if (text == "f64le") return PcmFormat::f64le;
  if (text == "s24le") return PcmFormat::s24le;
  usage_error(std::string(option) + " needs auto, s16le, f32le, f64le or s24le, not \"" + std::string(text) + "\"");
}

// At full resolution when the reference holds more than 16 bits, as mpegref's output does.
PcmComparison compare(const PcmData& a, const PcmData& b, long window) {
  // Only B decides. A 24-bit A against a 16-bit B is therefore compared at 16 bits, while a 16-bit
  // A against a float B is compared at full resolution.
  return b.resolution == PcmResolution::s16 ? pcm_compare(a, b, window) : pcm_compare_full(a, b, window);
}

// Whatever is neither full nor limited counts as no requirement. That is sound only because main
// lets nothing but "none" through besides those two, so a new criterion must be added in both
// places.
bool required_holds(const PcmComparison& result, const std::string& require) {
  return require == "full" ? result.full_accuracy : require == "limited" ? result.limited_accuracy : true;
}

// ---------------------------------------------------------------------------
// --decode-with: each stream through the decoder under test and through mpegref

struct Decoding {
  // main has checked that each placeholder occurs at least once.
  std::string command;  // with {in} and {out}
  std::vector<std::string> streams;
};

// The command as a script for /bin/sh: {in} and {out} become "$1" and "$2",
// so that the names reach the decoder as arguments, never as shell text.
std::string shell_script(const std::string& command) {
  // Copies character by character and replaces every occurrence of a placeholder: dec {in} -o
  // {out} becomes dec "$1" -o "$2". The double quotes are part of the replacement, so a name with
  // blanks stays one argument.
  std::string script;
  for (std::size_t i = 0; i < command.size();) {
    // compare looks at no more than what is left of the command, so a brace near the end does not
    // read past it. A text such as {input} differs at the fourth character and is copied as it
    // stands.
    if (command.compare(i, 4, "{in}") == 0) {
      script += "\"$1\"";
      i += 4;
    } else if (command.compare(i, 5, "{out}") == 0) {
      script += "\"$2\"";
      i += 5;
    } else {
      script += command[i++];
    }
  }
  return script;
}

// Runs `args` with standard input from /dev/null, standard output to our
// standard error (the decoder's talk must not mix with the report) or to
// `log`, standard error as it is or to `log`. The exit status, or 128 plus
// the signal; -1 when it cannot be started.
int run_program(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  // execvp wants pointers to non-const characters. They point into the strings of args, which must
  // stay unchanged until the child has been started.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Report lines still in the buffer would otherwise come out after the child's own output, and
  // the child would inherit a copy of them.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // A program that reads standard input finds its end at once instead of waiting for the
    // terminal or taking input meant for pcmcmp.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (log.empty()) {
      dup2(2, 1);
    } else {
      const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file >= 0) {
        // Both streams share one open file and so one write position, which keeps their lines from
        // overwriting each other.
        dup2(file, 1);
        dup2(file, 2);
      }
    }
    // Returns only on failure. _exit then ends the child without running the parent's exit
    // handlers or flushing its copied buffers, and the parent sees 127, the status a shell gives
    // for a command not found.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR means waiting
  // again; other errors give up.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A normal exit gives its own status. A child killed by signal 11 gives 128 + 11 = 139, as a
  // shell would report it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// mpegref beside this program (the build tree, an installed bin/), else as found on PATH.
std::string mpegref_program() {
  std::array<char, 4096> self{};
  // readlink writes no terminating zero, so the path is built from the returned length. Where the
  // link cannot be read the length is -1 and the search falls through to PATH.
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length > 0) {
    const std::filesystem::path beside =
        std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(length))).parent_path() / "mpegref";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  // Without a slash in the name, execvp in run_program looks it up on PATH.
  return "mpegref";
}

// Finds the last line that is not empty, to serve as the reason when mpegref fails. A carriage
// return also ends a line, so "10%\r20%\rbad header\n\n" gives "bad header", and the empty line at
// the end does not replace it. A file that cannot be opened gives an empty text, which the caller
// leaves out of its message.
std::string last_line(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  std::string line;
  std::string last;
  for (int c = 0; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) last = line;
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  std::fclose(file);
  // Text after the last line end is an unfinished line and counts as the last one.
  return line.empty() ? last : line;
}

// Four significant digits: 0.288675 becomes 0.2887, and very small or large values switch to an
// exponent.
std::string figure(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.4g", value);
  return text.data();
}

// The suffix only shapes the name handed to the decoder; the format itself goes to pcm_load
// separately. The return after the switch serves values outside the listed cases.
const char* format_suffix(PcmFormat format) {
  switch (format) {
    case PcmFormat::automatic:
      return "wav";
    case PcmFormat::s16le:
      return "s16le";
    case PcmFormat::f32le:
      return "f32le";
    case PcmFormat::f64le:
      return "f64le";
    case PcmFormat::s24le:
      return "s24le";
  }
  return "raw";
}

// One stream: its line on standard output; true when the requirement holds.
bool decode_and_compare(const std::string& script, const std::string& stream, const std::string& folder,
                        PcmFormat format, int channels, long window, const std::string& require,
                        const std::string& mpegref) {
  // These three names are the same for every stream, so streams must be handled one after another
  // within a folder.
  const std::string out = folder + "/out." + format_suffix(format);
  const std::string ref = folder + "/reference.wav";
  const std::string log = folder + "/mpegref.log";
  // A decoder that exits with 0 without writing anything would otherwise be judged by the output
  // left from the previous stream.
  std::remove(out.c_str());
  // Gives false so that a failing step can print its line and leave the function in one statement.
  // The run then goes on with the next stream.
  const auto fail = [&](const std::string& why) {
    std::printf("%s: %s: FAIL\n", stream.c_str(), why.c_str());
    return false;
  };
  // After -c and the script, sh takes the next word as $0 and the following ones as $1 and $2.
  // "pcmcmp-decoder" fills the $0 place, which keeps the stream at $1 and the output at $2, and it
  // is the name the shell puts in its own messages.
  const int status = run_program({"/bin/sh", "-c", script, "pcmcmp-decoder", stream, out}, "");
  if (status != 0) return fail("the decoder failed (exit status " + std::to_string(status) + ")");
  // mpegref's talk goes to the log, so that its last line can be quoted if it fails. The reference
  // is written as 64-bit float, which is why the comparison below is at full resolution without
  // asking compare().
  const int ref_status = run_program({mpegref, "--format", "f64le", stream, ref}, log);
  if (ref_status != 0) {
    const std::string why = last_line(log);
    return fail("mpegref failed (exit status " + std::to_string(ref_status) + (why.empty() ? "" : ": " + why) + ")");
  }
  PcmData a;
  PcmData b;
  std::string error;
  if (!pcm_load(ref, PcmFormat::automatic, b, error)) {
    // A WAV file without samples, which states no rate, says that nothing was decoded.
    std::error_code ignored;
    // With an error code file_size does not throw but returns the largest possible value, so a
    // missing file fails this test and gets the message below.
    if (std::filesystem::file_size(ref, ignored) <= 58) return fail("mpegref decodes no samples from it");
    return fail("mpegref's output cannot be read: " + error);
  }
  if (b.samples.empty()) return fail("mpegref decodes no samples from it");
  if (!pcm_load(out, format, a, error)) return fail("the decoder's output cannot be read: " + error);
  // The second check runs only if the first succeeds, so error holds the message of the one that
  // failed.
  if (!pcm_settle_channels(a, b, channels, error) || !pcm_check_rates(a, b, error)) return fail(error);
  const PcmComparison r = pcm_compare_full(a, b, window);
  const bool counts = r.frames_a == r.frames_b;
  // The order of the tests matters: unequal counts hide any accuracy reached over the overlap, and
  // full accuracy is tested before limited because a result that meets the tighter limits would
  // also meet the looser one.
  const char* verdict = !counts              ? "unequal sample counts"
                        : r.full_accuracy    ? "full accuracy"
                        : r.limited_accuracy ? "limited accuracy"
                                             : "neither full nor limited accuracy";
  // "none" has to be tested first, since unequal counts would otherwise fail it. With 1152 frames
  // against 1151, "none" passes while full and limited fail, however small the differences are.
  const bool holds = require == "none" || (counts && required_holds(r, require));
  std::printf("%s: max %s LSB, rms %s LSB, offset %ld, frames %zu (mpegref %zu), %s: %s\n", stream.c_str(),
              figure(r.max_diff_lsb).c_str(), figure(r.rms_lsb).c_str(), r.offset, r.frames_a, r.frames_b, verdict,
              holds ? "pass" : "FAIL");
  return holds;
}

// Runs every stream even after a failure, then prints the totals and ends the process itself, so
// nothing after its call in main is reached.
[[noreturn]] void run_decodings(const Decoding& decoding, PcmFormat format, int channels, long window,
                                const std::string& require) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pcmcmp.XXXXXX";
  // mkdtemp replaces the six X in place with characters that make the name unique, which is why it
  // gets the string's own buffer and why folder is copied only afterwards. An empty TMPDIR counts
  // as unset.
  if (mkdtemp(pattern.data()) == nullptr)
    input_error("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  const std::string folder = pattern;
  const std::string script = shell_script(decoding.command);
  const std::string mpegref = mpegref_program();
  std::size_t passed = 0;
  for (const std::string& stream : decoding.streams)
    if (decode_and_compare(script, stream, folder, format, channels, window, require, mpegref)) ++passed;
  std::error_code ignored;
  // With an error code a failed removal throws nothing and does not change the verdict or the exit
  // status.
  std::filesystem::remove_all(folder, ignored);
  const std::size_t total = decoding.streams.size();
  std::printf("summary: %zu streams, %zu pass, %zu fail (required: %s)\n", total, passed, total - passed,
              require == "full"      ? "full accuracy"
              : require == "limited" ? "limited accuracy"
                                     : "nothing");
  end_process(passed == total ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // 0 stands for "not given"; -c itself accepts only 1 and above.
  int channels = 0;
  long window = pcm_default_window;
  PcmFormat format_a = PcmFormat::automatic;
  PcmFormat format_b = PcmFormat::automatic;
  std::string require = "full";
  bool have_max = false;
  bool have_rms = false;
  double max_lsb = 0.0;
  double rms_lsb = 0.0;
  std::vector<std::string> names;
  bool decode_with = false;
  std::string command;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next word and moves i past it, so the loop does not read it again as an option or
    // a name. arg keeps pointing at the option's own text, so messages still name the option after
    // i has moved. The word is taken as it is, even if it starts with a dash.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      end_process(0);
    } else if (arg == "-c") {
      channels = static_cast<int>(parse_long(arg, value(), 1, 32767));
    } else if (arg == "-w") {
      window = parse_long(arg, value(), 0, 1000000);
    } else if (arg == "--format-a") {
      format_a = parse_format(arg, value());
    } else if (arg == "--format-b") {
      format_b = parse_format(arg, value());
    } else if (arg == "--float") {
      // Writes the same variable as --format-b, so whichever of the two comes last wins.
      format_b = PcmFormat::f32le;
    } else if (arg == "--require") {
      require = value();
      if (require != "full" && require != "limited" && require != "none")
        usage_error("--require needs full, limited or none, not \"" + require + "\"");
    } else if (arg == "--max-lsb") {
      max_lsb = parse_limit(arg, value());
      have_max = true;
    } else if (arg == "--rms-lsb") {
      rms_lsb = parse_limit(arg, value());
      have_rms = true;
    } else if (arg == "--decode-with") {
      command = value();
      decode_with = true;
      if (command.find("{in}") == std::string::npos || command.find("{out}") == std::string::npos)
        usage_error("--decode-with needs a command with {in} and {out}");
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option " + std::string(arg));
    } else {
      names.emplace_back(arg);
    }
  }
  if (decode_with) {
    if (names.empty()) usage_error("--decode-with needs at least one stream");
    // The reference is then always the WAV file that mpegref writes, so there is no B whose format
    // could be chosen. --format-a stays meaningful, as it describes what the decoder writes.
    if (format_b != PcmFormat::automatic) usage_error("--format-b and --float do not go with --decode-with");
    run_decodings({command, names}, format_a, channels, window, require);
  }
  if (names.size() > 2) usage_error("more than two input files");
  if (names.size() != 2) usage_error("two input files are needed");

  PcmData a;
  PcmData b;
  std::string error;
  if (!pcm_load(names[0], format_a, a, error)) input_error(error);
  if (!pcm_load(names[1], format_b, b, error)) input_error(error);
  // Must follow both loads, because a headerless input may take its channel count from the
  // partner's header.
  if (!pcm_settle_channels(a, b, channels, error)) input_error(error);
  if (!pcm_check_rates(a, b, error)) input_error(error);

  const PcmComparison result = compare(a, b, window);
  std::fputs(pcm_report(result).c_str(), stdout);

  bool holds = required_holds(result, require);
  if (have_max || have_rms) {
    // The two resolutions keep their largest difference in different members, so the limit has to
    // be compared with the one that belongs to the comparison made.
    const double largest = result.full_resolution ? result.max_diff_lsb : result.max_lsb;
    // A limit that was not given holds by itself. The largest difference may equal its limit but
    // the rms may not: with both limits at 2, a largest difference of 2 passes and an rms of 2
    // fails.
    const bool within = (!have_max || largest <= max_lsb) && (!have_rms || result.rms_lsb < rms_lsb);
    std::printf("tolerance: %s\n", within ? "yes" : "no");
    // The tolerance comes on top of the criterion and cannot rescue a failed one. With --require
    // none it alone decides the exit status.
    holds = holds && within;
  }
  end_process(holds ? 0 : 1);
}
