// Shared module of the decoder: memory helpers, the bit stream reader and
// writer, frame header tables and printing, table files, the CRC calculation,
// the AIFF container and the diagnostic dumps.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Process end and memory helpers

// Ends the process with `status` after flushing standard output and standard
// error. Every fatal condition of the decoder goes through here. When the
// throwing mode is on (tests and fuzzers that run the decoder in-process), it
// throws ProcessEnd instead of ending the process.
struct ProcessEnd {
  int status;
};
[[noreturn]] void end_process(int status);
void set_end_process_throws(bool throws);

// The frame counter's text on standard error. On a terminal it is held back
// and goes out at most every 40 ms, and always before anything else is
// written to standard error, before anything is written to standard output
// where that is a terminal too (where the two could interleave), and before
// the process ends: every writer of a message calls console_release() or
// console_release_for_stdout() first. Off a terminal it is written and
// flushed at once, frame by frame.
void console_counter(const char* text, std::size_t size);
// Writes the counter text held back, if any.
void console_release();
// The same before a write to standard output: only where standard output is
// a terminal too; elsewhere the order of the two cannot be seen.
void console_release_for_stdout();

// Writes "Unable to allocate %s\n" to standard output and ends with status 1,
// without allocating anything on the way: the process ends at once, after
// every open stream is flushed (no unwinding, which would need memory too).
[[noreturn]] void mem_alloc_failed(const char* label);

// Names what the calling thread allocates for the span of the object, for
// the message of a failed allocation; unnamed allocations are "memory".
class AllocationLabel {
 public:
  explicit AllocationLabel(const char* label);
  ~AllocationLabel();
  AllocationLabel(const AllocationLabel&) = delete;
  AllocationLabel& operator=(const AllocationLabel&) = delete;

 private:
  const char* saved_;
};

// From here on, a failed allocation of the calling thread (any operator
// new) ends the process through mem_alloc_failed with the current label;
// in other threads it throws std::bad_alloc as usual.
void end_process_on_allocation_failure();

// A new zero-filled object of type T (an array type or a plain record).
template <class T>
std::unique_ptr<T> mem_alloc(const char* label) {
  const AllocationLabel named(label);
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    mem_alloc_failed(label);
  }
}

// A new zero-filled block of `size` bytes.
std::unique_ptr<std::uint8_t[]> mem_alloc_bytes(std::size_t size, const char* label);

template <class T>
void mem_free(std::unique_ptr<T>& block) {
  block.reset();
}

// True when both names exist and are the same file (also through links).
bool same_file(const std::string& a, const std::string& b);

// 1 if each of the first `count` bytes, as a signed 8-bit number, equals `test`.
int memcheck(const char* bytes, int test, int count);

// ---------------------------------------------------------------------------
// Working arrays of one frame, indexed [channel][sub-band] or
// [channel][row or part][sub-band].

// The allocation codes and the scale factor selection fields have the same
// shape but are distinct types, so that arguments given in the wrong order
// do not compile.
struct AllocationArray : std::array<std::array<std::int32_t, 32>, 2> {};
struct ScfsiArray : std::array<std::array<std::int32_t, 32>, 2> {};
using ScalefactorArray = std::array<std::array<std::array<std::int32_t, 32>, 3>, 2>;
using SampleCodeArray = std::array<std::array<std::array<std::uint32_t, 32>, 3>, 2>;
// Aligned to a 64-byte line, so that the granule code's and the synthesis's
// vector loads and stores of a row never straddle two lines.
struct alignas(64) FractionArray : std::array<std::array<std::array<double, 32>, 3>, 2> {};
using PcmArray = std::array<std::array<std::array<std::int16_t, 32>, 3>, 2>;

// The working arrays of one frame, owned by the frame driver for the whole
// run. The last three are allocated at the start ("PCM Samp", "Sample",
// "fraction"); a granule is row 0 (Layer I) or rows 0 to 2 (Layer II).
struct SampleArrays {
  AllocationArray allocation{};
  ScfsiArray scfsi{};
  ScalefactorArray scalefactor{};  // [channel][part][sub-band]
  std::unique_ptr<PcmArray> pcm;
  std::unique_ptr<SampleCodeArray> sample_code;
  std::unique_ptr<FractionArray> fraction;
};

// ---------------------------------------------------------------------------
// Bit stream record, shared by the reader and the writer. The buffer holds
// the stream backwards: the first byte of the file stands at the highest index.

struct BitStream {
  std::FILE* file = nullptr;                // input ("rb") or output ("wb") file
  std::unique_ptr<std::uint8_t[]> buffer;   // buffer_size bytes, zero-filled when allocated
  std::int32_t buffer_size = 0;             // bytes in buffer
  std::uint32_t total_bits = 0;             // bits consumed (reader) or put (writer); wraps at 2^32
  std::uint64_t position = 0;               // the same count 64 bits wide, which does not wrap
  std::int32_t byte_index = 0;              // index of the current byte in buffer
  std::int32_t bit_index = 0;               // reader: bits of the current byte left; writer: free bits
  std::int32_t direction = 0;               // 0 reading, 1 writing; informational only
  std::int32_t end_of_buffer = 0;           // 0 until the end of file is met, then the index of the failed read
  std::int32_t end_of_stream = 0;           // 1 once the reader has stepped past the data
  std::uint8_t format = 0;                  // 0 binary file, 1 hexadecimal text
  std::unique_ptr<char[]> file_buffer;      // the input file's stdio buffer, freed after it is closed
};

// Adds bits taken (or put) to both counts of the stream.
inline void count_bits(BitStream& stream, std::uint32_t bits) {
  stream.total_bits += bits;
  stream.position += bits;
}

inline constexpr std::array<std::int32_t, 9> putmask = {0x0, 0x1, 0x3, 0x7, 0xf, 0x1f, 0x3f, 0x7f, 0xff};
inline constexpr std::array<std::int32_t, 9> clearmask = {0xff, 0xfe, 0xfc, 0xf8, 0xf0, 0xe0, 0xc0, 0x80, 0x0};
inline constexpr std::array<std::int32_t, 8> mask = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80};

// The stdio buffer of an input file: the reader takes 4096 bytes at a time,
// and a buffer of this size saves the system calls in between.
inline constexpr std::size_t input_file_buffer = std::size_t{1} << 16;
// Gives `file` a buffer of input_file_buffer bytes, kept in `buffer`, which
// must outlive the file's closing.
void buffer_input_file(std::FILE* file, std::unique_ptr<char[]>& buffer);

// Reader. Fatal errors end the process.
void open_bit_stream_r(BitStream& stream, const std::string& name, std::int32_t size);
void close_bit_stream_r(BitStream& stream);
void alloc_buffer(BitStream& stream, std::int32_t size);
void desalloc_buffer(BitStream& stream);
void refill_buffer(BitStream& stream);
std::uint32_t get1bit(BitStream& stream);
// The next bit_count bits, first bit most significant (inline, below).
std::uint32_t getbits(BitStream& stream, std::int32_t bit_count);
// getbits one byte at a time, with the refill and end rules; any count.
std::uint32_t getbits_stepwise(BitStream& stream, std::int32_t bit_count);
std::uint32_t look_ahead(BitStream& stream, std::int32_t bit_count);
std::uint32_t byte_ali_getbits(BitStream& stream, std::int32_t bit_count);
std::int32_t sstell(const BitStream& stream);
// Bits consumed since opening, as sstell counts them but without wrapping.
std::uint64_t stream_position(const BitStream& stream);
std::int32_t end_bs(const BitStream& stream);
std::int32_t seek_sync(BitStream& stream, std::int32_t sync, std::int32_t bit_count);

// ---------------------------------------------------------------------------
// Looking ahead of the reader, at the end that a frame's header announces

// A second view of the input, through a handle of its own, that gives the
// stream's bytes by their offset from its start without moving the reader or
// touching its buffer. It sees the input as it stood when it was opened, and
// in text form only the bytes of complete pairs of digits. It keeps the bytes
// from `base` on; those before are forgotten, which keeps it to about one frame.
struct InputPeek {
  std::FILE* file = nullptr;          // none: nothing can be looked at
  std::uint8_t format = 0;            // as the reader's: 0 binary, 1 hexadecimal text
  std::uint64_t limit = 0;            // bytes (or characters of text) the input held when opened
  std::uint64_t taken = 0;            // of those, read so far
  int high_digit = -1;                // text: the first digit of a pair still open, -1 none
  std::uint64_t base = 0;             // stream offset of window[0]
  std::uint64_t keep = 0;             // bytes before this offset are no longer wanted
  std::vector<std::uint8_t> window;   // stream bytes from base on, as far as made
  std::unique_ptr<char[]> file_buffer;  // the file's stdio buffer, freed after it is closed
};

// Opens the second view; false (and a view that holds nothing) when the input
// cannot be opened again.
bool open_input_peek(InputPeek& peek, const std::string& name, std::uint8_t format);
void close_input_peek(InputPeek& peek);
// The stream byte at `offset`, or -1 where the input holds none (or it was forgotten).
int peek_byte(InputPeek& peek, std::uint64_t offset);
// Forgets the bytes before `offset`; later calls may only go further.
void peek_forget_before(InputPeek& peek, std::uint64_t offset);
// True when the input holds a sync word at stream byte `offset`: 0xFF, then a byte of at least 0xF0.
bool peek_sync_at(InputPeek& peek, std::uint64_t offset);
// The number of stream bytes the input holds; forgets every byte (the view is used up).
std::uint64_t peek_stream_length(InputPeek& peek);

// After a frame whose sync word began at bit `sync_start` (a byte boundary) and
// whose header announced `frame_bytes` (announced_frame_bytes; 0: none): when
// the reader stands at or before that announced end and the input holds a
// sync word there, the bits up to it are taken with getbits and dropped, as a
// sync search would take them, and their number is returned; otherwise
// nothing is taken and the result is 0. The next sync search then begins at
// the frame the header announced, not at a sync pattern that the frame's
// ancillary data forms with the next frame's first bits.
std::uint64_t skip_to_announced_end(BitStream& stream, InputPeek& peek, std::uint64_t sync_start,
                                    std::int32_t frame_bytes);

// Writer.
void open_bit_stream_w(BitStream& stream, const std::string& name, std::int32_t size);
void close_bit_stream_w(BitStream& stream);
void put1bit(BitStream& stream, std::int32_t bit);
void putbits(BitStream& stream, std::uint32_t value, std::int32_t bit_count);
void byte_ali_putbits(BitStream& stream, std::uint32_t value, std::int32_t bit_count);
void back_track_buffer(BitStream& stream, std::int32_t bit_count);
void empty_buffer(BitStream& stream, std::int32_t keep);

// ---------------------------------------------------------------------------
// Frame header and derived parameters

struct FrameHeader {
  std::int32_t version = 0;             // ID bit
  std::int32_t layer = 0;               // 1..4: 4 minus the layer code (4 is the reserved code 0)
  std::int32_t error_protection = 0;    // 1 when a CRC word follows the header
  std::int32_t bitrate_index = 0;       // column of `bitrate`
  std::int32_t sampling_frequency = 0;  // index into `s_freq`
  std::int32_t padding = 0;
  std::int32_t private_bit = 0;
  std::int32_t mode = 0;                // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  std::int32_t mode_extension = 0;      // column of the joint-stereo bound table
  std::int32_t copyright = 0;
  std::int32_t original = 0;
  std::int32_t emphasis = 0;
};

struct AllocEntry {
  std::int32_t levels = 0;       // quantization steps (entries 1..15)
  std::int32_t code_bits = 0;    // entry 0: allocation code width; else sample or group code width
  std::int32_t grouping = 0;     // 3: three separate codes; other: one group code
  std::int32_t quant_class = 0;  // row of the dequantization tables c and d, 0..16
};
using AllocTable = std::array<std::array<AllocEntry, 16>, 32>;  // [sub-band][allocation code]

struct FrameSetup {
  FrameHeader& header;                // the driver's one header; not owned
  std::unique_ptr<AllocTable> alloc{};  // loaded Layer II allocation table, or none
  std::int32_t table_number = -1;     // 0..3 for the table in alloc, -1 while none is loaded
  std::int32_t channels = 1;          // 1 in single channel mode, else 2
  std::int32_t joint_bound = 32;      // first jointly coded sub-band; sub_band_limit outside joint stereo
  std::int32_t sub_band_limit = 32;   // sub-bands that carry allocation codes
};

inline constexpr std::array<const char*, 4> mode_names = {"stereo", "j-stereo", "dual-ch", "single-ch"};
inline constexpr std::array<const char*, 3> layer_names = {"I", "II", "III"};
inline constexpr std::array<double, 4> s_freq = {44.1, 48.0, 32.0, 0.0};
inline constexpr std::array<std::array<std::int32_t, 15>, 3> bitrate = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
}};

// The setup's channels as a loop bound, 1 or 2 whatever the field holds.
inline int frame_channels(const FrameSetup& setup) {
  return setup.channels < 1 ? 1 : setup.channels > 2 ? 2 : setup.channels;
}
// The rows (time slots) of each channel in a granule: 1 in Layer I, 3 in Layer II.
inline int frame_rows(const FrameSetup& setup) { return setup.header.layer == 1 ? 1 : 3; }

void hdr_to_frps(FrameSetup& setup);
std::int32_t js_bound(std::int32_t layer, std::int32_t mode_extension);
// js_bound without a word: false where js_bound would end the process.
bool js_bound_quietly(std::int32_t layer, std::int32_t mode_extension, std::int32_t& bound);
void WriteHdr(const FrameSetup& setup, std::FILE* out);
// The length in bytes of the frame that a header begins, as its bitrate,
// sampling frequency, layer and padding bit announce it (ISO/IEC 11172-3,
// 2.4.3.1; the ID bit is not looked at); 0 when the header announces none:
// free format, bitrate index 15, the reserved sampling frequency or layer.
std::int32_t announced_frame_bytes(const FrameHeader& header);
std::int32_t BitrateIndex(std::int32_t layer, std::int32_t rate);
std::int32_t SmpFrqIndex(long rate);
int NumericQ(const char* text);

// ---------------------------------------------------------------------------
// Table files

// Opens `name` in the table directory ($MPEGTABLES, else "tables") as text;
// nullptr after printing the hints on standard error. A table file that is
// not a regular file (a FIFO, a device, a folder) is refused, without
// waiting for a FIFO's writer.
std::FILE* OpenTableFile(const std::string& name);
// The same without a word: the file, or nullptr and whether it was there
// but not a regular file.
struct TableOpen {
  std::FILE* file;
  bool not_regular;
};
TableOpen open_table_file(const std::string& path);
// Reads alloc_<number> into `table`; returns the table's sub-band limit.
std::int32_t read_bit_alloc(std::int32_t number, AllocTable& table);
// Makes sure the Layer II table that the frame selects is loaded; returns its limit.
std::int32_t pick_table(FrameSetup& setup);
// Number 0..3 of the Layer II table for a bitrate per channel (kbit/s) and a
// sampling frequency cut to whole kHz (44, 48, 32, or 0 for the reserved index).
std::int32_t alloc_table_number(std::int32_t rate_per_channel, std::int32_t khz);
// The number of the table that pick_table selects for the setup's header and channels.
std::int32_t table_number_for(const FrameSetup& setup);
// The path of a table file in the table folder, as OpenTableFile builds it.
std::string table_file_path(const std::string& name);
// The path of the table file (of the five in the table folder) that `name`
// leads to, also through links; empty when it leads to none.
std::string table_file_named_by(const std::string& name);
// read_bit_alloc without a word: false, and no table, where read_bit_alloc
// would end the process; `limit` receives the table's sub-band limit.
bool read_bit_alloc_quietly(std::int32_t number, AllocTable& table, std::int32_t& limit);

// ---------------------------------------------------------------------------
// CRC-16 of ISO/IEC 11172-3 (polynomial 0x8005, preset 0xFFFF)

void update_CRC(std::uint32_t data, std::int32_t length, std::uint32_t& crc);
// Presets the register and feeds the last 16 bits of the header, which open
// every check word (ISO/IEC 11172-3, 2.4.3.1).
void header_CRC(const FrameHeader& header, std::uint32_t& crc);
void I_CRC_calc(const FrameSetup& setup, const AllocationArray& allocation, std::uint32_t& crc);
void II_CRC_calc(const FrameSetup& setup, const AllocationArray& allocation, const ScfsiArray& scfsi,
                 std::uint32_t& crc);

// ---------------------------------------------------------------------------
// AIFF container

struct AiffInfo {
  std::int16_t numChannels = 0;               // channels per sample frame
  std::uint32_t numSampleFrames = 0;          // sample frames in the sound data
  std::int16_t sampleSize = 0;                // bits per sample
  double sampleRate = 0.0;                    // sample frames per second
  std::array<char, 4> sound_chunk_id = {'S', 'S', 'N', 'D'};  // no terminator
  std::uint32_t offset = 0;                   // sound chunk offset field
  std::uint32_t blockSize = 0;                // sound chunk block size field
};

std::int32_t aiff_seek_to_sound_data(std::FILE* file);
std::int32_t aiff_write_headers(std::FILE* file, const AiffInfo& info);
std::int32_t aiff_read_headers(std::FILE* file, AiffInfo& info);
void double_to_extended(const double& value, std::array<std::uint8_t, 10>& extended);
void extended_to_double(const std::array<std::uint8_t, 10>& extended, double& value);

// ---------------------------------------------------------------------------
// Diagnostic dumps

void WriteBitAlloc(const AllocationArray& allocation, const FrameSetup& setup, std::FILE* out);
void WriteScale(const AllocationArray& allocation, const ScfsiArray& scfsi,
                const ScalefactorArray& scalefactor, const FrameSetup& setup, std::FILE* out);
void WriteSamples(int ch, const std::array<std::uint32_t, 32>& codes,
                  const std::array<std::int32_t, 32>& allocation_row, const FrameSetup& setup,
                  std::FILE* out);

// ---------------------------------------------------------------------------
// The bit reader's hot path, inline: a field of 1 to 32 bits whose bytes all
// lie above the refill and end positions is cut out of one 8-byte load. The
// buffer holds the stream backwards, so a little-endian load of the eight
// bytes ending at the current one has the current byte on top. Same result
// and position as getbits_stepwise, which serves every other case.
inline std::uint32_t getbits(BitStream& stream, std::int32_t bit_count) {
  const std::int32_t have = stream.bit_index;
  const std::int32_t steps = bit_count > have ? (bit_count - have + 7) >> 3 : 0;
  const std::int32_t last = stream.byte_index - steps;
  if (bit_count <= 0 || bit_count > 32 || last <= 3 || last < stream.end_of_buffer || stream.byte_index < 7)
    return getbits_stepwise(stream, bit_count);
  std::uint64_t word = 0;
  std::memcpy(&word, &stream.buffer[static_cast<std::size_t>(stream.byte_index - 7)], sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  count_bits(stream, static_cast<std::uint32_t>(bit_count));
  stream.byte_index = last;
  stream.bit_index = have + 8 * steps - bit_count;
  return static_cast<std::uint32_t>((word << (8 - have)) >> (64 - bit_count));
}
