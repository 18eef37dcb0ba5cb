// Test-stream builder: writes MPEG-1 audio Layer I and Layer II frames from
// given header fields, side information and sample codes, through the
// project's own bit stream writer, in exactly the order in which the decoder
// reads them. Also writes junk, frames of other layers, truncated frames and
// the hexadecimal text form, and generates random but legal streams.
//
// Arguments that cannot be written (a field wider than its place, data that
// does not fit the frame, an unknown rate) throw std::invalid_argument; files
// that cannot be written throw std::runtime_error. Layer II frames load their
// allocation table from the table directory ($MPEGTABLES, else "tables"), as
// the decoder does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common.h"

namespace streamgen {

using Bytes = std::vector<std::uint8_t>;

// The header fields as they go into the stream.
struct Header {
  int version = 1;             // ID bit: 1 for MPEG-1
  int layer = 2;               // 1 to 3; 4 writes the reserved layer code 0
  bool crc = false;            // a 16-bit check word follows (protection bit 0)
  int bitrate_index = 10;      // 0 is free format (the frame needs an explicit length)
  int sampling_frequency = 1;  // 0 44.1 kHz, 1 48 kHz, 2 32 kHz, 3 reserved
  std::optional<int> padding;  // none: set by the stream's padding schedule
  int private_bit = 0;
  int mode = 0;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int mode_extension = 0;  // joint stereo bound 4, 8, 12, 16 for 0 to 3
  int copyright = 0;
  int original = 0;
  int emphasis = 0;
};

enum class CheckWord { correct, wrong };  // wrong: the correct word XOR 1

// One Layer I or Layer II frame. Values that the stream has no place for are
// ignored: channel 1 in single channel mode and in jointly coded sub-bands
// (which carry channel 0's allocation and codes once), sub-bands at or above
// the Layer II table's limit, scale factors and codes of unallocated
// sub-bands, and Layer II scale factor parts that scfsi says are repeated
// (scfsi 1 sends parts 0 and 2, 2 sends part 0, 3 sends parts 0 and 1).
struct Frame {
  Header header;
  CheckWord check = CheckWord::correct;       // used when header.crc
  AllocationArray allocation{};               // [channel][sub-band]
  ScfsiArray scfsi{};                         // [channel][sub-band], Layer II
  ScalefactorArray scalefactor{};             // [channel][part][sub-band]; Layer I uses part 0
  std::array<SampleCodeArray, 12> samples{};  // [granule][channel][row][sub-band]; Layer I uses row 0
  Bytes ancillary;                            // after the audio data, from the next byte boundary
  Bytes ancillary_end;                        // the frame's last bytes, after the zeros that fill it
                                              // (where energy levels and DAB's F-PAD stand)
  std::optional<int> frame_bytes;             // explicit length: free format, odd lengths
  std::optional<std::size_t> cut_after;       // a truncated frame: only its first bytes are written
};

// A header followed by any payload, as is: Layer III frames, reserved layers.
// A protected one carries the check word of its header alone.
struct RawFrame {
  Header header;
  Bytes payload;
};

// Bytes between frames, written as they are.
struct Junk {
  Bytes bytes;
};

using Piece = std::variant<Frame, RawFrame, Junk>;

// What the decoder derives from a Layer I or II header.
struct FrameShape {
  int channels = 2;
  int joint_bound = 32;
  int sub_band_limit = 32;
  int table_number = -1;              // Layer II table 0 to 3; -1 for Layer I
  const AllocTable* table = nullptr;  // Layer II: the table the decoder selects; valid for the whole run
};

FrameShape frame_shape(const Header& header);

// Frame length in bytes for a bitrate index 1 to 14 and a sampling frequency
// 0 to 2: Layer I 4 * (12 * bitrate / fs + padding), else 144 * bitrate / fs + padding.
int nominal_frame_bytes(const Header& header, int padding);

// Bits of a frame up to the end of its audio data: header, check word, side
// information and sample codes.
long frame_data_bits(const Frame& frame);

// Automatic padding like an encoder's: the fractional remainder of the frame
// length is accumulated, and a frame is padded whenever a whole slot is due.
struct PaddingSchedule {
  std::uint64_t remainder = 0;  // accumulated fraction, in units of 1/fs of a slot
};
int next_padding(PaddingSchedule& schedule, const Header& header);

// One bit stream writer for a whole stream. The file ends up holding exactly
// the bytes written (the bit writer's closing byte is trimmed).
struct Writer {
  BitStream bits;
  std::string path;
  std::uint64_t bytes = 0;  // bytes written so far
  PaddingSchedule padding;
  bool open = false;
};

void open_writer(Writer& writer, const std::string& path);
void write_piece(Writer& writer, const Piece& piece);
void write_frame(Writer& writer, const Frame& frame);
void write_raw_frame(Writer& writer, const RawFrame& frame);
void write_bytes(Writer& writer, const Bytes& bytes);
// Closes and trims the file; returns its length.
std::uint64_t close_writer(Writer& writer);

// In memory (through a temporary file). A single frame gets the first padding
// of a fresh schedule.
Bytes build_frame(const Frame& frame);
Bytes build_stream(const std::vector<Piece>& pieces);

// Capital hexadecimal text, two digits per byte. With bytes_per_line above 0
// a line break follows every full line and a final partial one.
struct HexForm {
  int bytes_per_line = 0;
  bool crlf = false;
};
std::string to_hex_text(const Bytes& bytes, const HexForm& form = {});
void save_binary(const std::string& path, const Bytes& bytes);
void save_hex(const std::string& path, const Bytes& bytes, const HexForm& form = {});
Bytes load_file(const std::string& path);

// ---------------------------------------------------------------------------
// Generator of random but legal frames

enum class Content {
  random,   // random allocations within the bit budget, scfsi and scale factors, codes in range
  loud,     // scale factor indexes 0 to 2 and extreme codes of one sign per sample time: clips
  tone,     // sub-band 0 carries a 440 Hz sine; every other sub-band is silent
  silence,  // no sub-band carries codes
};

struct GeneratorSettings {
  int layer = 2;  // 1 or 2
  int mode = 0;
  int mode_extension = 0;
  int bitrate_kbps = 192;     // 0: free format with free_format_bytes
  int rate_hz = 48000;        // 44100, 48000 or 32000
  int free_format_bytes = 0;  // frame length for bitrate 0
  std::uint64_t seed = 1;
  bool crc = false;
  Content content = Content::random;
  // Allocation codes not used yet, per sub-band and channel, are taken first,
  // so that every legal code of every sub-band appears over enough frames.
  bool all_codes = false;
  int copyright = 0;  // fixed across the stream
  int original = 0;
  int emphasis = 0;
};

struct Generator {
  GeneratorSettings settings;
  Header header;  // the stream's header (padding automatic)
  FrameShape shape;
  std::uint64_t random_state = 0;
  long frame_count = 0;  // frames generated so far
  double tone_phase = 0.0;
  // all_codes: codes already used, [channel][sub-band] as a bit set over codes 0 to 15.
  std::array<std::array<std::uint16_t, 32>, 2> used_codes{};
  long covered_after = -1;  // frames needed until every code was used once; -1: not yet
};

void start_generator(Generator& generator, const GeneratorSettings& settings);
Frame next_frame(Generator& generator);

// Bytes without 0xFF, so that they never form a sync word with what follows.
Bytes junk_bytes(std::size_t count, std::uint64_t seed);

// The header fields for a rate in kbit/s and Hz; throws on rates not in the tables.
int bitrate_index_of(int layer, int kbps);
int sampling_index_of(int hz);

}  // namespace streamgen
