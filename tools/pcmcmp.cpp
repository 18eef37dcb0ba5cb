// pcmcmp: compares two decoded outputs against the decoder compliance
// criteria of ISO/IEC 11172-4 and an optional tolerance of our own.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common.h"
#include "pcmcompare.h"

namespace {

constexpr const char* usage_text =
    "usage: pcmcmp [options] A B\n"
    "Compares two decoded outputs, A (usually the decoder under test) and B (the reference).\n"
    "\n"
    "Inputs: an AIFF file (told by its FORM/AIFF header; 16-bit big-endian samples, channels\n"
    "from its COMM chunk), a WAV file (told by its RIFF/WAVE header; 16-bit integer PCM only,\n"
    "channels from its fmt chunk, samples from its data chunk; a data size beyond the end of\n"
    "the file means up to the end) or headerless 16-bit little-endian PCM, channels interleaved.\n"
    "Two inputs with headers must state the same sample rate.\n"
    "  -c N            channels of headerless input (default: the partner's count from its\n"
    "                  header, else 1); refused when it disagrees with an AIFF or WAV input\n"
    "  -w N            search the alignment within +-N sample frames (default 64)\n"
    "  --format-a F    format of A, --format-b F format of B: auto (default), s16le (headerless\n"
    "                  even if it starts like AIFF or WAV) or f32le (32-bit float little-endian in\n"
    "                  [-1, 1), scaled by 32768, rounded to nearest with halves to even, clipped\n"
    "                  to [-32768, 32767])\n"
    "  --float         the same as --format-b f32le\n"
    "  --require R     criterion that must hold: full (default), limited or none\n"
    "  --max-lsb X     also require max diff <= X LSB\n"
    "  --rms-lsb Y     also require rms diff < Y LSB\n"
    "  -h, --help      this text\n"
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
    "  max diff: <n> LSB (<relative> of full scale)\n"
    "  rms diff: <x> LSB (<relative> of full scale)\n"
    "  full accuracy: yes|no\n"
    "  limited accuracy: yes|no\n"
    "  tolerance: yes|no          (only with --max-lsb or --rms-lsb)\n"
    "\n"
    "Exit status: 0 when everything required holds, 1 when not, 2 for a usage error or an\n"
    "input that cannot be read or makes no sense (message on standard error).\n";

// One line naming the problem and one pointing to --help; the whole usage
// text would bury the line that matters.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "pcmcmp: %s\nTry 'pcmcmp --help' for more information.\n", message.c_str());
  end_process(2);
}

[[noreturn]] void input_error(const std::string& message) {
  std::fprintf(stderr, "pcmcmp: %s\n", message.c_str());
  end_process(2);
}

long parse_long(std::string_view option, std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (problem != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    usage_error(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + std::string(text) + "\"");
  return value;
}

double parse_limit(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
    usage_error(std::string(option) + " needs a number of 0 or more, not \"" + text + "\"");
  return value;
}

PcmFormat parse_format(std::string_view option, std::string_view text) {
  if (text == "auto") return PcmFormat::automatic;
  if (text == "s16le") return PcmFormat::s16le;
  if (text == "f32le") return PcmFormat::f32le;
  usage_error(std::string(option) + " needs auto, s16le or f32le, not \"" + std::string(text) + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  int channels = 0;
  long window = pcm_default_window;
  PcmFormat format_a = PcmFormat::automatic;
  PcmFormat format_b = PcmFormat::automatic;
  std::string require = "full";
  bool have_max = false;
  bool have_rms = false;
  double max_lsb = 0.0;
  double rms_lsb = 0.0;
  std::array<std::string, 2> names;
  int name_count = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option " + std::string(arg));
    } else {
      if (name_count == 2) usage_error("more than two input files");
      names[name_count++] = std::string(arg);
    }
  }
  if (name_count != 2) usage_error("two input files are needed");

  PcmData a;
  PcmData b;
  std::string error;
  if (!pcm_load(names[0], format_a, a, error)) input_error(error);
  if (!pcm_load(names[1], format_b, b, error)) input_error(error);
  if (!pcm_settle_channels(a, b, channels, error)) input_error(error);
  if (!pcm_check_rates(a, b, error)) input_error(error);

  const PcmComparison result = pcm_compare(a, b, window);
  std::fputs(pcm_report(result).c_str(), stdout);

  bool holds = require == "full" ? result.full_accuracy : require == "limited" ? result.limited_accuracy : true;
  if (have_max || have_rms) {
    const bool within = (!have_max || result.max_lsb <= max_lsb) && (!have_rms || result.rms_lsb < rms_lsb);
    std::printf("tolerance: %s\n", within ? "yes" : "no");
    holds = holds && within;
  }
  end_process(holds ? 0 : 1);
}
