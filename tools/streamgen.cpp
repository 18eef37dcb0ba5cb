#include "streamgen.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace streamgen {

namespace {

constexpr std::int32_t writer_buffer_bytes = 1 << 16;

[[noreturn]] void invalid(const std::string& what) { throw std::invalid_argument("streamgen: " + what); }

// Accepts 0 to 2^bits - 1, so a 4-bit field takes 0 to 15.
void check_field(int value, int bits, const char* name) {
  if (value < 0 || value >= (1 << bits))
    invalid(std::string(name) + " " + std::to_string(value) + " does not fit " + std::to_string(bits) + " bits");
}

// Layer 4 passes because it stands for the reserved layer code, which put_header writes as 0.
// write_raw_frame can therefore emit headers that check_audio_header refuses for coded frames.
void check_header(const Header& h) {
  check_field(h.version, 1, "version");
  if (h.layer < 1 || h.layer > 4) invalid("layer " + std::to_string(h.layer) + " is not 1 to 4");
  check_field(h.bitrate_index, 4, "bitrate index");
  check_field(h.sampling_frequency, 2, "sampling frequency");
  if (h.padding) check_field(*h.padding, 1, "padding");
  check_field(h.private_bit, 1, "private bit");
  check_field(h.mode, 2, "mode");
  check_field(h.mode_extension, 2, "mode extension");
  check_field(h.copyright, 1, "copyright");
  check_field(h.original, 1, "original");
  check_field(h.emphasis, 2, "emphasis");
}

constexpr std::array<int, 3> rates_hz = {44100, 48000, 32000};

// The decoder's view of the header, and the Layer II tables it has loaded.
// pick_table loads a table only when the selection changes, like the decoder;
// each table is copied here once, so that a FrameShape may keep pointing at it.
struct TableCache {
  FrameHeader header;
  // The initialiser uses header, so header has to be declared before setup. Table number -1 lies
  // outside the 0 to 3 that prepare_setup accepts.
  FrameSetup setup{
      .header = header, .alloc = nullptr, .table_number = -1, .channels = 1, .joint_bound = 32, .sub_band_limit = 32};
  // A slot is filled once and never replaced, and the cache is static, so pointers handed out by
  // frame_shape keep their target from frame to frame.
  std::array<std::unique_ptr<AllocTable>, 4> tables;
  std::array<int, 4> limits{};
};

TableCache& table_cache() {
  static TableCache cache;
  return cache;
}

// The decoder's header record for these fields.
void fill_header(const Header& h, int padding, FrameHeader& fh) {
  fh.version = h.version;
  fh.layer = h.layer;
  // Nonzero when a check word follows, the opposite sense of the protection bit that put_header
  // writes.
  fh.error_protection = h.crc ? 1 : 0;
  fh.bitrate_index = h.bitrate_index;
  fh.sampling_frequency = h.sampling_frequency;
  fh.padding = padding;
  fh.private_bit = h.private_bit;
  fh.mode = h.mode;
  fh.mode_extension = h.mode_extension;
  fh.copyright = h.copyright;
  fh.original = h.original;
  fh.emphasis = h.emphasis;
}

// Fills the decoder's header record and derives the frame parameters from it.
FrameSetup& prepare_setup(const Header& h, int padding) {
  TableCache& cache = table_cache();
  fill_header(h, padding, cache.header);
  // The header record must be filled before this call, which derives the parameters from it. Each
  // call overwrites the one shared setup, so the returned reference describes the latest header
  // only; plan_frame calls again before computing a CRC, with the padding it has settled on.
  hdr_to_frps(cache.setup);
  if (h.layer == 2) {
    const int n = cache.setup.table_number;
    if (n < 0 || n > 3 || !cache.setup.alloc) invalid("no allocation table was loaded");
    if (!cache.tables[n]) {
      cache.tables[n] = std::make_unique<AllocTable>(*cache.setup.alloc);
      // The limit is kept beside its table and clamped, because it later bounds loops over arrays
      // of 32 sub-bands.
      cache.limits[n] = std::clamp(cache.setup.sub_band_limit, 0, 32);
    }
  }
  return cache.setup;
}

void check_audio_header(const Header& h) {
  check_header(h);
  if (h.layer != 1 && h.layer != 2) invalid("audio data is written for Layer I and II only");
}

// Bit widths of a table entry, guarded against table files out of shape.
int entry_width(int bits) {
  // Keeps widths within a single 32-bit put and stops a negative width from reaching the shift in
  // BitCounter.
  if (bits < 0 || bits > 32) invalid("allocation table entry of " + std::to_string(bits) + " bits");
  return bits;
}

int scale_factors_sent(int scfsi) { return scfsi == 0 ? 3 : scfsi == 2 ? 1 : 2; }

// Layer II scale factor parts sent for each scfsi; the others repeat them.
constexpr std::array<std::array<int, 3>, 4> sent_parts = {{{0, 1, 2}, {0, 2, -1}, {0, -1, -1}, {0, 1, -1}}};

// Below the joint bound each channel has its own allocation and sample codes; from the bound up,
// one code serves both. Outside mode 1 frame_shape sets the bound to the sub-band limit, so the
// sub-bands in use then get the full channel count.
int coded_channels(const FrameShape& s, int sb) { return sb < s.joint_bound ? s.channels : 1; }

int layer2_allocation_width(const FrameShape& s, int sb) {
  return sb < s.sub_band_limit ? entry_width((*s.table)[sb][0].code_bits) : 0;
}

// Allocation codes as the decoder ends up holding them: jointly coded
// sub-bands take channel 0's code for both channels; nothing above the limit.
AllocationArray effective_allocation(const Frame& f, const FrameShape& s) {
  // Starts at zero, so sub-bands beyond the limit and an absent second channel stay unallocated
  // whatever the frame holds there.
  AllocationArray eff{};
  for (int sb = 0; sb < s.sub_band_limit; ++sb)
    for (int ch = 0; ch < s.channels; ++ch) eff[ch][sb] = f.allocation[sb < s.joint_bound ? ch : 0][sb];
  return eff;
}

// Validates while counting, so that a frame is refused before anything is written.
struct BitCounter {
  long bits = 0;
  void operator()(std::uint64_t value, int width, const char* what) {
    // A value fits when nothing is left after shifting out its width: 5 in 2 bits leaves 1 and is
    // refused. The test against 64 avoids a shift by the full operand size, which is undefined.
    if (width < 64 && (value >> width) != 0)
      invalid(std::string(what) + " " + std::to_string(value) + " does not fit " + std::to_string(width) + " bits");
    bits += width;
  }
};

struct BitPutter {
  BitStream& stream;
  // Checks nothing itself: the narrowing cast relies on the BitCounter pass having accepted the
  // same values first.
  void operator()(std::uint64_t value, int width, const char*) {
    putbits(stream, static_cast<std::uint32_t>(value), width);
  }
};

// Has to run before the cast to unsigned, otherwise the error message would show a huge number
// instead of the negative one.
void check_signed(std::int32_t value, const char* what) {
  if (value < 0) invalid(std::string(what) + " " + std::to_string(value) + " is negative");
}

template <class Sink>
void put_layer1_data(const Frame& f, const FrameShape& s, const AllocationArray& eff, Sink& put) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < coded_channels(s, sb); ++ch) {
      check_signed(eff[ch][sb], "allocation");
      put(static_cast<std::uint32_t>(eff[ch][sb]), 4, "allocation");
    }
  // Scale factors go out per channel even in jointly coded sub-bands, so this loop uses the
  // channel count and not coded_channels.
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < s.channels; ++ch)
      if (eff[ch][sb] != 0) {
        check_signed(f.scalefactor[ch][0][sb], "scale factor");
        put(static_cast<std::uint32_t>(f.scalefactor[ch][0][sb]), 6, "scale factor");
      }
  for (const SampleCodeArray& granule : f.samples)
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < coded_channels(s, sb); ++ch)
        if (const int a = eff[ch][sb]; a != 0) put(granule[ch][0][sb], a + 1, "sample code");
}

template <class Sink>
void put_layer2_data(const Frame& f, const FrameShape& s, const AllocationArray& eff, Sink& put) {
  const AllocTable& table = *s.table;
  for (int sb = 0; sb < s.sub_band_limit; ++sb)
    for (int ch = 0; ch < coded_channels(s, sb); ++ch) {
      // This pass also protects the later ones: a code has been found to fit its field before the
      // sample loop uses it as a table index.
      check_signed(eff[ch][sb], "allocation");
      put(static_cast<std::uint32_t>(eff[ch][sb]), layer2_allocation_width(s, sb), "allocation");
    }
  for (int sb = 0; sb < s.sub_band_limit; ++sb)
    for (int ch = 0; ch < s.channels; ++ch)
      if (eff[ch][sb] != 0) {
        check_signed(f.scfsi[ch][sb], "scfsi");
        put(static_cast<std::uint32_t>(f.scfsi[ch][sb]), 2, "scfsi");
      }
  for (int sb = 0; sb < s.sub_band_limit; ++sb)
    for (int ch = 0; ch < s.channels; ++ch) {
      if (eff[ch][sb] == 0) continue;
      const int scfsi = f.scfsi[ch][sb] & 3;
      // The slot value -1 means nothing to send: scfsi 1 sends parts 0 and 2 and skips the third
      // slot.
      for (const int part : sent_parts[scfsi])
        if (part >= 0) {
          check_signed(f.scalefactor[ch][part][sb], "scale factor");
          put(static_cast<std::uint32_t>(f.scalefactor[ch][part][sb]), 6, "scale factor");
        }
    }
  for (const SampleCodeArray& granule : f.samples)
    for (int sb = 0; sb < s.sub_band_limit; ++sb)
      for (int ch = 0; ch < coded_channels(s, sb); ++ch) {
        const int a = eff[ch][sb];
        if (a == 0) continue;
        const AllocEntry& e = table[sb][a];
        const int width = entry_width(e.code_bits);
        // Grouping 3 stands for three separate codes per granule; any other value packs the three
        // samples into one number.
        if (e.grouping == 3) {
          for (int row = 0; row < 3; ++row) put(granule[ch][row][sb], width, "sample code");
        } else {
          // Row 0 is the least significant base-`levels` digit.
          const std::uint64_t levels = static_cast<std::uint32_t>(e.levels);
          // With 3 levels the codes 2, 1, 0 become 2 + 3 * (1 + 3 * 0) = 5. The 64-bit arithmetic
          // keeps large products from wrapping at 32 bits before the width check sees them.
          const std::uint64_t group =
              granule[ch][0][sb] + levels * (granule[ch][1][sb] + levels * std::uint64_t{granule[ch][2][sb]});
          put(group, width, "group code");
        }
      }
}

template <class Sink>
void put_audio_data(const Frame& f, const FrameShape& s, const AllocationArray& eff, Sink& put) {
  if (f.header.layer == 1)
    put_layer1_data(f, s, eff, put);
  else
    put_layer2_data(f, s, eff, put);
}

void put_header(BitStream& bs, const Header& h, int padding) {
  putbits(bs, 0xFFF, 12);
  putbits(bs, static_cast<std::uint32_t>(h.version), 1);
  putbits(bs, static_cast<std::uint32_t>(4 - h.layer), 2);
  putbits(bs, h.crc ? 0U : 1U, 1);
  putbits(bs, static_cast<std::uint32_t>(h.bitrate_index), 4);
  putbits(bs, static_cast<std::uint32_t>(h.sampling_frequency), 2);
  putbits(bs, static_cast<std::uint32_t>(padding), 1);
  putbits(bs, static_cast<std::uint32_t>(h.private_bit), 1);
  putbits(bs, static_cast<std::uint32_t>(h.mode), 2);
  putbits(bs, static_cast<std::uint32_t>(h.mode_extension), 2);
  putbits(bs, static_cast<std::uint32_t>(h.copyright), 1);
  putbits(bs, static_cast<std::uint32_t>(h.original), 1);
  putbits(bs, static_cast<std::uint32_t>(h.emphasis), 2);
}

// A frame checked and measured, ready to be written.
struct FramePlan {
  int padding = 0;
  int length = 0;  // bytes
  FrameShape shape;
  AllocationArray allocation{};
  // Counts header, check word and audio data, but neither the fill to a whole byte nor the
  // ancillary bytes.
  long data_bits = 0;
  std::uint32_t check_word = 0;
};

FramePlan plan_frame(const Frame& f, PaddingSchedule& schedule) {
  check_audio_header(f.header);
  FramePlan plan;
  // Works on a copy that is stored back only at the end, so a refused frame leaves the padding
  // schedule as it was. The schedule moves only when the frame gives neither a padding bit nor a
  // length; with a length alone, padding stays 0.
  PaddingSchedule next = schedule;
  if (f.header.padding)
    plan.padding = *f.header.padding;
  else if (!f.frame_bytes)
    plan.padding = next_padding(next, f.header);
  if (f.frame_bytes) {
    if (*f.frame_bytes < 0) invalid("negative frame length");
    plan.length = *f.frame_bytes;
  } else {
    plan.length = nominal_frame_bytes(f.header, plan.padding);
  }
  plan.shape = frame_shape(f.header);
  plan.allocation = effective_allocation(f, plan.shape);
  BitCounter counter;
  counter.bits = 32 + (f.header.crc ? 16 : 0);
  put_audio_data(f, plan.shape, plan.allocation, counter);
  plan.data_bits = counter.bits;
  const long ancillary_bytes = static_cast<long>(f.ancillary.size() + f.ancillary_end.size());
  // The audio data is rounded up to whole bytes, as emit_frame fills it: 289 bits take 37 bytes.
  const long used = (plan.data_bits + 7) / 8 + ancillary_bytes;
  if (used > plan.length)
    invalid("frame data of " + std::to_string(plan.data_bits) + " bits and " + std::to_string(ancillary_bytes) +
            " ancillary bytes does not fit a frame of " + std::to_string(plan.length) + " bytes");
  if (f.header.crc) {
    FrameSetup& setup = prepare_setup(f.header, plan.padding);
    std::uint32_t crc = 0;
    if (f.header.layer == 1)
      I_CRC_calc(setup, plan.allocation, crc);
    else
      II_CRC_calc(setup, plan.allocation, f.scfsi, crc);
    // Flipping one bit guarantees a word that differs from the right one.
    plan.check_word = f.check == CheckWord::wrong ? crc ^ 1U : crc;
  }
  schedule = next;
  return plan;
}

void put_zero_bytes(BitStream& bs, long count) {
  // Whole 32-bit puts come first; the 1 to 3 bytes left over go out in one put of 8 to 24 bits.
  for (; count >= 4; count -= 4) putbits(bs, 0, 32);
  if (count > 0) putbits(bs, 0, static_cast<std::int32_t>(8 * count));
}

void emit_frame(BitStream& bs, const Frame& f, const FramePlan& plan) {
  put_header(bs, f.header, plan.padding);
  if (f.header.crc) putbits(bs, plan.check_word, 16);
  BitPutter putter{bs};
  put_audio_data(f, plan.shape, plan.allocation, putter);
  // Ancillary bytes start on a byte boundary, so 291 bits of data get 5 zero bits first. The zero
  // bytes then fill the gap so that the closing ancillary bytes end exactly at plan.length, which
  // holds only if the plan was made from this same frame.
  if (const long spare = plan.data_bits % 8; spare != 0) putbits(bs, 0, static_cast<std::int32_t>(8 - spare));
  for (const std::uint8_t b : f.ancillary) putbits(bs, b, 8);
  put_zero_bytes(bs, plan.length - (plan.data_bits + 7) / 8 -
                         static_cast<long>(f.ancillary.size() + f.ancillary_end.size()));
  for (const std::uint8_t b : f.ancillary_end) putbits(bs, b, 8);
}

std::string temp_path() {
  // The process id separates concurrent processes, and the counter separates calls within this
  // one.
  static unsigned counter = 0;
  const std::string name = "streamgen-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin";
  return (std::filesystem::temp_directory_path() / name).string();
}

// Opens a bit stream on a file that is known to be creatable, so that the
// writer's own failure (which ends the process) cannot happen.
void open_checked(BitStream& bs, const std::string& path) {
  std::FILE* probe = std::fopen(path.c_str(), "wb");
  if (probe == nullptr) throw std::runtime_error("streamgen: could not create \"" + path + "\"");
  std::fclose(probe);
  open_bit_stream_w(bs, path, writer_buffer_bytes);
}

// The first `count` bytes of a frame, written alone.
Bytes frame_head(const Frame& f, const FramePlan& plan, std::size_t count) {
  const std::string path = temp_path();
  BitStream bs;
  open_checked(bs, path);
  // The bit writer works on files, so the complete frame goes to a temporary one and is cut after
  // reading it back. The limit of plan.length drops what closing the bit stream adds.
  emit_frame(bs, f, plan);
  close_bit_stream_w(bs);
  Bytes bytes = load_file(path);
  std::filesystem::remove(path);
  bytes.resize(std::min({bytes.size(), count, static_cast<std::size_t>(plan.length)}));
  return bytes;
}

void check_open(const Writer& w) {
  if (!w.open) throw std::logic_error("streamgen: the writer is not open");
}

// Advances the caller's state once per call, so results depend on the number and order of draws:
// an extra draw in next_frame would change what follows it for the same seed.
std::uint64_t next_random(std::uint64_t& state) {
  // splitmix64: the same sequence on every platform.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint32_t random_below(std::uint64_t& state, std::uint32_t n) {
  // Gives 0 to n - 1 from the upper 32 bits of a draw. For n = 0 it returns 0 and leaves the state
  // alone.
  return n == 0 ? 0 : static_cast<std::uint32_t>((next_random(state) >> 32) % n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame geometry

FrameShape frame_shape(const Header& header) {
  check_audio_header(header);
  const FrameSetup& setup = prepare_setup(header, header.padding.value_or(0));
  FrameShape shape;
  shape.channels = setup.channels;
  if (header.layer == 2) {
    // prepare_setup has just checked the table number and made sure its slot is filled.
    const TableCache& cache = table_cache();
    shape.table_number = setup.table_number;
    shape.table = cache.tables[setup.table_number].get();
    shape.sub_band_limit = cache.limits[setup.table_number];
  } else {
    shape.sub_band_limit = 32;
  }
  shape.joint_bound = header.mode == 1 ? setup.joint_bound : shape.sub_band_limit;
  return shape;
}

int nominal_frame_bytes(const Header& header, int padding) {
  check_header(header);
  if (header.layer == 4) invalid("the reserved layer has no frame length");
  if (header.bitrate_index == 0 || header.bitrate_index == 15)
    invalid("bitrate index " + std::to_string(header.bitrate_index) + " needs an explicit frame length");
  if (header.sampling_frequency == 3) invalid("the reserved sampling frequency needs an explicit frame length");
  const long kbps = bitrate[header.layer - 1][header.bitrate_index];
  const long fs = rates_hz[header.sampling_frequency];
  if (header.layer == 1) return static_cast<int>(4 * (12000 * kbps / fs + padding));
  return static_cast<int>(144000 * kbps / fs + padding);
}

int next_padding(PaddingSchedule& schedule, const Header& header) {
  // An explicit padding bit is returned without moving the schedule. Headers with no nominal
  // length give 0, also without moving it, and are sorted out before the table lookups.
  if (header.padding) return *header.padding;
  if (header.layer < 1 || header.layer > 3 || header.bitrate_index <= 0 || header.bitrate_index >= 15 ||
      header.sampling_frequency < 0 || header.sampling_frequency > 2)
    return 0;
  const std::uint64_t kbps = static_cast<std::uint64_t>(bitrate[header.layer - 1][header.bitrate_index]);
  const std::uint64_t fs = static_cast<std::uint64_t>(rates_hz[header.sampling_frequency]);
  const std::uint64_t per_frame = (header.layer == 1 ? 12000U : 144000U) * kbps;
  // Adds up the fraction each frame loses to rounding and pays back a unit once it reaches a whole
  // one. Layer II at 192 kbit/s and 44100 Hz loses 41400 per frame: the first frame gets 0, the
  // second reaches 82800, gets 1 and leaves 38700.
  schedule.remainder += per_frame % fs;
  if (schedule.remainder < fs) return 0;
  schedule.remainder -= fs;
  return 1;
}

// Counts and checks as plan_frame does, but compares with no frame length and leaves ancillary
// bytes out.
long frame_data_bits(const Frame& frame) {
  check_audio_header(frame.header);
  const FrameShape shape = frame_shape(frame.header);
  BitCounter counter;
  counter.bits = 32 + (frame.header.crc ? 16 : 0);
  put_audio_data(frame, shape, effective_allocation(frame, shape), counter);
  return counter.bits;
}

// ---------------------------------------------------------------------------
// Writing

void open_writer(Writer& writer, const std::string& path) {
  if (writer.open) throw std::logic_error("streamgen: the writer is already open");
  open_checked(writer.bits, path);
  writer.path = path;
  writer.bytes = 0;
  writer.padding = {};
  // Set last, so a failed open does not leave the writer marked as open.
  writer.open = true;
}

void write_frame(Writer& writer, const Frame& frame) {
  check_open(writer);
  const FramePlan plan = plan_frame(frame, writer.padding);
  // A cut at or beyond the frame's end writes the frame whole. A cut frame still moves the padding
  // schedule, since plan_frame has already run, and write_bytes counts only the bytes kept.
  if (frame.cut_after && *frame.cut_after < static_cast<std::size_t>(plan.length)) {
    const Bytes head = frame_head(frame, plan, *frame.cut_after);
    write_bytes(writer, head);
    return;
  }
  emit_frame(writer.bits, frame, plan);
  writer.bytes += static_cast<std::uint64_t>(plan.length);
}

void write_raw_frame(Writer& writer, const RawFrame& frame) {
  check_open(writer);
  check_header(frame.header);
  // Raw frames stay outside the padding schedule, so an unset padding bit becomes 0. The payload
  // is not measured against a frame length.
  const int padding = frame.header.padding.value_or(0);
  put_header(writer.bits, frame.header, padding);
  writer.bytes += 4;
  if (frame.header.crc) {
    // A raw frame's check word covers the 16 header bits alone.
    FrameHeader fields;
    fill_header(frame.header, padding, fields);
    std::uint32_t crc = 0;
    header_CRC(fields, crc);
    putbits(writer.bits, crc, 16);
    writer.bytes += 2;
  }
  write_bytes(writer, frame.payload);
}

void write_bytes(Writer& writer, const Bytes& bytes) {
  check_open(writer);
  for (const std::uint8_t b : bytes) putbits(writer.bits, b, 8);
  writer.bytes += bytes.size();
}

// The last branch takes what is left, so a type added to Piece without its own branch here would
// make std::get throw.
void write_piece(Writer& writer, const Piece& piece) {
  if (const Frame* f = std::get_if<Frame>(&piece))
    write_frame(writer, *f);
  else if (const RawFrame* r = std::get_if<RawFrame>(&piece))
    write_raw_frame(writer, *r);
  else
    write_bytes(writer, std::get<Junk>(piece).bytes);
}

std::uint64_t close_writer(Writer& writer) {
  check_open(writer);
  // The bit writer's closing always adds the (empty) current byte.
  close_bit_stream_w(writer.bits);
  // Cleared before the trim, so that if trimming fails, build_stream's cleanup does not close the
  // bit stream a second time.
  writer.open = false;
  std::error_code error;
  // Relies on writer.bytes matching what was put, so each write function must add its exact byte
  // count; too small a count would cut off real data.
  std::filesystem::resize_file(writer.path, writer.bytes, error);
  if (error) throw std::runtime_error("streamgen: could not trim \"" + writer.path + "\": " + error.message());
  return writer.bytes;
}

Bytes build_stream(const std::vector<Piece>& pieces) {
  const std::string path = temp_path();
  Writer writer;
  open_writer(writer, path);
  try {
    for (const Piece& piece : pieces) write_piece(writer, piece);
    close_writer(writer);
  } catch (...) {
    if (writer.open) {
      close_bit_stream_w(writer.bits);
      writer.open = false;
    }
    std::filesystem::remove(path);
    throw;
  }
  Bytes bytes = load_file(path);
  std::filesystem::remove(path);
  return bytes;
}

Bytes build_frame(const Frame& frame) { return build_stream({Piece{frame}}); }

// ---------------------------------------------------------------------------
// Files and text

std::string to_hex_text(const Bytes& bytes, const HexForm& form) {
  constexpr char digits[] = "0123456789ABCDEF";
  const char* const line_end = form.crlf ? "\r\n" : "\n";
  std::string text;
  text.reserve(bytes.size() * 2 + (form.bytes_per_line > 0 ? bytes.size() / form.bytes_per_line * 2 + 2 : 0));
  std::size_t in_line = 0;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
    // With bytes_per_line at 0 or below, the short circuit keeps in_line at 0, and the text
    // becomes one line without a line end.
    if (form.bytes_per_line > 0 && ++in_line == static_cast<std::size_t>(form.bytes_per_line)) {
      text += line_end;
      in_line = 0;
    }
  }
  // A full last line already has its end. With 5 bytes at 2 per line, 1 byte is left over and its
  // line is ended here.
  if (in_line > 0) text += line_end;
  return text;
}

namespace {

void save_data(const std::string& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("streamgen: could not create \"" + path + "\"");
  // An empty buffer may have a null data pointer, so fwrite is skipped for it.
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  // Buffered bytes can fail as late as fclose, so its result counts too. It runs even after a
  // failed write, which releases the file before the throw.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) throw std::runtime_error("streamgen: could not write \"" + path + "\"");
}

}  // namespace

void save_binary(const std::string& path, const Bytes& bytes) { save_data(path, bytes.data(), bytes.size()); }

void save_hex(const std::string& path, const Bytes& bytes, const HexForm& form) {
  const std::string text = to_hex_text(bytes, form);
  save_data(path, text.data(), text.size());
}

Bytes load_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("streamgen: could not open \"" + path + "\"");
  Bytes bytes;
  std::array<std::uint8_t, 65536> block;
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;)
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw std::runtime_error("streamgen: could not read \"" + path + "\"");
  return bytes;
}

// ---------------------------------------------------------------------------
// Generator

int bitrate_index_of(int layer, int kbps) {
  if (layer < 1 || layer > 3) invalid("layer " + std::to_string(layer) + " has no bitrate table");
  // Index 0 is free format, whose frames need an explicit length. The search covers indices 1 to
  // 14.
  if (kbps == 0) return 0;
  for (int i = 1; i < 15; ++i)
    if (bitrate[layer - 1][i] == kbps) return i;
  invalid(std::to_string(kbps) + " kbit/s is not a bitrate of Layer " + std::to_string(layer));
}

int sampling_index_of(int hz) {
  for (int i = 0; i < 3; ++i)
    if (rates_hz[i] == hz) return i;
  invalid(std::to_string(hz) + " Hz is not a sampling frequency of MPEG-1");
}

Bytes junk_bytes(std::size_t count, std::uint64_t seed) {
  Bytes bytes(count);
  std::uint64_t state = seed ^ 0x6A756E6BULL;
  // Values run from 0 to 254, so 0xFF never occurs and no byte-aligned sync word, which begins
  // with eight one bits, can start inside the junk.
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random_below(state, 255));
  return bytes;
}

namespace {

// One coded allocation code: a sub-band of one channel, or a jointly coded
// sub-band whose single code serves both channels.
struct Unit {
  int sb = 0;
  int ch = 0;
  int scale_channels = 1;  // channels that carry scale factors (and scfsi) for it
  int max_code = 0;        // highest legal allocation code
};

std::vector<Unit> coded_units(const FrameShape& s, int layer) {
  std::vector<Unit> units;
  for (int sb = 0; sb < s.sub_band_limit; ++sb) {
    int max_code = 14;  // Layer I code 15 is forbidden
    if (layer == 2) {
      const int width = layer2_allocation_width(s, sb);
      // Starts at the highest code the field can hold, 3 for a 2-bit field, then steps down past
      // entries with fewer than 3 levels. A sub-band left with 0 can carry nothing and gets no
      // unit.
      max_code = width >= 4 ? 15 : (1 << width) - 1;
      while (max_code > 0 && (*s.table)[sb][max_code].levels < 3) --max_code;
    }
    if (max_code == 0) continue;
    if (sb < s.joint_bound) {
      for (int ch = 0; ch < s.channels; ++ch) units.push_back({sb, ch, 1, max_code});
    } else {
      units.push_back({sb, 0, s.channels, max_code});
    }
  }
  return units;
}

// Has to use the widths that put_layer1_data and put_layer2_data write, or the budget in
// next_frame would be off.
long allocation_field_bits(const FrameShape& s, int layer) {
  long bits = 0;
  for (int sb = 0; sb < s.sub_band_limit; ++sb)
    bits += static_cast<long>(coded_channels(s, sb)) * (layer == 1 ? 4 : layer2_allocation_width(s, sb));
  return bits;
}

// Bits that a unit adds beyond its allocation field.
long unit_cost(const Frame& f, const FrameShape& s, const Unit& u, int code) {
  if (code == 0) return 0;
  // One 6-bit scale factor per channel and 12 samples of code + 1 bits: code 3 in a joint unit of
  // two channels costs 12 + 48 = 60 bits.
  if (f.header.layer == 1) return 6L * u.scale_channels + 12L * (code + 1);
  long bits = 0;
  // Reads scfsi, so next_frame fills that in before asking for costs. With scfsi 2 and one 5-bit
  // group code per granule, a single channel costs 8 + 60 = 68 bits.
  for (int k = 0; k < u.scale_channels; ++k) bits += 2 + 6 * scale_factors_sent(f.scfsi[u.ch + k][u.sb] & 3);
  const AllocEntry& e = (*s.table)[u.sb][code];
  const long width = entry_width(e.code_bits);
  return bits + 12 * (e.grouping == 3 ? 3 * width : width);
}

// Largest legal sample code of a unit's quantizer.
std::uint32_t max_sample_code(const Frame& f, const FrameShape& s, const Unit& u) {
  const int a = f.allocation[u.ch][u.sb];
  // The all-ones code is left out: allocation code 1 has 2-bit samples, and 4 - 2 = 2 allows codes
  // 0 to 2.
  if (f.header.layer == 1) return (1U << (a + 1)) - 2;
  return static_cast<std::uint32_t>((*s.table)[u.sb][a].levels - 1);
}

void set_code(Frame& f, const Unit& u, int granule, int row, std::uint32_t code) {
  // A joint unit stores the same code in both channels, though only channel 0's is written to the
  // stream.
  for (int k = 0; k < u.scale_channels; ++k) f.samples[granule][u.ch + k][row][u.sb] = code;
}

int rows_of(const Frame& f) { return f.header.layer == 1 ? 1 : 3; }

}  // namespace

void start_generator(Generator& generator, const GeneratorSettings& settings) {
  const GeneratorSettings& s = settings;
  if (s.layer != 1 && s.layer != 2) invalid("the generator writes Layer I and II only");
  Header h;
  h.layer = s.layer;
  h.crc = s.crc;
  h.bitrate_index = bitrate_index_of(s.layer, s.bitrate_kbps);
  h.sampling_frequency = sampling_index_of(s.rate_hz);
  h.mode = s.mode;
  h.mode_extension = s.mode == 1 ? s.mode_extension : 0;
  h.copyright = s.copyright;
  h.original = s.original;
  h.emphasis = s.emphasis;
  check_audio_header(h);
  if (h.bitrate_index == 0 && s.free_format_bytes <= 0) invalid("free format needs a frame length");
  // The settings checks come first, so settings they refuse leave the old generator untouched.
  generator = Generator{};
  generator.settings = settings;
  generator.header = h;
  generator.shape = frame_shape(h);
  generator.random_state = s.seed;
}

Frame next_frame(Generator& g) {
  Frame f;
  f.header = g.header;
  const FrameShape& s = g.shape;
  const int layer = f.header.layer;
  if (f.header.bitrate_index == 0) f.frame_bytes = g.settings.free_format_bytes;
  // The budget of an unpadded frame holds whatever padding the writer chooses.
  const long frame_bits = 8L * (f.frame_bytes ? *f.frame_bytes : nominal_frame_bytes(f.header, 0));
  const long fixed = 32 + (f.header.crc ? 16 : 0) + allocation_field_bits(s, layer);
  if (fixed > frame_bits)
    invalid("the side information of " + std::to_string(fixed) + " bits does not fit a frame of " +
            std::to_string(frame_bits / 8) + " bytes");
  long budget = frame_bits - fixed;
  std::uint64_t& rnd = g.random_state;

  const std::vector<Unit> units = coded_units(s, layer);
  if (layer == 2)
    for (int sb = 0; sb < s.sub_band_limit; ++sb)
      for (int ch = 0; ch < s.channels; ++ch)
        f.scfsi[ch][sb] = g.settings.content == Content::tone ? 2 : static_cast<int>(random_below(rnd, 4));

  auto assign = [&](const Unit& u, int code) {
    for (int k = 0; k < u.scale_channels; ++k) f.allocation[u.ch + k][u.sb] = code;
  };

  if (g.settings.content == Content::silence) {
    // Every allocation code stays 0.
  } else if (g.settings.content == Content::tone) {
    for (const Unit& u : units) {
      if (u.sb != 0) continue;
      // The budget is not reduced between units, so separately coded channels are costed together:
      // two channels with one unit each multiply the cost by 2, a joint unit by 1. Both channels
      // therefore settle on the same code.
      int code = u.max_code;
      while (code > 0 && unit_cost(f, s, u, code) * (s.channels / u.scale_channels) > budget) --code;
      assign(u, code);
    }
  } else if (g.settings.all_codes) {
    // Units in a random order, each given its lowest code not used yet that fits.
    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Shuffles so that no sub-band always gets first claim on the budget.
    for (std::size_t i = order.size(); i > 1; --i)
      std::swap(order[i - 1], order[random_below(rnd, static_cast<std::uint32_t>(i))]);
    for (const std::size_t i : order) {
      const Unit& u = units[i];
      // Bit c is set once code c has been used. Codes that do not fit now stay unset and are tried
      // again in later frames.
      std::uint16_t& used = g.used_codes[u.ch][u.sb];
      for (int code = 1; code <= u.max_code; ++code) {
        if ((used >> code) & 1U) continue;
        const long cost = unit_cost(f, s, u, code);
        if (cost > budget) continue;
        assign(u, code);
        used = static_cast<std::uint16_t>(used | (1U << code));
        budget -= cost;
        break;
      }
    }
    bool complete = true;
    for (const Unit& u : units)
      if ((g.used_codes[u.ch][u.sb] | 1U) != (1U << (u.max_code + 1)) - 1) complete = false;
    if (complete) {
      // Keeps the number of frames the first full round took; the + 1 counts the current frame.
      // Clearing the masks then starts a new round.
      if (g.covered_after < 0) g.covered_after = g.frame_count + 1;
      g.used_codes = {};
    }
  } else {
    std::vector<long> cost(units.size());
    long total = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Unit& u = units[i];
      // One unit in four, on average, stays empty; the others draw a code from 1 to max_code.
      const int code = random_below(rnd, 4) == 0
                           ? 0
                           : 1 + static_cast<int>(random_below(rnd, static_cast<std::uint32_t>(u.max_code)));
      assign(u, code);
      cost[i] = unit_cost(f, s, u, code);
      total += cost[i];
    }
    // Lower random units until the frame holds them all.
    while (total > budget) {
      // Each draw that hits a nonzero code lowers it by at least 1, so the loop ends: with all
      // codes at 0 the total is 0, and the budget was checked not to be negative.
      const std::size_t i = random_below(rnd, static_cast<std::uint32_t>(units.size()));
      const Unit& u = units[i];
      const int code = f.allocation[u.ch][u.sb];
      if (code == 0) continue;
      const int lower = static_cast<int>(random_below(rnd, static_cast<std::uint32_t>(code)));
      assign(u, lower);
      total -= cost[i];
      cost[i] = unit_cost(f, s, u, lower);
      total += cost[i];
    }
  }

  // Scale factors: the parts that scfsi sends, the others copied as the decoder does.
  const bool loud = g.settings.content == Content::loud;
  for (const Unit& u : units) {
    if (f.allocation[u.ch][u.sb] == 0) continue;
    for (int k = 0; k < u.scale_channels; ++k) {
      const int ch = u.ch + k;
      std::array<std::int32_t, 3> sent{};
      // Three values are drawn even when fewer are sent, so the number of draws does not depend on
      // scfsi. Random indices stop at 62, and loud content uses 0 to 2, the largest factors.
      for (std::int32_t& v : sent)
        v = g.settings.content == Content::tone ? 9
            : loud                              ? static_cast<std::int32_t>(random_below(rnd, 3))
                                                : static_cast<std::int32_t>(random_below(rnd, 63));
      std::array<std::int32_t, 3> parts = sent;
      if (layer == 2) {
        // Must mirror sent_parts: for scfsi 1 the second value sent belongs to part 2, and part 1
        // repeats part 0.
        switch (f.scfsi[ch][u.sb]) {
          case 1:
            parts = {sent[0], sent[0], sent[1]};
            break;
          case 2:
            parts = {sent[0], sent[0], sent[0]};
            break;
          case 3:
            parts = {sent[0], sent[1], sent[1]};
            break;
          default:
            break;
        }
      }
      for (int p = 0; p < 3; ++p) f.scalefactor[ch][p][u.sb] = layer == 1 && p > 0 ? 0 : parts[p];
    }
  }

  // Sample codes.
  const int rows = rows_of(f);
  // Phase advance per sub-band sample, which comes at 1/32 of the sampling rate: at 44100 Hz that
  // is 1378.125 per second, so 440 Hz advances about 2.006 radians.
  const double step = 2.0 * std::numbers::pi * 440.0 / (rates_hz[f.header.sampling_frequency] / 32.0);
  for (int granule = 0; granule < 12; ++granule)
    for (int row = 0; row < rows; ++row) {
      const bool high = random_below(rnd, 2) == 1;  // loud: one sign per sample time
      const double wave = std::sin(g.tone_phase);
      for (const Unit& u : units) {
        if (f.allocation[u.ch][u.sb] == 0) continue;
        const std::uint32_t top = max_sample_code(f, s, u);
        std::uint32_t code = 0;
        if (g.settings.content == Content::tone) {
          // The factor 0.9 keeps the rounded code within 0 to top: for top = 14 the middle is 7
          // and codes swing from 1 to 13.
          const double mid = top / 2.0;
          code = static_cast<std::uint32_t>(std::lround(mid + 0.9 * mid * wave));
        } else if (loud) {
          code = high ? top : 0;
        } else {
          code = random_below(rnd, top + 1);
        }
        set_code(f, u, granule, row, code);
      }
      // The phase lives in the generator, so the tone runs on across frames; fmod keeps it from
      // growing.
      if (g.settings.content == Content::tone) g.tone_phase = std::fmod(g.tone_phase + step, 2.0 * std::numbers::pi);
    }
  ++g.frame_count;
  return f;
}

}  // namespace streamgen
