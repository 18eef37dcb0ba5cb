// mpeginspect: shows the frames of an MPEG-1 audio bit stream as the decoder
// finds them: each frame's number, the byte offset of its sync word, its
// header and its side information, or a summary of the whole stream; and
// draws the stream as one picture, with the audio that the decoder writes.
//
// The stream is walked with the decoder's own reader and in the decoder's own
// steps. In particular the sample codes of every Layer I/II frame are read even
// when they are not shown: the next sync search starts where the decoder's
// would, so that a sync pattern inside the audio data is passed over just as
// the decoder passes over it.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "decode_fast.h"
#include "picture.h"

namespace {

constexpr const char* usage_text =
    "usage: mpeginspect [-s | -S] inputBS\n"
    "       mpeginspect [-s | -S] --picture OUT.svg inputBS\n"
    "Shows the frames of an MPEG-1 audio bit stream (raw bytes or capital\n"
    "hexadecimal text) as the decoder musicout finds them: for each frame its\n"
    "number, the byte offset of its sync word and its header, and for Layer I\n"
    "and II frames the bit allocation, the scale factors and the check word.\n"
    "  -S, --samples   also show the sample codes of every granule\n"
    "  -s, --summary   show only a summary: frames per layer, modes and bitrates\n"
    "                  per layer, protected frames, check word mismatches,\n"
    "                  distances between sync words that are not whole slots,\n"
    "                  ancillary data and skipped bytes; the sampling rates, the\n"
    "                  duration of the decoded audio, where the gaps between\n"
    "                  frames are, where the rate and the channel count change\n"
    "                  and which frames the decoder conceals\n"
    "  --picture OUT.svg\n"
    "                  also decode the audio as musicout does and draw the stream\n"
    "                  into the SVG file OUT.svg, a column per frame: the bit\n"
    "                  allocation and the scale factors of every sub-band and\n"
    "                  channel, a spectrogram of the mean of the channels that\n"
    "                  musicout writes (concealed frames as it conceals them) and\n"
    "                  the events (header changes, table loads, concealed frames,\n"
    "                  slot distances, clipping, sync patterns passed over); past\n"
    "                  1600 frames a column sums up 2, 4, 8, ... frames; with any\n"
    "                  of the above\n"
    "  -h, --help      show this text\n"
    "Layer II allocation tables (and, for the picture, the synthesis window) are\n"
    "read from $MPEGTABLES, else ./tables.\n";

struct Options {
  bool summary = false;
  bool samples = false;
  std::string input_name;
  std::string picture_name;  // empty: no picture
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "mpeginspect: %s\n%s", message.c_str(), usage_text);
  end_process(1);
}

Options parse_arguments(int argc, char** argv) {
  Options options;
  bool names_only = false;
  int names = 0;
  for (int word = 1; word < argc; ++word) {
    const std::string text = argv[word] != nullptr ? argv[word] : "";
    if (!names_only && text == "--") {
      names_only = true;
    } else if (!names_only && (text == "-h" || text == "--help")) {
      std::fputs(usage_text, stdout);
      end_process(0);
    } else if (!names_only && (text == "-s" || text == "--summary")) {
      options.summary = true;
    } else if (!names_only && (text == "-S" || text == "--samples")) {
      options.samples = true;
    } else if (!names_only && (text == "--picture" || text.starts_with("--picture="))) {
      if (text == "--picture")
        options.picture_name = word + 1 < argc && argv[word + 1] != nullptr ? argv[++word] : "";
      else
        options.picture_name = text.substr(std::strlen("--picture="));
      if (options.picture_name.empty()) usage_error("--picture needs a file name");
    } else if (!names_only && !text.empty() && text[0] == '-') {
      usage_error("unknown option " + text);
    } else {
      if (++names > 1) usage_error("only one input file, not also " + text);
      options.input_name = text;
    }
  }
  if (names == 0) usage_error("no input file");
  if (options.summary && options.samples) usage_error("-s and -S exclude each other");
  return options;
}

// What the summary counts for each value of the header's `layer` (1 to 4).
struct LayerCounts {
  std::uint64_t frames = 0;
  std::array<std::uint64_t, 4> modes{};      // by `mode`
  std::array<std::uint64_t, 16> bitrates{};  // by `bitrate_index`
};

// Items of the summary that are listed one by one: the first few in full,
// the others only counted.
struct Listing {
  static constexpr std::size_t shown = 10;
  std::uint64_t count = 0;
  std::vector<std::string> lines;
  // True when the next item is shown; add it with add(), or count it with skip().
  bool shows_next() const { return lines.size() < shown; }
  void add(std::string line) {
    ++count;
    if (shows_next()) lines.push_back(std::move(line));
  }
  void skip() { ++count; }
};

// The audio that musicout writes to a headerless output file, worked out
// beside the walk for the picture's spectrogram: every granule through the
// synthesis, on a state of this record's own; for a concealed frame what the
// decoder's concealment writes: the last frame's worth of its output again
// (taken in the concealed frame's layout), or, while the output holds less
// than that, the latest granule synthesized twelve times (silence before any).
class HeardAudio {
 public:
  explicit HeardAudio(PictureRecorder& recorder) : recorder_(recorder) {}

  // The granule's rows of `channels` (1 or 2) through the synthesis and out; returns the clip count.
  int granule(const FractionArray& fraction, int rows, int channels) {
    int clips = 0;
    for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row)
      clips += synthesize_slot(state_, fraction[0][row], fraction[1][row], pcm_[0][row], pcm_[1][row], channels);
    put_granule(rows, channels);
    return clips;
  }

  // A frame of `rows` rows (1 or 3) and `channels` whose check word failed.
  void conceal(int rows, int channels) {
    const std::size_t frame = 12 * static_cast<std::size_t>(rows * 32 * channels);
    if (written_ >= frame) {
      const std::vector<std::int16_t> again(tail_.end() - static_cast<std::ptrdiff_t>(frame), tail_.end());
      put(again.data(), again.size(), channels);
      return;
    }
    for (int piece = 0; piece < 12; ++piece) put_granule(rows, channels);
  }

 private:
  static constexpr std::size_t longest_frame = 12 * 3 * 32 * 2;  // samples of a Layer II frame of two channels

  void put_granule(int rows, int channels) {
    std::array<std::int16_t, 3 * 32 * 2> piece{};
    std::size_t count = 0;
    for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row)
      for (std::size_t i = 0; i < 32; ++i)
        for (std::size_t ch = 0; ch < static_cast<std::size_t>(channels); ++ch) piece[count++] = pcm_[ch][row][i];
    put(piece.data(), count, channels);
  }

  void put(const std::int16_t* samples, std::size_t count, int channels) {
    recorder_.add_audio(samples, count, channels);
    tail_.insert(tail_.end(), samples, samples + count);
    if (tail_.size() > 2 * longest_frame)
      tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(longest_frame));
    written_ += count;
  }

  PictureRecorder& recorder_;
  SynthesisState state_;
  PcmArray pcm_{};                  // the latest granule of each channel, as the decoder's array holds it
  std::vector<std::int16_t> tail_;  // the last samples written: all, or at least longest_frame of them
  std::uint64_t written_ = 0;       // samples written
};

// The picture being drawn (--picture).
struct PictureOutput {
  std::string path;
  std::FILE* file = nullptr;  // created before the walk
  PictureRecorder recorder;
  HeardAudio audio{recorder};
  // The latest frame: it goes to the recorder once the next frame is found,
  // when it is known whether its announced end passed over a sync pattern.
  std::optional<PictureFrame> pending;
  std::uint64_t sample_frames = 0;  // given to the recorder, decoded or concealed

  PictureOutput() = default;
  PictureOutput(const PictureOutput&) = delete;
  PictureOutput& operator=(const PictureOutput&) = delete;
  ~PictureOutput() {
    if (file != nullptr) std::fclose(file);
  }
};

struct Inspection {
  Options options;
  std::array<LayerCounts, 4> layers{};  // [layer - 1]
  std::uint64_t frames = 0;             // headers decoded, of any layer
  std::uint64_t protected_frames = 0;
  std::uint64_t mismatches = 0;         // Layer I/II frames whose computed check word differs
  std::uint64_t odd_distances = 0;      // distances that the decoder reports as not whole slots
  std::uint64_t frame_offset = 0;       // byte offset of the current frame's sync word
  std::uint64_t ancillary_bits = 0;     // after the sample data of Layer I/II frames, up to their ends
  std::uint64_t skipped_bytes = 0;      // between announced frame ends and the next sync words
  std::uint64_t overruled = 0;          // announced ends that a search from the data's end would have missed
  std::array<std::uint64_t, 4> rate_frames{};    // headers by `sampling_frequency`
  std::array<std::uint64_t, 4> sample_frames{};  // of Layer I/II frames, decoded or concealed, by `sampling_frequency`
  std::uint64_t leading_bytes = 0;      // before the first sync word (all of them without one)
  Listing gaps;                         // skipped stretches: "N bytes at byte X"
  Listing rate_changes;                 // sampling frequency unlike the previous frame's
  Listing channel_changes;              // channel count unlike the previous frame's
  Listing concealed;                    // check word mismatches
  std::int32_t previous_rate = 0;       // `sampling_frequency` of the previous frame
  std::int32_t previous_channels = 0;   // channels of the previous frame
  bool in_frame_loop = false;
  bool read_failed = false;             // the input could not be read to its end
  std::unique_ptr<PictureOutput> picture;
};

// Where the inspector stands in one frame, in bits from the start of the stream.
struct FrameSpan {
  std::uint64_t sync_start = 0;   // first bit of the sync word
  std::int32_t announced = 0;     // bytes the header announces; 0: none
  std::uint64_t data_end = 0;     // behind the last bit read of the frame
  bool sample_data_read = false;  // a Layer I or II frame whose sample codes were read
};

unsigned long long as_ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

std::string text_of(const char* format, auto... values) {
  std::array<char, 160> text{};
  std::snprintf(text.data(), text.size(), format, values...);
  return text.data();
}

// A sampling frequency code as the summary names it.
const char* khz_text(std::int32_t code) {
  constexpr std::array<const char*, 4> names = {"44.1", "48", "32", "reserved"};
  return names[static_cast<std::size_t>(code & 3)];
}
std::string rate_text(std::int32_t code) {
  return code == 3 ? "the reserved rate" : std::string(khz_text(code)) + " kHz";
}

std::size_t field(std::int32_t value, std::int32_t mask) { return static_cast<std::size_t>(value & mask); }

// Compares the check words like the decoder; true when the frame goes on to its sample codes.
bool check_word_passes(Inspection& in, const FrameSetup& setup, std::uint32_t transmitted, std::uint32_t computed) {
  if (!setup.header.error_protection) return true;
  const bool match = computed == transmitted;
  if (!match) {
    ++in.mismatches;
    if (in.concealed.shows_next())
      in.concealed.add(text_of("frame %llu at byte %llu", as_ull(in.frames - 1), as_ull(in.frame_offset)));
    else
      in.concealed.skip();
  }
  if (!in.options.summary)
    std::printf("CRC  read=%04X, computed=%04X%s\n", static_cast<unsigned>(transmitted),
                static_cast<unsigned>(computed), match ? "" : ", mismatch: sample codes not read");
  return match;
}

// True when a sync search from the frame's data end would stop at a sync
// pattern before the frame's announced end, where the next frame begins.
bool sync_pattern_before_end(InputPeek& peek, const FrameSpan& frame) {
  const std::uint64_t end = frame.sync_start / 8 + static_cast<std::uint64_t>(frame.announced);
  for (std::uint64_t byte = (frame.data_end + 7) / 8; byte < end; ++byte)
    if (peek_sync_at(peek, byte)) return true;
  return false;
}

// What lies between the frame's data end and `next` (the next sync word, or
// the end of the input): ancillary data up to the announced end (or up to
// `next` when there is none), then skipped bytes.
void account_frame_end(Inspection& in, const FrameSpan& frame, std::uint64_t next) {
  const std::uint64_t announced_end =
      frame.announced > 0 ? frame.sync_start + 8 * static_cast<std::uint64_t>(frame.announced) : next;
  const std::uint64_t ancillary_end = std::min(announced_end, next);
  const std::uint64_t ancillary =
      frame.sample_data_read && ancillary_end > frame.data_end ? ancillary_end - frame.data_end : 0;
  const std::uint64_t skip_from = std::max(announced_end, frame.data_end);
  const std::uint64_t skipped = next > skip_from ? (next - skip_from) / 8 : 0;
  const std::uint64_t skip_offset = (next - 8 * skipped) / 8;
  in.ancillary_bits += ancillary;
  in.skipped_bytes += skipped;
  if (skipped != 0) {
    if (in.gaps.shows_next())
      in.gaps.add(text_of("%llu bytes at byte %llu", as_ull(skipped), as_ull(skip_offset)));
    else
      in.gaps.skip();
  }
  if (in.options.summary) return;
  if (frame.sample_data_read) std::printf("ANC  %llu bits\n", as_ull(ancillary));
  if (skipped != 0) std::printf("SKIP %llu bytes at byte %llu\n", as_ull(skipped), as_ull(skip_offset));
}

// The changes of sampling rate and channel count from the previous frame (of any layer).
void note_changes(Inspection& in, const FrameSetup& setup) {
  const std::int32_t rate = setup.header.sampling_frequency & 3;
  const std::int32_t channels = frame_channels(setup);
  if (in.frames != 0) {
    const auto note = [&](Listing& list, const auto& describe) {
      if (list.shows_next())
        list.add(text_of("frame %llu at byte %llu: ", as_ull(in.frames), as_ull(in.frame_offset)) + describe());
      else
        list.skip();
    };
    if (rate != in.previous_rate)
      note(in.rate_changes, [&] { return rate_text(in.previous_rate) + " -> " + rate_text(rate); });
    if (channels != in.previous_channels)
      note(in.channel_changes,
           [&] { return text_of("%d -> %d channel%s", in.previous_channels, channels, channels == 1 ? "" : "s"); });
  }
  in.previous_rate = rate;
  in.previous_channels = channels;
  ++in.rate_frames[static_cast<std::size_t>(rate)];
}

// The picture's record of a frame from its header.
PictureFrame picture_frame(const FrameSetup& setup, std::uint64_t first_sample) {
  const FrameHeader& header = setup.header;
  PictureFrame f;
  f.layer = header.layer;
  f.mode = header.mode;
  f.bitrate_index = header.bitrate_index;
  f.sampling_frequency = header.sampling_frequency;
  f.channels = frame_channels(setup);
  f.rate_hz = 1000.0 * s_freq[field(header.sampling_frequency, 3)];
  f.first_sample = first_sample;
  for (auto& channel : f.scalefactor) channel.fill(63);
  return f;
}

// The allocation codes of the frame and, where a sub-band carries samples, the
// smallest scale factor index of its parts.
void picture_side_information(PictureFrame& f, const SampleArrays& a, const FrameSetup& setup) {
  f.has_side_info = true;
  const std::size_t parts = setup.header.layer == 1 ? 1 : 3;
  const auto limit = static_cast<std::size_t>(std::clamp(setup.sub_band_limit, 0, 32));
  for (std::size_t ch = 0; ch < static_cast<std::size_t>(frame_channels(setup)); ++ch)
    for (std::size_t sb = 0; sb < limit; ++sb) {
      const std::int32_t code = a.allocation[ch][sb];
      if (code <= 0) continue;
      f.allocation[ch][sb] = static_cast<std::uint8_t>(std::min(code, 15));
      std::int32_t smallest = 63;
      for (std::size_t part = 0; part < parts; ++part)
        smallest = std::min(smallest, std::clamp(a.scalefactor[ch][part][sb], 0, 63));
      f.scalefactor[ch][sb] = static_cast<std::uint8_t>(smallest);
    }
}

// A Layer I or II frame as the decoder reads it: the side information, the
// check word and, unless it fails, the sample codes of the twelve granules;
// for the picture also their audio, or the concealment's. True when the codes
// were read.
bool audio_frame(Inspection& in, BitStream& stream, const FrameSetup& setup, SampleArrays& a, SamplePlan& plan,
                 std::uint32_t transmitted_crc) {
  decode_side_information(stream, a, setup);
  if (!in.options.summary) {
    WriteBitAlloc(a.allocation, setup, stdout);
    WriteScale(a.allocation, a.scfsi, a.scalefactor, setup, stdout);
  }
  const int rows = frame_rows(setup);
  const int channels = frame_channels(setup);
  // Decoded or concealed, the frame gives the output twelve granules.
  const std::uint64_t sample_frames = 12 * 32 * static_cast<std::uint64_t>(rows);
  in.sample_frames[field(setup.header.sampling_frequency, 3)] += sample_frames;
  PictureOutput* const picture = in.picture.get();
  if (picture != nullptr) {
    picture_side_information(*picture->pending, a, setup);
    picture->pending->samples = sample_frames;
    picture->sample_frames += sample_frames;
  }
  const std::uint32_t computed_crc = setup.header.error_protection ? frame_check_word(setup, a) : 0;
  if (!check_word_passes(in, setup, transmitted_crc, computed_crc)) {
    if (picture != nullptr) {
      picture->pending->events |= kEventConcealed;
      picture->audio.conceal(rows, channels);
    }
    return false;
  }
  plan_granules(plan, a, setup);
  int clips = 0;
  for (int granule = 0; granule < 12; ++granule) {
    decode_granule(stream, plan, a, setup, granule, 0, in.options.samples);
    if (in.options.samples)
      for (int row = 0; row < rows; ++row)
        for (int ch = 0; ch < setup.channels; ++ch)
          WriteSamples(ch, (*a.sample_code)[ch][row], a.allocation[ch], setup, stdout);
    if (picture != nullptr) clips += picture->audio.granule(*a.fraction, rows, channels);
  }
  if (clips > 0) picture->pending->events |= kEventClipped;
  return true;
}

// Hands the latest frame to the recorder.
void picture_frame_done(Inspection& in) {
  if (in.picture == nullptr || !in.picture->pending) return;
  in.picture->recorder.add_frame(*in.picture->pending);
  in.picture->pending.reset();
}

void mark_latest_frame(Inspection& in, unsigned event) {
  if (in.picture != nullptr && in.picture->pending) in.picture->pending->events |= event;
}

// Creates the picture's file before the walk, so that a name that cannot be
// written costs no walk, and never over the input.
std::unique_ptr<PictureOutput> open_picture(const Options& options) {
  if (same_file(options.picture_name, options.input_name)) {
    std::fprintf(stderr, "mpeginspect: the picture %s is the input file; it is left as it is\n",
                 options.picture_name.c_str());
    end_process(1);
  }
  auto picture = std::make_unique<PictureOutput>();
  picture->path = options.picture_name;
  picture->file = std::fopen(options.picture_name.c_str(), "wb");
  if (picture->file == nullptr) {
    std::fprintf(stderr, "mpeginspect: cannot create %s: %s\n", options.picture_name.c_str(), std::strerror(errno));
    end_process(1);
  }
  return picture;
}

// Writes the picture of the frames walked; false, with a message, when it cannot be written.
bool finish_picture(Inspection& in) {
  if (in.picture == nullptr) return true;
  picture_frame_done(in);
  PictureOutput& picture = *in.picture;
  const std::string svg = picture.recorder.render(in.options.input_name);
  const bool written = std::fwrite(svg.data(), 1, svg.size(), picture.file) == svg.size();
  const bool closed = std::fclose(picture.file) == 0;
  picture.file = nullptr;
  if (written && closed) return true;
  std::fflush(stdout);
  std::fprintf(stderr, "mpeginspect: cannot write %s\n", picture.path.c_str());
  return false;
}

// The input is read twice, once to tell text from bytes and once to walk it,
// and a second handle looks ahead of the reader: a pipe would give its bytes
// only once, and opening a FIFO that nobody writes would block. Such an input
// is refused before it is opened, with musicout's message and status.
void refuse_irregular_input(const std::string& name) {
  if (struct stat input {}; stat(name.c_str(), &input) == 0 && !S_ISREG(input.st_mode)) {
    std::printf("\"%s\" is not a regular file.\n", name.c_str());
    end_process(1);
  }
}

// The frame loop of the decoder: the same sync searches, steps to announced
// frame ends, header steps, check words and reads of the audio data; the
// synthesis only for the picture.
void inspect(Inspection& in) {
  refuse_irregular_input(in.options.input_name);
  BitStream stream;
  open_bit_stream_r(stream, in.options.input_name, 4096);
  InputPeek peek;
  open_input_peek(peek, in.options.input_name, stream.format);
  if (!in.options.picture_name.empty()) in.picture = open_picture(in.options);

  FrameHeader header;
  FrameSetup setup{header, nullptr};
  SampleArrays arrays;
  SamplePlan plan;
  arrays.sample_code = mem_alloc<SampleCodeArray>("Sample");
  arrays.fraction = mem_alloc<FractionArray>("fraction");

  std::uint64_t last_position = 0;
  std::int32_t slot_bits = 0;  // of the latest Layer I or II frame; 0 before one
  FrameSpan frame;             // the latest frame
  in.in_frame_loop = true;
  while (!end_bs(stream)) {
    if (in.frames != 0) {
      frame.data_end = stream_position(stream);
      const std::uint64_t end_byte = frame.sync_start / 8 + static_cast<std::uint64_t>(frame.announced);
      if (frame.announced > 0 && frame.data_end <= 8 * end_byte && peek_sync_at(peek, end_byte) &&
          sync_pattern_before_end(peek, frame)) {
        ++in.overruled;
        mark_latest_frame(in, kEventSyncInAncillary);
      }
      skip_to_announced_end(stream, peek, frame.sync_start, frame.announced);
    }
    const bool found = seek_sync(stream, 4095, 12) != 0;
    const std::uint64_t now = stream_position(stream);
    const std::uint64_t distance = now - last_position;
    last_position = now;
    // The decoder's message about a distance that is not whole slots comes
    // before the frame that ends it, or at the end of the input.
    const bool odd_distance = in.frames != 0 && slot_bits > 0 && distance % static_cast<std::uint64_t>(slot_bits) != 0;
    if (odd_distance) ++in.odd_distances;
    if (!found) {
      if (odd_distance) mark_latest_frame(in, kEventSlotMessage);
      // The input ends where its last byte does, whatever the search read past it.
      const std::uint64_t end = std::min(stream_position(stream), 8 * peek_stream_length(peek));
      if (in.frames != 0)
        account_frame_end(in, frame, end);
      else
        in.leading_bytes = end / 8;
      break;
    }
    const std::uint64_t sync_start = stream_position(stream) - 12;
    if (in.frames != 0)
      account_frame_end(in, frame, sync_start);
    else
      in.leading_bytes = sync_start / 8;
    picture_frame_done(in);
    frame = FrameSpan{};
    frame.sync_start = sync_start;

    in.frame_offset = sync_start / 8;
    if (!in.options.summary) std::printf("frame %llu at byte %llu\n", as_ull(in.frames), as_ull(in.frame_offset));
    decode_info(stream, setup);
    frame.announced = announced_frame_bytes(header);
    const std::int32_t table_before = setup.table_number;
    hdr_to_frps(setup);
    if (!in.options.summary) WriteHdr(setup, stdout);
    note_changes(in, setup);
    if (in.picture != nullptr) {
      PictureFrame& shown = in.picture->pending.emplace(picture_frame(setup, in.picture->sample_frames));
      if (setup.table_number != table_before) shown.events |= kEventTableReload;
      if (odd_distance) shown.events |= kEventSlotMessage;
    }

    LayerCounts& counts = in.layers[field(header.layer - 1, 3)];
    ++counts.frames;
    ++counts.modes[field(header.mode, 3)];
    ++counts.bitrates[field(header.bitrate_index, 15)];
    ++in.frames;

    std::uint32_t transmitted_crc = 0;
    if (header.error_protection) {
      ++in.protected_frames;
      buffer_CRC(stream, transmitted_crc);
    }

    if (header.layer == 1 || header.layer == 2) {
      slot_bits = header.layer == 1 ? 32 : 8;
      frame.sample_data_read = audio_frame(in, stream, setup, arrays, plan, transmitted_crc);
    }
  }
  in.in_frame_loop = false;
  // A failed read looks like the end of the input to the reader.
  in.read_failed = std::ferror(stream.file) != 0;
  close_bit_stream_r(stream);
  close_input_peek(peek);
}

void print_listing(const char* label, const Listing& list) {
  std::printf("%s: %llu\n", label, as_ull(list.count));
  for (const std::string& line : list.lines) std::printf("  %s\n", line.c_str());
  if (list.count > list.lines.size()) std::printf("  and %llu more\n", as_ull(list.count - list.lines.size()));
}

// The lines that follow the counts: rates, duration, where the gaps are, the
// changes of rate and channel count, and the frames the decoder conceals.
void print_summary_details(const Inspection& in) {
  std::printf("sampling rates (kHz):");
  bool any = false;
  for (const std::size_t code : {2, 0, 1, 3}) {  // 32, 44.1, 48 kHz, reserved
    if (in.rate_frames[code] == 0) continue;
    std::printf(" %s=%llu", khz_text(static_cast<std::int32_t>(code)), as_ull(in.rate_frames[code]));
    any = true;
  }
  std::printf(any ? "\n" : " none\n");
  // Sample frames at the reserved rate have no duration.
  std::uint64_t sample_frames = 0;
  double seconds = 0.0;
  for (std::size_t code = 0; code < in.sample_frames.size(); ++code) {
    sample_frames += in.sample_frames[code];
    if (code < 3) seconds += static_cast<double>(in.sample_frames[code]) / (1000.0 * s_freq[code]);
  }
  std::printf("decoded audio: %llu sample frames, %.3f s", as_ull(sample_frames), seconds);
  if (in.sample_frames[3] != 0) std::printf(" (%llu at the reserved rate not timed)", as_ull(in.sample_frames[3]));
  std::printf("\n");
  std::printf("bytes before the first frame: %llu\n", as_ull(in.leading_bytes));
  print_listing("gaps between frames", in.gaps);
  print_listing("sampling rate changes", in.rate_changes);
  print_listing("channel count changes", in.channel_changes);
  print_listing("concealed frames (check word mismatches)", in.concealed);
}

void print_summary(const Inspection& in) {
  constexpr std::array<const char*, 4> layer_labels = {"I", "II", "III", "reserved"};
  std::printf("frames: %llu\n", as_ull(in.frames));
  for (std::size_t layer = 0; layer < in.layers.size(); ++layer) {
    const LayerCounts& counts = in.layers[layer];
    std::printf("layer %s frames: %llu\n", layer_labels[layer], as_ull(counts.frames));
    if (counts.frames == 0) continue;
    std::printf("  modes:");
    for (std::size_t mode = 0; mode < counts.modes.size(); ++mode)
      if (counts.modes[mode] != 0) std::printf(" %s=%llu", mode_names[mode], as_ull(counts.modes[mode]));
    std::printf("\n  bitrates (kbit/s):");
    for (std::size_t index = 0; index < counts.bitrates.size(); ++index) {
      if (counts.bitrates[index] == 0) continue;
      // Free format, the forbidden index 15 and the reserved layer have no rate in the table.
      if (index == 0)
        std::printf(" free");
      else if (index < 15 && layer < bitrate.size())
        std::printf(" %d", bitrate[layer][index]);
      else
        std::printf(" idx%zu", index);
      std::printf("=%llu", as_ull(counts.bitrates[index]));
    }
    std::printf("\n");
  }
  std::printf("CRC-protected frames: %llu\n", as_ull(in.protected_frames));
  std::printf("CRC mismatches: %llu\n", as_ull(in.mismatches));
  std::printf("distances not whole slots: %llu\n", as_ull(in.odd_distances));
  std::printf("ancillary data: %llu bits\n", as_ull(in.ancillary_bits));
  std::printf("bytes skipped between frames: %llu\n", as_ull(in.skipped_bytes));
  std::printf("sync patterns before announced frame ends: %llu\n", as_ull(in.overruled));
  print_summary_details(in);
}

void print_end(const Inspection& in) {
  if (in.options.summary)
    print_summary(in);
  else if (in.frames == 0)
    std::printf("no frame found\n");
  else
    std::printf("end of stream after %llu frame%s\n", as_ull(in.frames), in.frames == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
  // The shared steps end the process on fatal input (a missing table file, a
  // joint-stereo header of the reserved layer); catch that to tell where.
  set_end_process_throws(true);
  Inspection in;
  try {
    in.options = parse_arguments(argc, argv);
    inspect(in);
  } catch (const ProcessEnd& end) {
    set_end_process_throws(false);
    if (in.in_frame_loop) {
      std::printf("stopped at frame %llu at byte %llu with exit status %d\n", as_ull(in.frames),
                  as_ull(in.frame_offset), end.status);
      if (in.options.summary) print_summary(in);
      // The picture shows the frames up to the one that stopped the walk.
      if (!finish_picture(in) && end.status == 0) end_process(2);
    }
    end_process(end.status);
  }
  set_end_process_throws(false);
  print_end(in);
  if (!finish_picture(in)) end_process(2);
  // What was shown is only what could be read; the run does not count as a success.
  if (in.read_failed) {
    std::fflush(stdout);
    std::fprintf(stderr, "Could not read from \"%s\".\n", in.options.input_name.c_str());
    end_process(1);
  }
  end_process(0);
}
