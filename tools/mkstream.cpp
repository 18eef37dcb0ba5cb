// mkstream: writes a random but legal MPEG-1 Layer I or Layer II test stream.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "streamgen.h"

namespace {

constexpr const char* usage_text =
    "usage: mkstream -o FILE [options]\n"
    "Writes a random but legal MPEG-1 audio test stream.\n"
    "  -o FILE              output file (required)\n"
    "  --layer 1|2          layer (default 2)\n"
    "  --mode M             stereo, joint, dual or mono (default stereo)\n"
    "  --mode-ext N         joint stereo mode extension 0 to 3: bound 4, 8, 12, 16 (default 0)\n"
    "  --bitrate KBPS       bitrate in kbit/s of the layer's table (default 192 for\n"
    "                       Layer II, 384 for Layer I)\n"
    "  --free BYTES         free format (bitrate index 0) with frames of BYTES bytes\n"
    "  --rate HZ            44100, 48000 or 32000 (default 48000)\n"
    "  --frames N           number of Layer I/II frames (default 10)\n"
    "  --seconds S          as many frames as S seconds need (rounded up); overrides --frames\n"
    "  --seed N             seed of the random content (default 1)\n"
    "  --crc                protect every frame with a check word\n"
    "  --wrong-crc LIST     frames with a wrong check word (implies --crc); LIST is\n"
    "                       comma-separated frame numbers from 0 and ranges A-B\n"
    "  --loud               small scale factor indexes and extreme codes: clipping output\n"
    "  --all-codes          use every allocation code of every sub-band over the frames\n"
    "  --tone               a 440 Hz tone in sub-band 0, the other sub-bands silent\n"
    "  --copyright, --original, --emphasis N   header bits, fixed for the stream\n"
    "  --layer3-every N     a Layer III header with junk payload after every N frames\n"
    "  --junk N             N junk bytes (never 0xFF) between consecutive frames\n"
    "  --truncate N         cut the last frame after N bytes\n"
    "  --hex                write capital hexadecimal text instead of raw bytes\n"
    "  --hex-line N         with --hex, a line break after every N bytes\n"
    "  --crlf               with --hex-line, CR LF line breaks\n"
    "  --tables DIR         table directory (default $MPEGTABLES, else ./tables)\n"
    "Frame numbers count the Layer I/II frames only, from 0.\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "mkstream: %s\n%s", message.c_str(), usage_text);
  end_process(1);
}

long parse_integer(std::string_view text, const std::string& option, long low, long high) {
  long value = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
    usage_error(option + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                ", not \"" + std::string(text) + "\"");
  return value;
}

double parse_seconds(std::string_view text) {
  double value = 0.0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0.0 || value > 86400.0)
    usage_error("--seconds needs a number of seconds from 0 to 86400, not \"" + std::string(text) + "\"");
  return value;
}

constexpr long max_frames = 10'000'000;

std::set<long> parse_frame_list(std::string_view text) {
  std::set<long> frames;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const long first = parse_integer(item.substr(0, dash), "--wrong-crc", 0, max_frames);
    const long last =
        dash == std::string_view::npos ? first : parse_integer(item.substr(dash + 1), "--wrong-crc", first, max_frames);
    if (last - first > max_frames) usage_error("--wrong-crc range too long");
    for (long f = first; f <= last; ++f) frames.insert(f);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return frames;
}

int parse_mode(std::string_view text) {
  if (text == "stereo") return 0;
  if (text == "joint") return 1;
  if (text == "dual") return 2;
  if (text == "mono") return 3;
  usage_error("--mode must be stereo, joint, dual or mono, not \"" + std::string(text) + "\"");
}

struct Options {
  std::string output;
  streamgen::GeneratorSettings settings;
  bool bitrate_given = false;
  long frames = 10;
  double seconds = -1.0;
  std::set<long> wrong_crc;
  long layer3_every = 0;
  long junk = 0;
  long truncate = -1;
  bool hex = false;
  long hex_line = 0;
  bool crlf = false;
};

Options parse_arguments(int argc, char** argv) {
  Options o;
  streamgen::GeneratorSettings& s = o.settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-o") {
      o.output = value();
      if (o.output.empty()) usage_error("-o needs a file name");
    } else if (arg == "--layer") {
      s.layer = static_cast<int>(parse_integer(value(), arg, 1, 2));
    } else if (arg == "--mode") {
      s.mode = parse_mode(value());
    } else if (arg == "--mode-ext") {
      s.mode_extension = static_cast<int>(parse_integer(value(), arg, 0, 3));
    } else if (arg == "--bitrate") {
      s.bitrate_kbps = static_cast<int>(parse_integer(value(), arg, 1, 448));
      o.bitrate_given = true;
    } else if (arg == "--free") {
      s.free_format_bytes = static_cast<int>(parse_integer(value(), arg, 4, 100000));
    } else if (arg == "--rate") {
      s.rate_hz = static_cast<int>(parse_integer(value(), arg, 1, 1000000));
    } else if (arg == "--frames") {
      o.frames = parse_integer(value(), arg, 0, max_frames);
    } else if (arg == "--seconds") {
      o.seconds = parse_seconds(value());
    } else if (arg == "--seed") {
      s.seed = static_cast<std::uint64_t>(parse_integer(value(), arg, 0, 0x7FFFFFFFFFFFFFFFL));
    } else if (arg == "--crc") {
      s.crc = true;
    } else if (arg == "--wrong-crc") {
      o.wrong_crc = parse_frame_list(value());
      s.crc = true;
    } else if (arg == "--loud") {
      s.content = streamgen::Content::loud;
    } else if (arg == "--tone") {
      s.content = streamgen::Content::tone;
    } else if (arg == "--all-codes") {
      s.all_codes = true;
    } else if (arg == "--copyright") {
      s.copyright = 1;
    } else if (arg == "--original") {
      s.original = 1;
    } else if (arg == "--emphasis") {
      s.emphasis = static_cast<int>(parse_integer(value(), arg, 0, 3));
    } else if (arg == "--layer3-every") {
      o.layer3_every = parse_integer(value(), arg, 1, max_frames);
    } else if (arg == "--junk") {
      o.junk = parse_integer(value(), arg, 0, 1'000'000);
    } else if (arg == "--truncate") {
      o.truncate = parse_integer(value(), arg, 0, 1'000'000);
    } else if (arg == "--hex") {
      o.hex = true;
    } else if (arg == "--hex-line") {
      o.hex_line = parse_integer(value(), arg, 1, 1'000'000);
    } else if (arg == "--crlf") {
      o.crlf = true;
    } else if (arg == "--tables") {
      const std::string dir(value());
      ::setenv("MPEGTABLES", dir.c_str(), 1);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      end_process(0);
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  if (o.output.empty()) usage_error("no output file (-o FILE)");
  if (s.free_format_bytes > 0) {
    s.bitrate_kbps = 0;
  } else if (!o.bitrate_given) {
    s.bitrate_kbps = s.layer == 1 ? 384 : 192;
  }
  if (o.seconds >= 0.0) {
    const double per_frame = (s.layer == 1 ? 384.0 : 1152.0) / s.rate_hz;
    o.frames = static_cast<long>(std::ceil(o.seconds / per_frame - 1e-9));
    if (o.frames > max_frames) usage_error("--seconds asks for too many frames");
  }
  return o;
}

// A Layer III frame of the stream's rate and mode, with junk in place of its data.
streamgen::RawFrame layer3_frame(const Options& o, const streamgen::Header& audio, long number) {
  streamgen::RawFrame raw;
  raw.header = audio;
  raw.header.layer = 3;
  raw.header.padding = 0;
  int index = 9;  // 128 kbit/s when the stream's rate has no Layer III column
  for (int i = 1; i < 15; ++i)
    if (bitrate[2][i] == o.settings.bitrate_kbps) index = i;
  raw.header.bitrate_index = index;
  const int length = streamgen::nominal_frame_bytes(raw.header, 0);
  raw.payload = streamgen::junk_bytes(static_cast<std::size_t>(length - 4 - (raw.header.crc ? 2 : 0)),
                                      o.settings.seed * 7919 + static_cast<std::uint64_t>(number));
  return raw;
}

void write_stream(const Options& o, const std::string& path) {
  streamgen::Generator generator;
  streamgen::start_generator(generator, o.settings);
  streamgen::Writer writer;
  streamgen::open_writer(writer, path);
  for (long n = 0; n < o.frames; ++n) {
    if (n > 0 && o.junk > 0)
      streamgen::write_bytes(writer, streamgen::junk_bytes(static_cast<std::size_t>(o.junk),
                                                           o.settings.seed + static_cast<std::uint64_t>(n)));
    streamgen::Frame frame = streamgen::next_frame(generator);
    if (o.wrong_crc.count(n) != 0) frame.check = streamgen::CheckWord::wrong;
    if (n == o.frames - 1 && o.truncate >= 0) frame.cut_after = static_cast<std::size_t>(o.truncate);
    streamgen::write_frame(writer, frame);
    if (o.layer3_every > 0 && (n + 1) % o.layer3_every == 0)
      streamgen::write_raw_frame(writer, layer3_frame(o, generator.header, n));
  }
  const std::uint64_t bytes = streamgen::close_writer(writer);
  std::fprintf(stderr, "mkstream: %ld frames, %llu bytes\n", o.frames, static_cast<unsigned long long>(bytes));
  if (o.settings.all_codes) {
    if (generator.covered_after >= 0)
      std::fprintf(stderr, "mkstream: every allocation code used within the first %ld frames\n",
                   generator.covered_after);
    else
      std::fprintf(stderr,
                   "mkstream: not every allocation code was used: more frames are needed, or some codes do not fit a "
                   "frame at this bitrate\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_arguments(argc, argv);
  try {
    if (!options.hex) {
      write_stream(options, options.output);
    } else {
      const std::string temporary = options.output + ".mkstream-tmp";
      write_stream(options, temporary);
      const streamgen::Bytes bytes = streamgen::load_file(temporary);
      std::filesystem::remove(temporary);
      streamgen::save_hex(options.output, bytes, {static_cast<int>(options.hex_line), options.crlf});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
