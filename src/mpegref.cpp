// mpegref: decodes a stream exactly as musicout does (the same frames,
// concealment, sync rules and -s cut, through the same frame loop) and writes
// the synthesis values S before the 16-bit conversion, at full resolution:
// the reference output for testing other decoders by ISO/IEC 11172-4.
#include <cstdio>
#include <string>
#include <string_view>

#include "common.h"
#include "decode_fast.h"
#include "mpegref_output.h"
#include "musicout_loop.h"

namespace {

constexpr const char* usage_text =
    "usage: mpegref [--format F] [-s sb] inputBS outFILE\n"
    "Decodes an MPEG-1 Layer I or II stream as musicout does and writes the synthesis\n"
    "output S before the 16-bit conversion (full scale +-1.0), the reference for\n"
    "full-accuracy tests of other decoders (ISO/IEC 11172-4).\n"
    "  --format F   f32le (default): 32-bit float little-endian, rounded to nearest, not clipped\n"
    "               f64le: 64-bit float little-endian, S exactly\n"
    "               s24le: 24-bit integer little-endian, S * 2^23 rounded to nearest\n"
    "                      (ties away from zero), clipped to [-2^23, 2^23 - 1]\n"
    "  -s sb        resynthesize only up to this sub-band, 1 to 32, as musicout -s\n"
    "  -h, --help   this text\n"
    "  inputBS      input bit stream of encoded audio\n"
    "  outFILE      output file; a name ending in .wav gets a WAV header (format 3 with a\n"
    "               fact chunk for float, format 1 for s24le), any other name none\n"
    "Exit status: 0 decoded, 1 usage error or input that cannot be decoded,\n"
    "2 output that cannot be written (or a WAV file that cannot hold the stream).\n";

// Does not return, which lets parse_format and parse_band end on a call to it without a value to
// give back.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "mpegref: %s\nTry 'mpegref --help' for more information.\n", message.c_str());
  end_process(1);
}

struct Options {
  std::string input;
  std::string output;
  ValueFormat format = ValueFormat::f32le;
  // 0 means that no -s was given; parse_band accepts only 1 to 32, so the option itself cannot
  // produce it.
  int cut_band = 0;
};

ValueFormat parse_format(std::string_view text) {
  if (text == "f32le") return ValueFormat::f32le;
  if (text == "f64le") return ValueFormat::f64le;
  if (text == "s24le") return ValueFormat::s24le;
  usage_error("--format needs f32le, f64le or s24le, not \"" + std::string(text) + "\"");
}

int parse_band(std::string_view text) {
  int band = 0;
  bool digits = !text.empty() && text.size() <= 2;
  for (const char c : text) {
    digits = digits && c >= '0' && c <= '9';
    band = 10 * band + (c - '0');
  }
  // The range test alone would not do: "1:" adds up to 10 * 1 + 10 = 20, because ':' follows '9'
  // in ASCII, and only the digits flag refuses it. A leading zero is accepted, so "07" gives 7.
  if (!digits || band < 1 || band > 32)
    usage_error("-s needs a sub-band from 1 to 32, not \"" + std::string(text) + "\"");
  return band;
}

// Options and file names may come in any order, and a repeated option overrides the earlier one.
// The exact spellings are tested before the prefixes, so "-s" takes the next argument while "-s8"
// carries its value with it. After "--" each argument is a file name, even one that begins with
// '-'.
Options parse_arguments(int argc, char** argv) {
  Options o;
  int names = 0;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i on to the value, so that the loop does not read it again as an argument. Whatever
    // follows is taken, even if it begins with '-'.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (!options_end && (arg == "-h" || arg == "--help")) {
      std::fputs(usage_text, stdout);
      end_process(0);
    } else if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--format") {
      o.format = parse_format(value());
    } else if (!options_end && arg.starts_with("--format=")) {
      // 9 is the length of "--format=". With nothing after it the text is empty, which
      // parse_format refuses.
      o.format = parse_format(arg.substr(9));
    } else if (!options_end && arg == "-s") {
      o.cut_band = parse_band(value());
    } else if (!options_end && arg.starts_with("-s")) {
      o.cut_band = parse_band(arg.substr(2));
    } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and counts as a file name.
      usage_error("unknown option " + std::string(arg));
    } else {
      if (names == 0) o.input = arg;
      if (names == 1) o.output = arg;
      if (++names > 2) usage_error("excess argument " + std::string(arg));
    }
  }
  if (names < 2) usage_error(names == 0 ? "no input and output file" : "no output file");
  return o;
}

// Compares without regard to ASCII case and independently of the locale: "OUT.WAV" matches.
bool ends_with_wav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".wav";
}

const char* format_name(ValueFormat format) {
  switch (format) {
    case ValueFormat::f32le:
      return "f32le";
    case ValueFormat::f64le:
      return "f64le";
    case ValueFormat::s24le:
      return "s24le";
  }
  // Reached only by a value outside the enumerators; with no default above, compilers can still
  // warn of a format left out.
  return "";
}

// Closes the input when a fatal end unwinds the run.
struct OpenInput {
  BitStream& stream;
  InputPeek& peek;
  ~OpenInput() {
    // The file is still null if the run ends before the stream is opened, since this object is set
    // up first.
    if (stream.file != nullptr) std::fclose(stream.file);
    close_input_peek(peek);
  }
};

int mpegref_main(int argc, char** argv) {
  const Options options = parse_arguments(argc, argv);
  const bool wav = ends_with_wav(options.output);

  std::printf("Input file = '%s'  output file = '%s'\n", options.input.c_str(), options.output.c_str());
  std::printf("Output: synthesis values as %s%s\n", format_name(options.format), wav ? " in a WAV file" : "");

  // The input must be a readable regular file before the output is created.
  check_input_file(options.input);
  check_output_file(options.input, options.output);

  SampleArrays arrays;
  SamplePlan plan;
  arrays.pcm = mem_alloc<PcmArray>("PCM Samp");
  arrays.sample_code = mem_alloc<SampleCodeArray>("Sample");
  arrays.fraction = mem_alloc<FractionArray>("fraction");
  FrameHeader header;
  FrameSetup setup{header, nullptr};

  RunParameters run;
  run.input_name = options.input;
  run.output_name = options.output;
  run.cut_band = options.cut_band;

  // Creates the output at once, emptying a file of that name, so both checks above have to come
  // before it.
  ValueOutput output(options.output, options.format, wav);
  BitStream stream;
  InputPeek peek;
  // Declared after stream and peek, hence destroyed before them, while its references still hold.
  OpenInput open_input{stream, peek};
  open_bit_stream_r(stream, run.input_name, 4096);
  open_input_peek(peek, run.input_name, stream.format);

  LoopCounters n;
  FrameLoop loop{run, stream, peek, setup, arrays, plan, n, nullptr};
  loop.output = &output;
  // The WAV header's rate when no frame gave samples: the latest header's, if any.
  const auto latest_rate = [&] {
    // The table is in kHz: 44.1 gives 44100. The mask keeps the index within 0 to 3. For a 0,
    // finish puts its own default rate in the header.
    return n.frame_count != 0
               ? static_cast<std::uint32_t>(1000.0 * s_freq[static_cast<std::size_t>(header.sampling_frequency & 3)])
               : 0u;
  };
  {
    // An interruption stops the loop at a frame boundary, as in musicout.
    const InterruptionHandlers interruptions;
    try {
      run_frames(loop);
    } catch (const ProcessEnd& end) {
      // A frame that ends the run leaves the frames before it complete in the output.
      if (end.status == 1) output.finish(latest_rate());
      throw;
    }
    output.finish(latest_rate());
    // Asked only after finish, so that an interrupted run also leaves its queued values and a
    // complete WAV header behind.
    if (const int signal = interruption(); signal != 0) end_by_signal(signal);
  }
  // A read that comes up short can mean the end of the file or an error, and ferror tells them
  // apart. It needs the stream still open, so it comes before open_input is destroyed. The output
  // written so far stays, but the status is 1.
  if (std::ferror(stream.file) != 0) {
    std::fprintf(stderr, "Could not read from \"%s\".\n", run.input_name.c_str());
    end_process(1);
  }
  std::printf("Decoding of \"%s\" is finished\n", run.input_name.c_str());
  std::printf("\"%s\" holds %llu samples\n", run.output_name.c_str(),
              static_cast<unsigned long long>(output.samples()));
  end_process(0);
}

}  // namespace

int main(int argc, char** argv) { return run_program(mpegref_main, argc, argv); }
