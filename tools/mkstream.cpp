// mkstream: writes a random but legal MPEG-1 Layer I or Layer II test stream.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "streamgen.h"

namespace {

constexpr const char* usage_text =
    "usage: mkstream -o FILE [options]\n"
    "       mkstream --compliance-set DIR [--tables DIR]\n"
    "Writes a random but legal MPEG-1 audio test stream, or the compliance set: streams\n"
    "of every layer, mode, joint stereo bound, Layer II table, sampling frequency, with\n"
    "and without CRC, at full scale and silent, into DIR with a MANIFEST file.\n"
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
    "  --silence            no sub-band carries codes\n"
    "  --copyright, --original, --emphasis N   header bits, fixed for the stream\n"
    "  --layer3-every N     a Layer III header with junk payload after every N frames\n"
    "  --junk N             N junk bytes (never 0xFF) between consecutive frames\n"
    "  --truncate N         cut the last frame after N bytes\n"
    "  --hex                write capital hexadecimal text instead of raw bytes\n"
    "  --hex-line N         with --hex, a line break after every N bytes\n"
    "  --crlf               with --hex-line, CR LF line breaks\n"
    "  --tables DIR         table directory (default $MPEGTABLES, else ./tables)\n"
    "Frame numbers count the Layer I/II frames only, from 0.\n";

// Ends the process with status 1 and never returns. Callers rely on that: parse_mode has no return
// after its last call, and the number parsers go on to use their value as if it were checked.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "mkstream: %s\n%s", message.c_str(), usage_text);
  end_process(1);
}

// Accepts the text only if the conversion uses it up to its end and the value lies in low to high,
// both included. "12x" fails because ptr stops before end, a number too big for long fails through
// ec, and std::from_chars takes neither a leading space nor a plus sign.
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
  // std::from_chars also reads "nan", and a NaN passes both range comparisons, so std::isfinite
  // has to stay in this test.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0.0 || value > 86400.0)
    usage_error("--seconds needs a number of seconds from 0 to 86400, not \"" + std::string(text) + "\"");
  return value;
}

// Shared upper limit for --frames, --seconds, --layer3-every and the frame numbers of --wrong-crc.
constexpr long max_frames = 10'000'000;

// Splits the list at commas and each item at its first dash, so "3,7-9" gives 3, 7, 8 and 9.
// Duplicates and overlapping ranges collapse in the set. An empty item, as in "1,,2" or after a
// trailing comma, ends in parse_integer's usage error, and so do "-5" and "5-".
std::set<long> parse_frame_list(std::string_view text) {
  std::set<long> frames;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma the count is npos and substr takes the whole rest; the same holds
    // for an item without a dash.
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const long first = parse_integer(item.substr(0, dash), "--wrong-crc", 0, max_frames);
    // The first number serves as the lower limit of the second, so a reversed range such as "9-7"
    // is refused instead of adding nothing.
    const long last =
        dash == std::string_view::npos ? first : parse_integer(item.substr(dash + 1), "--wrong-crc", first, max_frames);
    if (last - first > max_frames) usage_error("--wrong-crc range too long");
    for (long f = first; f <= last; ++f) frames.insert(f);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return frames;
}

// The numbers are the values of the MPEG-1 header's mode field. The modes array in
// write_compliance_set has the names in the same order and must stay in step.
int parse_mode(std::string_view text) {
  if (text == "stereo") return 0;
  if (text == "joint") return 1;
  if (text == "dual") return 2;
  if (text == "mono") return 3;
  usage_error("--mode must be stereo, joint, dual or mono, not \"" + std::string(text) + "\"");
}

// Settings of one run. What the stream generator needs is in settings; the other fields steer this
// tool's own writing. The defaults describe a plain stream without junk, cuts or wrong check
// words, which write_compliance_set relies on.
struct Options {
  std::string output;
  streamgen::GeneratorSettings settings;
  // Tells a --bitrate from the user apart from the default, which depends on the layer and can be
  // chosen only when all arguments are read.
  bool bitrate_given = false;
  long frames = 10;
  // Negative means not given; 0 is a valid request and gives a stream without frames.
  double seconds = -1.0;
  std::set<long> wrong_crc;
  long layer3_every = 0;
  long junk = 0;
  // Negative means no cut, since 0 is a value the user may ask for.
  long truncate = -1;
  bool hex = false;
  // 0 stands for not given, as the option itself starts at 1.
  long hex_line = 0;
  bool crlf = false;
  std::string compliance_set;  // folder of the compliance set; empty: one stream to -o
};

// Reads the arguments in one pass, where a repeated option replaces its earlier value, and then
// settles whatever depends on several options. Because of that second step, --seconds may come
// before --rate or --layer. Bad input does not come back to the caller but ends the process.
Options parse_arguments(int argc, char** argv) {
  Options o;
  streamgen::GeneratorSettings& s = o.settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own index on, so the loop continues after the value. The next argument is
    // taken whatever it looks like: "-o --hex" names a file "--hex". Call it exactly once per
    // option.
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
      // The lower limit of 4 keeps a given size above 0, which is how the code after the loop
      // recognises free format.
      s.free_format_bytes = static_cast<int>(parse_integer(value(), arg, 4, 100000));
    } else if (arg == "--rate") {
      // At least 1, because the conversion of --seconds divides by the rate.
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
      // --loud, --tone and --silence set the same field, so the last one given wins.
      s.content = streamgen::Content::loud;
    } else if (arg == "--tone") {
      s.content = streamgen::Content::tone;
    } else if (arg == "--silence") {
      s.content = streamgen::Content::silence;
    } else if (arg == "--compliance-set") {
      o.compliance_set = value();
      if (o.compliance_set.empty()) usage_error("--compliance-set needs a folder name");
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
      // The folder is not kept in Options but put into this process's environment, replacing a
      // value already there. It therefore also holds for --compliance-set, which ignores the other
      // stream options.
      const std::string dir(value());
      ::setenv("MPEGTABLES", dir.c_str(), 1);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      end_process(0);
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  // The set needs no -o and brings its own settings, so the checks and defaults below do not apply
  // to it.
  if (!o.compliance_set.empty()) return o;
  if (o.output.empty()) usage_error("no output file (-o FILE)");
  // Free format overrides a --bitrate given as well, in whichever order they came.
  if (s.free_format_bytes > 0) {
    s.bitrate_kbps = 0;
  } else if (!o.bitrate_given) {
    s.bitrate_kbps = s.layer == 1 ? 384 : 192;
  }
  if (o.seconds >= 0.0) {
    // Duration of one frame: 384 samples in Layer I, 1152 in Layer II. At 48000 Hz that is 0.008 s
    // and 0.024 s.
    const double per_frame = (s.layer == 1 ? 384.0 : 1152.0) / s.rate_hz;
    // One second of Layer II at 48000 Hz is 41.67 frames and becomes 42. The small subtraction
    // stops a rounding error from adding a frame when the division should come out whole, as with
    // 0.24 s, which is 10 frames.
    o.frames = static_cast<long>(std::ceil(o.seconds / per_frame - 1e-9));
    if (o.frames > max_frames) usage_error("--seconds asks for too many frames");
  }
  return o;
}

// A Layer III frame of the stream's rate and mode, with junk in place of its data.
streamgen::RawFrame layer3_frame(const Options& o, const streamgen::Header& audio, long number) {
  streamgen::RawFrame raw;
  // Starting from the audio header keeps sampling frequency, mode and CRC setting; the layer,
  // padding and bitrate index are then replaced.
  raw.header = audio;
  raw.header.layer = 3;
  raw.header.padding = 0;
  // Stays at 9 for free format too, where bitrate_kbps is 0 and matches no entry.
  int index = 9;  // 128 kbit/s when the stream's rate has no Layer III column
  for (int i = 1; i < 15; ++i)
    if (bitrate[2][i] == o.settings.bitrate_kbps) index = i;
  raw.header.bitrate_index = index;
  const int length = streamgen::nominal_frame_bytes(raw.header, 0);
  // The payload is the frame less its 4 header bytes and, with CRC, the 2 bytes of the check word.
  // At 128 kbit/s and 48000 Hz a frame has 384 bytes, which leaves 380, or 378 with CRC. The frame
  // number goes into the seed, so that the junk is seeded differently after each frame.
  raw.payload = streamgen::junk_bytes(static_cast<std::size_t>(length - 4 - (raw.header.crc ? 2 : 0)),
                                      o.settings.seed * 7919 + static_cast<std::uint64_t>(number));
  return raw;
}

// Writes one stream as raw bytes and reports its size on stderr. Between two audio frames the
// order is: the Layer III frame if one is due, then the junk. With o.frames at 0 the loop is
// skipped and the file is just opened and closed.
void write_stream(const Options& o, const std::string& path) {
  streamgen::Generator generator;
  streamgen::start_generator(generator, o.settings);
  streamgen::Writer writer;
  streamgen::open_writer(writer, path);
  for (long n = 0; n < o.frames; ++n) {
    // Written ahead of a frame rather than after it, so junk appears neither before the first
    // frame nor after the last.
    if (n > 0 && o.junk > 0)
      streamgen::write_bytes(writer, streamgen::junk_bytes(static_cast<std::size_t>(o.junk),
                                                           o.settings.seed + static_cast<std::uint64_t>(n)));
    // Called once per audio frame; the generator carries its state from one call to the next, so
    // the loop must not skip or repeat it.
    streamgen::Frame frame = streamgen::next_frame(generator);
    // Numbers in the list beyond the last frame have no effect.
    if (o.wrong_crc.count(n) != 0) frame.check = streamgen::CheckWord::wrong;
    // The sign has to be tested before the cast, which would turn -1 into a huge size.
    if (n == o.frames - 1 && o.truncate >= 0) frame.cut_after = static_cast<std::size_t>(o.truncate);
    streamgen::write_frame(writer, frame);
    // n counts from 0, hence the + 1: with --layer3-every 2 the extra frames follow frames 1, 3, 5
    // and so on.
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

// The compliance set: each value of every header field and of the edge
// signals at least once, not every combination. Each stream keeps its header
// fields (but the padding bit) for all its frames and carries correct check
// words only, so that any decoder of the standard must decode all of it.
struct SetStream {
  // File name without its extension, which write_compliance_set picks by layer.
  const char* name;
  int layer;
  int mode;
  // Selects the bound in joint stereo (mode 1); the rows of other modes leave it at 0.
  int mode_extension;
  int kbps;
  int rate;
  bool crc;
  streamgen::Content content;
  bool all_codes;
  long frames;
};

// The position of a row decides its seed, so inserting or moving a row changes the content of the
// streams after it; append new rows to keep the present ones as they are. A row must also be a
// combination the standard allows: Layer II has 32 kbit/s for single channel only, so the last row
// needs mode 3.
constexpr SetStream compliance_streams[] = {
    {"l1_stereo_44k_384_crc", 1, 0, 0, 384, 44100, true, streamgen::Content::random, false, 100},
    {"l1_joint4_48k_256", 1, 1, 0, 256, 48000, false, streamgen::Content::random, false, 100},
    {"l1_joint8_32k_320_crc", 1, 1, 1, 320, 32000, true, streamgen::Content::random, false, 80},
    {"l1_joint12_44k_448", 1, 1, 2, 448, 44100, false, streamgen::Content::random, false, 100},
    {"l1_joint16_48k_384_crc", 1, 1, 3, 384, 48000, true, streamgen::Content::random, false, 100},
    {"l1_dual_32k_256", 1, 2, 0, 256, 32000, false, streamgen::Content::random, false, 80},
    {"l1_mono_44k_192_crc", 1, 3, 0, 192, 44100, true, streamgen::Content::random, false, 100},
    {"l1_all_codes_48k_448", 1, 0, 0, 448, 48000, false, streamgen::Content::random, true, 100},
    {"l1_full_scale_48k_384", 1, 0, 0, 384, 48000, false, streamgen::Content::loud, false, 60},
    {"l1_silence_32k_128", 1, 3, 0, 128, 32000, false, streamgen::Content::silence, false, 40},
    {"l2_table0_44k_128_all_codes", 2, 0, 0, 128, 44100, false, streamgen::Content::random, true, 120},
    {"l2_table1_44k_192_all_codes_crc", 2, 0, 0, 192, 44100, true, streamgen::Content::random, true, 120},
    {"l2_table2_48k_64_all_codes", 2, 0, 0, 64, 48000, false, streamgen::Content::random, true, 120},
    {"l2_table3_32k_64_all_codes_crc", 2, 0, 0, 64, 32000, true, streamgen::Content::random, true, 120},
    {"l2_joint4_48k_192", 2, 1, 0, 192, 48000, false, streamgen::Content::random, false, 40},
    {"l2_joint8_44k_224_crc", 2, 1, 1, 224, 44100, true, streamgen::Content::random, false, 40},
    {"l2_joint12_44k_160", 2, 1, 2, 160, 44100, false, streamgen::Content::random, false, 40},
    {"l2_joint16_32k_256_crc", 2, 1, 3, 256, 32000, true, streamgen::Content::random, false, 40},
    {"l2_dual_48k_256", 2, 2, 0, 256, 48000, false, streamgen::Content::random, false, 40},
    {"l2_mono_44k_96_crc", 2, 3, 0, 96, 44100, true, streamgen::Content::random, false, 40},
    {"l2_full_scale_48k_384", 2, 0, 0, 384, 48000, false, streamgen::Content::loud, false, 40},
    {"l2_silence_44k_32", 2, 3, 0, 32, 44100, false, streamgen::Content::silence, false, 20},
};

// Text for the manifest's content column. The all_codes flag wins over the content, which is
// accurate as long as rows that set it use random content.
const char* content_name(streamgen::Content content, bool all_codes) {
  if (all_codes) return "random,all-codes";
  switch (content) {
    case streamgen::Content::random:
      return "random";
    case streamgen::Content::loud:
      return "full-scale";
    case streamgen::Content::tone:
      return "tone";
    case streamgen::Content::silence:
      return "silence";
  }
  return "";
}

// Fills the folder with the streams of compliance_streams and a manifest with one tab-separated
// line per stream. The folder may exist already. A manifest that can't be opened or closed is
// reported by an exception, which main turns into a message and status 1.
void write_compliance_set(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string manifest_path = folder + "/MANIFEST";
  std::FILE* manifest = std::fopen(manifest_path.c_str(), "w");
  if (manifest == nullptr) throw std::runtime_error("cannot write " + manifest_path);
  // The last of these heading lines names the columns and must match the order of the fields
  // printed for each stream below.
  std::fprintf(manifest,
               "# The compliance set of mkstream: MPEG-1 Layer I and II streams with every layer, mode,\n"
               "# joint stereo bound, Layer II allocation table, sampling frequency and CRC setting, at full\n"
               "# scale and silent. Every frame of a stream has the same header fields (but the padding bit)\n"
               "# and a correct check word where it has one. Decode them all and compare with mpegref:\n"
               "#   pcmcmp --decode-with 'DECODER {in} {out}' %s/*.mp1 %s/*.mp2\n"
               "# file\tlayer\tmode\tbound\ttable\trate\tkbps\tcrc\tcontent\tframes\n",
               folder.c_str(), folder.c_str());
  static constexpr const char* modes[] = {"stereo", "joint", "dual", "mono"};
  long total = 0;
  for (const SetStream& c : compliance_streams) {
    // A fresh Options per stream, so nothing carries over from the row before and the fields not
    // set here keep their defaults.
    Options o;
    streamgen::GeneratorSettings& s = o.settings;
    s.layer = c.layer;
    s.mode = c.mode;
    s.mode_extension = c.mode_extension;
    s.bitrate_kbps = c.kbps;
    s.rate_hz = c.rate;
    s.crc = c.crc;
    s.content = c.content;
    s.all_codes = c.all_codes;
    // total is still the index of the row here, so the first stream gets seed 1000, the second
    // 1001. It must not be incremented earlier.
    s.seed = 1000 + static_cast<std::uint64_t>(total);
    o.frames = c.frames;
    const std::string file = std::string(c.name) + (c.layer == 1 ? ".mp1" : ".mp2");
    write_stream(o, folder + "/" + file);
    // write_stream keeps its generator to itself, so a second one is started from the same
    // settings to read the joint bound and table number they lead to. No frame is drawn from it.
    streamgen::Generator generator;
    streamgen::start_generator(generator, s);
    const streamgen::FrameShape& shape = generator.shape;
    const std::string bound = c.mode == 1 ? std::to_string(shape.joint_bound) : "-";
    const std::string table = c.layer == 2 ? "alloc_" + std::to_string(shape.table_number) : "-";
    std::fprintf(manifest, "%s\t%d\t%s\t%s\t%s\t%d\t%d\t%s\t%s\t%ld\n", file.c_str(), c.layer, modes[c.mode],
                 bound.c_str(), table.c_str(), c.rate, c.kbps, c.crc ? "yes" : "no",
                 content_name(c.content, c.all_codes), c.frames);
    ++total;
  }
  // Buffered text may reach the disk only at this point, so a full disk can first show up here.
  if (std::fclose(manifest) != 0) throw std::runtime_error("cannot write " + manifest_path);
  std::fprintf(stderr, "mkstream: %ld streams and MANIFEST in %s\n", total, folder.c_str());
}

}  // namespace

// Arguments are parsed outside the try block because their errors end the process directly. A
// compliance set takes precedence over a single stream, and --hex applies to the single stream
// alone.
int main(int argc, char** argv) {
  const Options options = parse_arguments(argc, argv);
  try {
    if (!options.compliance_set.empty()) {
      write_compliance_set(options.compliance_set);
    } else if (!options.hex) {
      write_stream(options, options.output);
    } else {
      // Hexadecimal output takes a detour: the raw stream goes to a temporary file beside the
      // output, is loaded whole into memory and then saved as text. The load must come before the
      // removal. The byte count that write_stream reports is that of the raw stream, not of the
      // text.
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
