/*
 * Loads two sound files into interleaved samples and measures how far they differ, trying a range
 * of frame offsets and judging the best one against two accuracy limits. pcm_load reads a whole
 * file into memory, picks a loader by the requested format or the leading bytes, and fills a
 * PcmData. pcm_settle_channels must then run on both inputs before either comparison, because a
 * headerless file brings no channel count and the comparisons divide both inputs by A's.
 * pcm_compare works on 16-bit samples in exact integers, pcm_compare_full on doubles at each
 * input's own resolution; both share the offset search, and pcm_report prints either result.
 */
#include "pcmcompare.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"

namespace {

// Products of a squared sum (up to 2^64) and a sample count need more than 64 bits.
__extension__ using Wide = unsigned __int128;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Appends to `bytes` until a block comes back short. A short block means end of file or an error,
// and ferror tells the two apart. A file whose length is an exact multiple of the block size ends
// with a read of 0 bytes.
bool read_all(std::FILE* file, std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < block.size()) return std::ferror(file) == 0;
  }
}

// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a byte of 0x80 or
// more shifted by 24 would run into the sign bit. The caller must make sure that four bytes exist
// at `at`, since nothing is checked here.
std::uint32_t get_u32_be(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The length test comes first so that memcmp stays inside the buffer. It also gives walk_chunks
// the 12 bytes it skips without looking.
bool is_aiff(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "FORM", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "AIFF", 4) == 0;
}

// Filled by walk_chunks and checked by load_aiff. `start` and `bytes` mean something only once
// `seen` is set.
struct SoundChunk {
  std::size_t start = 0;  // first byte behind the blockSize field
  std::size_t bytes = 0;  // chunk size minus its offset and blockSize fields
  bool seen = false;
  bool common_seen = false;
};

// Walks the chunks the way aiff_read_headers does (a COMM chunk spans its 18
// fields whatever its size says; sizes are not rounded up to even), but checks
// every chunk against the end of the file, which the reader cannot tell from a
// seek past it.
bool walk_chunks(const std::vector<std::uint8_t>& bytes, SoundChunk& sound, std::string& error) {
  const std::size_t size = bytes.size();
  std::size_t at = 12;
  // `at` stays at or below `size` throughout, so `size - at` cannot wrap around. Bounds are tested
  // as "length > what remains" rather than by adding the length to `at`. Example: COMM at byte 12
  // ends at 12 + 8 + 18 = 38; an SSND there of chunk size 1008 has its body at 46, so start = 54,
  // bytes = 1000 and the next chunk is due at 1054.
  while (size - at >= 8) {
    const std::string id(reinterpret_cast<const char*>(bytes.data() + at), 4);
    const std::size_t chunk_size = get_u32_be(bytes, at + 4);
    const std::size_t header_at = at;
    at += 8;
    // Reports the header's position, since `at` has already moved past the id and size. It returns
    // false so that callers can write the error and leave in one statement.
    const auto truncated = [&] {
      error = "truncated AIFF chunk \"" + id + "\" at byte " + std::to_string(header_at);
      return false;
    };
    if (id == "COMM") {
      if (size - at < 18) return truncated();
      sound.common_seen = true;
      at += 18;
    } else if (id == "SSND") {
      // Without this test `chunk_size - 8` below would wrap to a huge length.
      if (chunk_size < 8) {
        error = "AIFF chunk \"SSND\" at byte " + std::to_string(header_at) + " is too small for its fields";
        return false;
      }
      if (chunk_size > size - at) return truncated();
      sound.seen = true;
      sound.start = at + 8;
      sound.bytes = chunk_size - 8;
      at += chunk_size;
    } else {
      if (chunk_size > size - at) return truncated();
      at += chunk_size;
    }
  }
  // The loop stops with fewer than 8 bytes left. Anything from 1 to 7 bytes is the beginning of a
  // header that was cut off.
  if (at != size) {
    error = "truncated AIFF chunk header at byte " + std::to_string(at);
    return false;
  }
  return true;
}

// Uses two readings of the same headers: walk_chunks establishes where the sound data lies within
// the file, and aiff_read_headers supplies the COMM fields. The samples are then taken from
// `bytes`, not from `file`.
bool load_aiff(std::FILE* file, const std::vector<std::uint8_t>& bytes, PcmData& data, std::string& error) {
  SoundChunk sound;
  if (!walk_chunks(bytes, sound, error)) return false;
  if (!sound.common_seen) {
    error = "AIFF file without a COMM chunk";
    return false;
  }
  if (!sound.seen) {
    error = "AIFF file without an SSND chunk";
    return false;
  }
  AiffInfo info;
  const std::int32_t position = aiff_read_headers(file, info);
  // Both readings must agree on the sound data's position. Otherwise the bounds worked out from
  // the walk would not apply to the fields in `info`.
  if (position < 0 || static_cast<std::size_t>(position) != sound.start) {
    error = "AIFF headers cannot be read";
    return false;
  }
  if (info.sampleSize != 16) {
    error = "AIFF sample size is " + std::to_string(info.sampleSize) + " bits; only 16-bit samples are compared";
    return false;
  }
  if (info.numChannels < 1) {
    error = "AIFF channel count " + std::to_string(info.numChannels) + " is not positive";
    return false;
  }
  // Computed in 64 bits and compared with what the chunk really holds before anything is allocated
  // or indexed. Two channels of 1000 frames want 4000 bytes; a chunk holding more is accepted and
  // the surplus ignored.
  const std::uint64_t wanted = std::uint64_t{2} * static_cast<std::uint64_t>(info.numChannels) * info.numSampleFrames;
  // `info.offset` skips bytes at the front of the sound data. An offset beyond the chunk counts as
  // holding nothing, instead of wrapping below zero.
  const std::uint64_t held = sound.bytes >= info.offset ? sound.bytes - info.offset : 0;
  if (wanted > held) {
    error = "AIFF sound data holds " + std::to_string(held) + " bytes, but the COMM chunk states " +
            std::to_string(info.numSampleFrames) + " frames of " + std::to_string(info.numChannels) +
            " channels (" + std::to_string(wanted) + " bytes)";
    return false;
  }
  const std::size_t first = sound.start + info.offset;
  data.samples.resize(static_cast<std::size_t>(wanted / 2));
  // Big-endian pairs, joined as unsigned and then reinterpreted as signed: bytes FF FE give
  // 0xFFFE, which is -2. The check of `wanted` against `held` keeps the last index inside the SSND
  // chunk.
  for (std::size_t i = 0; i < data.samples.size(); ++i) {
    const auto high = bytes[first + 2 * i];
    const auto low = bytes[first + 2 * i + 1];
    data.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((high << 8) | low));
  }
  data.channels = info.numChannels;
  data.sample_rate = info.sampleRate;
  data.container = PcmContainer::aiff;
  return true;
}

// WAV: RIFF chunks, little-endian fields, sizes padded to even.

std::uint16_t get_u16_le(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t get_u32_le(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

// The form of a file of type WAVE ("RIFF", "RIFX" or "RF64"), else empty.
std::string wave_form(const std::vector<std::uint8_t>& bytes) {
  // A non-empty result also promises load_wav at least 12 bytes, which it relies on when it reads
  // the RIFF size and computes `size - 8`.
  if (bytes.size() < 12 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return "";
  const std::string form(reinterpret_cast<const char*>(bytes.data()), 4);
  return form == "RIFF" || form == "RIFX" || form == "RF64" ? form : "";
}

// A chunk id as it may be printed: anything but printable ASCII as '?'.
std::string chunk_id(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // load_wav also matches chunks by this text. The replacement cannot produce a false match, as
  // neither "data" nor "fmt " contains a '?'.
  std::string id;
  for (std::size_t i = at; i < at + 4; ++i)
    id += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
  return id;
}

constexpr std::uint16_t wave_format_pcm = 0x0001;
constexpr std::uint16_t wave_format_float = 0x0003;
constexpr std::uint16_t wave_format_extensible = 0xFFFE;

struct WavFormat {
  std::uint16_t tag = 0;  // for WAVE_FORMAT_EXTENSIBLE the subformat's code
  bool extensible = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  // Bytes in one sample frame over all channels, so 6 for two channels of 24 bits. load_wav checks
  // it against `channels` and `bits`.
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

// The fields of a "fmt " chunk of `size` bytes whose body starts at `at`.
bool read_wav_format(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size, WavFormat& format,
                     std::string& error) {
  // load_wav has already checked that the whole chunk lies within the file, so comparing offsets
  // with `size` is enough to keep the reads below in bounds.
  if (size < 16) {
    error = "WAV fmt chunk of " + std::to_string(size) + " bytes is too small for its fields";
    return false;
  }
  format.tag = get_u16_le(bytes, at);
  format.channels = get_u16_le(bytes, at + 2);
  format.rate = get_u32_le(bytes, at + 4);
  format.block_align = get_u16_le(bytes, at + 12);
  format.bits = get_u16_le(bytes, at + 14);
  if (format.tag != wave_format_extensible) return true;
  // cbSize, valid bits, channel mask, then the subformat GUID: its first four
  // bytes hold the format code, the other twelve are the same for every code.
  if (size < 40) {
    error = "WAV fmt chunk of " + std::to_string(size) + " bytes is too small for WAVE_FORMAT_EXTENSIBLE";
    return false;
  }
  static constexpr std::array<std::uint8_t, 12> guid_tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  const std::uint32_t code = get_u32_le(bytes, at + 24);
  const auto tail_at = bytes.begin() + static_cast<std::ptrdiff_t>(at + 28);
  // The limit on `code` makes the narrowing to 16 bits below lossless. Once the code is stored in
  // `tag`, load_wav treats an extensible file like a plain one with that format.
  if (code > 0xFFFF || !std::equal(guid_tail.begin(), guid_tail.end(), tail_at)) {
    error = "WAV file holds WAVE_FORMAT_EXTENSIBLE with an unknown subformat; only 16-bit integer PCM is compared";
    return false;
  }
  format.tag = static_cast<std::uint16_t>(code);
  format.extensible = true;
  return true;
}

// What a WAV file that is not 16-bit integer PCM holds, for the message that refuses it.
std::string wav_contents(const WavFormat& format) {
  const std::string bits = std::to_string(format.bits) + "-bit";
  switch (format.tag) {
    case wave_format_pcm: return bits + " integer PCM";
    case wave_format_float: return bits + " float samples";
    case 0x0006: return "A-law samples";
    case 0x0007: return "mu-law samples";
    case 0x0050: return "MPEG audio";
    case 0x0055: return "MPEG Layer III audio";
    default: break;
  }
  // A 16-bit tag prints as exactly four hex digits, so eight characters are enough with the
  // terminator.
  std::array<char, 8> code{};
  std::snprintf(code.data(), code.size(), "%04X", static_cast<unsigned>(format.tag));
  return std::string("format 0x") + code.data();
}

// Width of one stored sample. The return behind the switch is reached only by a value that is none
// of the enumerators.
int resolution_bytes(PcmResolution resolution) {
  switch (resolution) {
    case PcmResolution::s16:
      return 2;
    case PcmResolution::s24:
      return 3;
    case PcmResolution::f32:
      return 4;
    case PcmResolution::f64:
      return 8;
  }
  return 2;
}

// `count` samples of `resolution` (not s16) from `bytes` into data.values,
// and rounded to 16 bits into data.samples.
bool load_values(const std::uint8_t* bytes, std::size_t count, PcmResolution resolution, PcmData& data,
                 std::string& error) {
  // The caller guarantees that `count * size` bytes are readable from `bytes`. Both vectors get
  // the same length, so index i means the same sample in `values` and `samples`.
  const auto size = static_cast<std::size_t>(resolution_bytes(resolution));
  data.values.resize(count);
  data.samples.resize(count);
  data.resolution = resolution;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = bytes + size * i;
    std::uint64_t bits = 0;
    // Puts the little-endian bytes together by shifting, which gives the same result whatever the
    // host's byte order. Bytes FE FF 7F become 0x7FFFFE.
    for (std::size_t k = 0; k < size; ++k) bits |= std::uint64_t{at[k]} << (8 * k);
    double value = 0.0;
    switch (resolution) {
      // Moving the 24 bits to the top of a 32-bit word puts bit 23 in the sign position, and the
      // signed shift back copies it down. Bytes 00 00 80 become 0x80000000, then -8388608, then
      // -1.0. The largest word, 0x7FFFFF, gives just under 1.0.
      case PcmResolution::s24: {
        // Sign-extended from bit 23.
        const auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits << 8)) >> 8;
        value = word / 8388608.0;
        break;
      }
      case PcmResolution::f32:
        value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        break;
      case PcmResolution::f64:
        value = std::bit_cast<double>(bits);
        break;
      case PcmResolution::s16:
        break;
    }
    // Fails only for NaN. An infinite float sample passes: it is clamped in `samples` but kept as
    // infinity in `values`.
    if (!pcm_value_to_s16(value, data.samples[i])) {
      error = "float sample " + std::to_string(i) + " is not a number";
      return false;
    }
    data.values[i] = value;
  }
  return true;
}

// First walks the chunks to find the format and the data, then validates the format, and only then
// decodes. Keeping the steps apart lets the data chunk come before the fmt chunk.
bool load_wav(const std::vector<std::uint8_t>& bytes, const std::string& form, PcmData& data, std::string& error) {
  if (form == "RF64") {
    error = "RF64 WAV files are not read; only RIFF WAV files are";
    return false;
  }
  if (form == "RIFX") {
    error = "big-endian RIFX WAV files are not read; only little-endian RIFF WAV files are";
    return false;
  }
  const std::size_t size = bytes.size();
  // A writer that cannot go back to fill in the sizes leaves 0 or 0xFFFFFFFF.
  const std::uint32_t riff_size = get_u32_le(bytes, 4);
  // The RIFF size counts the bytes behind its own field, so it must cover at least the four of
  // "WAVE" and at most `size - 8`. For a file of 4044 bytes, 4 to 4036 is believed. The result
  // decides below how a data chunk of size 0 is read.
  const bool riff_size_known = riff_size >= 4 && riff_size <= size - 8;

  WavFormat format;
  bool format_seen = false;
  bool data_seen = false;
  bool data_to_end = false;  // the data chunk's size was not to be trusted
  std::size_t data_start = 0;
  std::size_t data_bytes = 0;
  std::size_t at = 12;
  // The walk ends at the end of the file or once both chunks are found, so
  // that whatever follows them cannot spoil a good file.
  while (at < size && !(format_seen && data_seen)) {
    if (size - at < 8) {
      error = "truncated WAV chunk header at byte " + std::to_string(at);
      return false;
    }
    const std::string id = chunk_id(bytes, at);
    const std::size_t chunk_size = get_u32_le(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t held = size - body;
    std::size_t taken = chunk_size;
    if (id == "data") {
      // A data chunk that claims more than the file has, or claims 0 while the RIFF size is
      // unusable too, is taken to run to the end of the file. With a believable RIFF size, 0 is
      // taken at its word and means no samples.
      if (chunk_size > held || (chunk_size == 0 && !riff_size_known)) {
        taken = held;
        data_to_end = true;
      }
      if (!data_seen) {
        data_seen = true;
        data_start = body;
        data_bytes = taken;
      }
    } else {
      // Unlike the data chunk, any other chunk that overruns the file is an error. This check is
      // also what lets read_wav_format index the body without looking at the file's length.
      if (chunk_size > held) {
        error = "truncated WAV chunk \"" + id + "\" at byte " + std::to_string(at);
        return false;
      }
      if (id == "fmt " && !format_seen) {
        if (!read_wav_format(bytes, body, chunk_size, format, error)) return false;
        format_seen = true;
      }
    }
    // Moves by the bytes actually taken, not by the stated size, so `at` cannot pass `size`. A
    // 7-byte chunk at byte 100 has its body at 108 and ends at 115, and the next header is looked
    // for at 116.
    at = body + taken;
    // The pad byte of an odd-sized chunk may be missing at the very end.
    if (taken % 2 != 0 && at < size) ++at;
  }
  if (!format_seen) {
    error = "WAV file without a fmt chunk";
    return false;
  }
  PcmResolution resolution = PcmResolution::s16;
  // Tag and bit count must match as a pair: 32 bits are accepted as float but refused as integer
  // PCM. Past this chain, `format.bits` is 16, 24, 32 or 64.
  if (format.tag == wave_format_pcm && format.bits == 16) {
    resolution = PcmResolution::s16;
  } else if (format.tag == wave_format_pcm && format.bits == 24) {
    resolution = PcmResolution::s24;
  } else if (format.tag == wave_format_float && format.bits == 32) {
    resolution = PcmResolution::f32;
  } else if (format.tag == wave_format_float && format.bits == 64) {
    resolution = PcmResolution::f64;
  } else {
    error = "WAV file holds " + wav_contents(format) +
            "; only 16-bit and 24-bit integer PCM and 32-bit and 64-bit float samples are compared";
    return false;
  }
  if (format.channels < 1) {
    error = "WAV channel count is 0";
    return false;
  }
  const unsigned sample_bytes = format.bits / 8u;
  // Ensures that frames are packed without padding, as the decoding loops assume. Since channels
  // and sample size are both above 0 here, it also rules out a block align of 0, by which the code
  // below divides.
  if (format.block_align != sample_bytes * format.channels) {
    error = "WAV block align of " + std::to_string(format.block_align) + " bytes does not fit " +
            std::to_string(format.channels) + " channels of " + std::to_string(format.bits) + "-bit samples";
    return false;
  }
  if (format.rate == 0) {
    error = "WAV sample rate is 0";
    return false;
  }
  if (!data_seen) {
    error = "WAV file without a data chunk";
    return false;
  }
  // A chunk whose size was believed must hold whole frames. One that was run to the end of the
  // file may stop in mid-frame: 1003 bytes at a block align of 4 give 250 frames, or 500 stereo
  // 16-bit samples, and the last 3 bytes are dropped.
  if (!data_to_end && data_bytes % format.block_align != 0) {
    error = "WAV data chunk of " + std::to_string(data_bytes) + " bytes holds no whole number of " +
            std::to_string(format.block_align) + "-byte sample frames";
    return false;
  }
  // A frame cut off by the end of the file is left out.
  const std::size_t count = data_bytes / format.block_align * format.channels;
  if (resolution == PcmResolution::s16) {
    data.samples.resize(count);
    for (std::size_t i = 0; i < data.samples.size(); ++i)
      data.samples[i] = static_cast<std::int16_t>(get_u16_le(bytes, data_start + 2 * i));
  } else if (!load_values(bytes.data() + data_start, count, resolution, data, error)) {
    return false;
  }
  data.channels = format.channels;
  data.sample_rate = format.rate;
  data.container = PcmContainer::wav;
  return true;
}

// Little-endian, two bytes a sample. An empty file is valid and gives no samples; the channel
// count is left for pcm_settle_channels.
bool load_s16(const std::vector<std::uint8_t>& bytes, PcmData& data, std::string& error) {
  if (bytes.size() % 2 != 0) {
    error = "headerless 16-bit data of odd length (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  data.samples.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < data.samples.size(); ++i)
    data.samples[i] =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return true;
}

bool load_headerless(const std::vector<std::uint8_t>& bytes, PcmResolution resolution, PcmData& data,
                     std::string& error) {
  const auto size = static_cast<std::size_t>(resolution_bytes(resolution));
  // With no header to state a length, leftover bytes are the one sign here that the file is not in
  // the requested format. An empty file passes with no samples.
  if (bytes.size() % size != 0) {
    error = (resolution == PcmResolution::s24 ? "24-bit data length " : "float data length ") +
            std::to_string(bytes.size()) + " bytes is not a multiple of " + std::to_string(size);
    return false;
  }
  return load_values(bytes.data(), bytes.size() / size, resolution, data, error);
}

// The overlap at `offset`: frames [first, first + count) of A.
struct Overlap {
  // The matching frames of B begin at `first + offset`.
  std::size_t first = 0;
  std::size_t count = 0;
};

// Frame i of A is paired with frame i + offset of B, so i must be at least -offset and below both
// frames_a and frames_b - offset. With 10 frames in A, 8 in B and offset -3, i runs from 3 to 9: 7
// frames, matched with frames 0 to 6 of B. The arithmetic is signed because either bound can go
// negative.
Overlap overlap_at(std::size_t frames_a, std::size_t frames_b, long offset) {
  const long long low = std::max<long long>(0, -static_cast<long long>(offset));
  const long long high =
      std::min<long long>(static_cast<long long>(frames_a), static_cast<long long>(frames_b) - offset);
  if (high <= low) return {};
  return {static_cast<std::size_t>(low), static_cast<std::size_t>(high - low)};
}

// The offsets tried, from the frame counts in `result` and the window asked
// for: 0, 1, -1, 2, -2, ... up to the window (cut to the longer input, beyond
// which no offset leaves any overlap), each needing an overlap of at least
// half of each input (so half the longer one: a short output does not pass
// on the sliver of the reference it covers). False when the result is
// complete without a search: when an input is empty, the accuracy holding
// only when both are; and when the shorter is under half the longer, where
// no offset qualifies and neither criterion holds. Otherwise offset 0
// qualifies, so the search always finds a best offset.
struct OffsetSearch {
  long steps = 0;          // offsets tried: steps 0 to 2 * window
  std::size_t needed = 0;  // the least overlap, in frames

  // Steps 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2. Small shifts come first, so on a tie, where the
  // earlier offset stays, the smaller shift wins, and a positive one beats its negative.
  static long offset_of(long step) { return step == 0 ? 0 : step % 2 == 1 ? (step + 1) / 2 : -(step / 2); }
};

bool begin_offset_search(PcmComparison& result, long window, OffsetSearch& search) {
  const std::size_t shorter = std::min(result.frames_a, result.frames_b);
  if (shorter == 0) {
    result.full_accuracy = result.limited_accuracy = result.frames_a == 0 && result.frames_b == 0;
    return false;
  }
  const std::size_t longer = std::max(result.frames_a, result.frames_b);
  // Half the longer input, rounded up: 9 frames need an overlap of 5. As `longer` is at least 1
  // here, so is `needed`, which keeps the callers' sample count above 0 when they divide by it.
  search.needed = (longer + 1) / 2;
  if (shorter < search.needed) return false;
  // A negative window becomes 0, leaving only offset 0 to try. The cap of 2^40 leaves room for the
  // doubling in a 64-bit long.
  search.steps = 2 * std::clamp(window, 0L, static_cast<long>(std::min<std::size_t>(longer, 1L << 40)));
  return true;
}

// Sum of squared differences at `offset`, given up (returning false) as soon
// as it is certainly worse than `best_sum` over `best_count` samples.
bool squared_sum_at(const PcmData& a, const PcmData& b, int channels, long offset, const Overlap& overlap,
                    bool have_best, std::uint64_t best_sum, std::size_t best_count, std::uint64_t& sum) {
  // Frames times channels, since samples are interleaved. `overlap.first + offset` cannot be
  // negative, because overlap_at starts no lower than -offset.
  const std::size_t count = overlap.count * static_cast<std::size_t>(channels);
  const std::int16_t* x = a.samples.data() + overlap.first * static_cast<std::size_t>(channels);
  const std::int16_t* y =
      b.samples.data() + static_cast<std::size_t>(static_cast<long long>(overlap.first) + offset) *
                             static_cast<std::size_t>(channels);
  // The test for giving up runs once per block, which keeps its 128-bit products out of the inner
  // loop.
  constexpr std::size_t stride = 4096;
  sum = 0;
  for (std::size_t start = 0; start < count; start += stride) {
    const std::size_t end = std::min(count, start + stride);
    for (std::size_t i = start; i < end; ++i) {
      const std::int64_t d = std::int64_t{x[i]} - y[i];
      sum += static_cast<std::uint64_t>(d * d);
    }
    // Compares mean squares, sum / count against best_sum / best_count, multiplied out to avoid
    // rounding. The sum can only grow, so testing a partial sum against the full `count` never
    // rejects an offset that would have ended up better. With a best of 10 over 4 samples and 8
    // samples here, it gives up once the sum exceeds 20.
    if (have_best && Wide{sum} * best_count > Wide{best_sum} * count) return false;
  }
  return true;
}

// Six significant digits without trailing zeros: 2 prints as "2" and 1/32768 as "3.05176e-05".
std::string figure(double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.6g", value);
  return text.data();
}

}  // namespace

// Widening a float to double is exact, so both functions round a given value alike.
bool pcm_float_to_s16(float value, std::int16_t& sample) { return pcm_value_to_s16(value, sample); }

// Fails only for NaN and then leaves `sample` untouched. 1.0 scales to 32768 and is clamped to
// 32767, while -1.0 fits exactly; scaled values of 0.5 and 1.5 round to 0 and 2.
bool pcm_value_to_s16(double value, std::int16_t& sample) {
  if (std::isnan(value)) return false;
  // Scaling by a power of two is exact (or overflows to infinity, which the
  // clamp takes); nearbyint rounds halves to even.
  const double scaled = std::nearbyint(value * pcm_full_scale_lsb);
  sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  return true;
}

// The range an integer format can hold, with full scale at 1.0: the top is one step short of it,
// 32767/32768 for 16 bits. Float formats have no such limit, so they return false with both bounds
// set to 0.
bool pcm_range(PcmResolution resolution, double& low, double& high) {
  low = -1.0;
  switch (resolution) {
    case PcmResolution::s16:
      high = 1.0 - 0x1p-15;
      return true;
    case PcmResolution::s24:
      high = 1.0 - 0x1p-23;
      return true;
    case PcmResolution::f32:
    case PcmResolution::f64:
      break;
  }
  low = high = 0.0;
  return false;
}

// Replaces whatever `data` held. The loaders describe a failure in `problem`, and the path is put
// in front at the end; failures to open or read write `error` directly because they also carry the
// system's reason. On return the file is closed whichever way the function leaves.
bool pcm_load(const std::string& path, PcmFormat format, PcmData& data, std::string& error) {
  data = PcmData{};
  data.name = path;
  errno = 0;
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot open " + quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  std::string problem;
  try {
    std::vector<std::uint8_t> bytes;
    errno = 0;
    if (!read_all(file.get(), bytes)) {
      error = "cannot read " + quoted(path) + ": " + std::strerror(errno);
      return false;
    }
    bool loaded = false;
    // Headers are looked for only in automatic mode. A format that was asked for explicitly takes
    // the file as raw samples, even if it begins like a WAV or AIFF file. In automatic mode, a
    // file with neither header falls through to headerless 16-bit.
    const std::string form = format == PcmFormat::automatic ? wave_form(bytes) : "";
    if (format == PcmFormat::f32le)
      loaded = load_headerless(bytes, PcmResolution::f32, data, problem);
    else if (format == PcmFormat::f64le)
      loaded = load_headerless(bytes, PcmResolution::f64, data, problem);
    else if (format == PcmFormat::s24le)
      loaded = load_headerless(bytes, PcmResolution::s24, data, problem);
    else if (format == PcmFormat::automatic && is_aiff(bytes))
      loaded = load_aiff(file.get(), bytes, data, problem);
    else if (!form.empty())
      loaded = load_wav(bytes, form, data, problem);
    else
      loaded = load_s16(bytes, data, problem);
    if (loaded) return true;
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
  }
  error = quoted(path) + ": " + problem;
  data.samples.clear();
  return false;
}

// Settles one channel count for both inputs and stores it in each. `option` counts as given when
// it is above 0.
bool pcm_settle_channels(PcmData& a, PcmData& b, int option, std::string& error) {
  // A headerless file's own channel count says nothing about its contents, so it is left out of
  // the checks for disagreement.
  const auto headed = [](const PcmData& data) { return data.container != PcmContainer::headerless; };
  for (const PcmData* data : {&a, &b}) {
    if (headed(*data) && option > 0 && data->channels != option) {
      error = "channel count " + std::to_string(option) + " disagrees with " + quoted(data->name) + ", which has " +
              std::to_string(data->channels);
      return false;
    }
  }
  if (headed(a) && headed(b) && a.channels != b.channels) {
    error = "unequal channel counts: " + quoted(a.name) + " has " + std::to_string(a.channels) + ", " +
            quoted(b.name) + " has " + std::to_string(b.channels);
    return false;
  }
  // The option wins, then A's header, then B's, then mono. With no option, a headerless A and a
  // stereo B, both become 2. The AIFF and WAV loaders refuse counts below 1, so `settled` is safe
  // as a divisor.
  const int settled = option > 0 ? option : headed(a) ? a.channels : headed(b) ? b.channels : 1;
  for (PcmData* data : {&a, &b}) {
    data->channels = settled;
    // The comparisons divide by the channel count and would silently drop a partial last frame.
    // 1001 samples pass as mono but fail as stereo.
    if (data->samples.size() % static_cast<std::size_t>(settled) != 0) {
      error = quoted(data->name) + ": " + std::to_string(data->samples.size()) +
              " samples are not a whole number of sample frames of " + std::to_string(settled) + " channels";
      return false;
    }
  }
  return true;
}

// A rate of 0 or less counts as unknown and agrees with anything, as for a headerless input, where
// no rate is set.
bool pcm_check_rates(const PcmData& a, const PcmData& b, std::string& error) {
  if (a.sample_rate > 0 && b.sample_rate > 0 && a.sample_rate != b.sample_rate) {
    error = "unequal sample rates: " + quoted(a.name) + " has " + figure(a.sample_rate) + " Hz, " + quoted(b.name) +
            " has " + figure(b.sample_rate) + " Hz";
    return false;
  }
  return true;
}

// Compares the 16-bit samples; inputs of higher resolution take part with the rounded values that
// load_values stored. A's channel count is applied to both inputs.
PcmComparison pcm_compare(const PcmData& a, const PcmData& b, long window) {
  PcmComparison result;
  const int channels = std::max(a.channels, 1);
  result.channels = channels;
  result.frames_a = a.samples.size() / static_cast<std::size_t>(channels);
  result.frames_b = b.samples.size() / static_cast<std::size_t>(channels);
  OffsetSearch search;
  if (!begin_offset_search(result, window, search)) return result;

  bool have_best = false;
  std::uint64_t best_sum = 0;
  std::size_t best_count = 0;
  Overlap best_overlap;
  // A later offset must be strictly better to win.
  for (long step = 0; step <= search.steps; ++step) {
    const long offset = OffsetSearch::offset_of(step);
    const Overlap overlap = overlap_at(result.frames_a, result.frames_b, offset);
    // Skipped rather than ending the loop, because the signs alternate: with inputs of unequal
    // length, one direction can run out of overlap while the other still has enough.
    if (overlap.count < search.needed) continue;
    const std::size_t count = overlap.count * static_cast<std::size_t>(channels);
    std::uint64_t sum = 0;
    // False means certainly worse than the best so far. An offset that comes through can still tie
    // with it, which the strict test on the next line turns away.
    if (!squared_sum_at(a, b, channels, offset, overlap, have_best, best_sum, best_count, sum)) continue;
    if (have_best && !(Wide{sum} * best_count < Wide{best_sum} * count)) continue;
    have_best = true;
    best_sum = sum;
    best_count = count;
    best_overlap = overlap;
    result.offset = offset;
  }

  result.overlap_frames = best_overlap.count;
  result.squared_sum = best_sum;
  const std::size_t first_b = static_cast<std::size_t>(static_cast<long long>(best_overlap.first) + result.offset);
  // The largest difference is needed for the winning offset alone, so it gets a separate pass here
  // instead of being tracked during the search.
  for (std::size_t i = 0; i < best_count; ++i) {
    const int d = a.samples[best_overlap.first * static_cast<std::size_t>(channels) + i] -
                  b.samples[first_b * static_cast<std::size_t>(channels) + i];
    result.max_lsb = std::max(result.max_lsb, d < 0 ? -d : d);
  }
  result.rms_lsb = std::sqrt(static_cast<double>(best_sum) / static_cast<double>(best_count));
  result.max_relative = result.max_lsb / pcm_full_scale_lsb;
  result.rms_relative = result.rms_lsb / pcm_full_scale_lsb;
  // rms < 1/sqrt(12) and rms < 16/sqrt(12), squared and kept in integers so
  // that a figure right at a limit is judged exactly.
  result.full_accuracy = Wide{best_sum} * 12 < Wide{best_count} && result.max_lsb <= 2;
  result.limited_accuracy = Wide{best_sum} * 3 < Wide{best_count} * 64;
  return result;
}

// Runs the same search as pcm_compare, but on doubles, so that differences smaller than one 16-bit
// step count. The roles are not symmetrical: `reference` is limited to A's range, while A is taken
// as it is.
PcmComparison pcm_compare_full(const PcmData& a, const PcmData& reference, long window) {
  PcmComparison result;
  result.full_resolution = true;
  const int channels = std::max(a.channels, 1);
  result.channels = channels;
  const auto ch = static_cast<std::size_t>(channels);
  // Both in LSB (full scale 32768), the reference clipped to what A holds.
  std::vector<double> x(a.samples.size());
  // 16-bit loads fill only `samples`, so the resolution decides which vector to read. Either way x
  // ends up in 16-bit steps: a float sample of 0.25 becomes 8192.
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = a.resolution == PcmResolution::s16 ? static_cast<double>(a.samples[i]) : a.values[i] * pcm_full_scale_lsb;
  double low = 0.0;
  double high = 0.0;
  // Set whenever A is an integer format, even if no reference sample turns out to lie outside the
  // range.
  result.reference_clipped = pcm_range(a.resolution, low, high);
  result.clip_low = low;
  result.clip_high = high;
  std::vector<double> y(reference.samples.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    double value =
        reference.resolution == PcmResolution::s16 ? reference.samples[i] / pcm_full_scale_lsb : reference.values[i];
    // Keeps A from being charged for peaks its format cannot store. For a 16-bit A, a float
    // reference of 1.0 is lowered to 32767/32768 and compares as 32767, not 32768.
    if (result.reference_clipped) value = std::clamp(value, low, high);
    y[i] = value * pcm_full_scale_lsb;
  }
  result.frames_a = x.size() / ch;
  result.frames_b = y.size() / ch;
  OffsetSearch search;
  if (!begin_offset_search(result, window, search)) return result;

  bool have_best = false;
  double best_sum = 0.0;
  std::size_t best_count = 0;
  Overlap best_overlap;
  for (long step = 0; step <= search.steps; ++step) {
    const long offset = OffsetSearch::offset_of(step);
    const Overlap overlap = overlap_at(result.frames_a, result.frames_b, offset);
    if (overlap.count < search.needed) continue;
    const std::size_t count = overlap.count * ch;
    const double* p = x.data() + overlap.first * ch;
    const double* q = y.data() + static_cast<std::size_t>(static_cast<long long>(overlap.first) + offset) * ch;
    double sum = 0.0;
    bool worse = false;
    constexpr std::size_t stride = 4096;
    for (std::size_t start = 0; start < count && !worse; start += stride) {
      const std::size_t end = std::min(count, start + stride);
      for (std::size_t i = start; i < end; ++i) {
        const double d = p[i] - q[i];
        sum += d * d;
      }
      // The same give-up rule as in squared_sum_at, here in floating point and with a flag that
      // ends the block loop.
      worse = have_best && sum * static_cast<double>(best_count) > best_sum * static_cast<double>(count);
    }
    if (worse) continue;
    if (have_best && !(sum * static_cast<double>(best_count) < best_sum * static_cast<double>(count))) continue;
    have_best = true;
    best_sum = sum;
    best_count = count;
    best_overlap = overlap;
    result.offset = offset;
  }

  result.overlap_frames = best_overlap.count;
  const double* p = x.data() + best_overlap.first * ch;
  const double* q =
      y.data() + static_cast<std::size_t>(static_cast<long long>(best_overlap.first) + result.offset) * ch;
  double largest = 0.0;
  for (std::size_t i = 0; i < best_count; ++i) {
    const double d = std::fabs(p[i] - q[i]);
    // NaN and infinity (a float input out of all range) count as the largest.
    if (!(d <= largest)) largest = d;
  }
  result.max_diff_lsb = largest;
  // The integer figure is rounded up, so a difference of 2.25 is stored as 3. The bound of 1e9
  // keeps the cast within int; larger or non-finite values become INT_MAX.
  result.max_lsb = std::isfinite(largest) && largest < 1e9 ? static_cast<int>(std::ceil(largest)) : INT_MAX;
  result.rms_lsb = std::sqrt(best_sum / static_cast<double>(best_count));
  result.max_relative = largest / pcm_full_scale_lsb;
  result.rms_relative = result.rms_lsb / pcm_full_scale_lsb;
  const auto count = static_cast<double>(best_count);
  // The same limits as in pcm_compare, but the peak test uses the unrounded difference, so 2.0
  // passes and 2.25 does not.
  result.full_accuracy = best_sum * 12.0 < count && largest <= 2.0;
  result.limited_accuracy = best_sum * 3.0 < count * 64.0;
  return result;
}

// One "name: value" line per figure, in a fixed order. The "resolution" line appears only for
// results of pcm_compare_full.
std::string pcm_report(const PcmComparison& result) {
  std::string text;
  text += "samples: A " + std::to_string(result.frames_a) + " frames, B " + std::to_string(result.frames_b) +
          " frames\n";
  text += "channels: " + std::to_string(result.channels) + "\n";
  text += "offset: " + std::to_string(result.offset) + "\n";
  text += "overlap: " + std::to_string(result.overlap_frames) + " frames\n";
  if (result.full_resolution) {
    text += "resolution: full";
    // The exact comparison of doubles works because pcm_range sets `clip_high` from the same
    // constant expression. A change to one must be made to the other, or 16-bit results would be
    // labelled with the 24-bit range.
    if (result.reference_clipped)
      text += result.clip_high == 1.0 - 0x1p-15 ? ", reference clipped to [-1, 1 - 2^-15]"
                                                : ", reference clipped to [-1, 1 - 2^-23]";
    text += "\n";
    // Prints the fractional difference, since `max_lsb` has been rounded up in this mode.
    text += "max diff: " + figure(result.max_diff_lsb) + " LSB (" + figure(result.max_relative) + " of full scale)\n";
  } else {
    text +=
        "max diff: " + std::to_string(result.max_lsb) + " LSB (" + figure(result.max_relative) + " of full scale)\n";
  }
  text += "rms diff: " + figure(result.rms_lsb) + " LSB (" + figure(result.rms_relative) + " of full scale)\n";
  text += std::string("full accuracy: ") + (result.full_accuracy ? "yes" : "no") + "\n";
  text += std::string("limited accuracy: ") + (result.limited_accuracy ? "yes" : "no") + "\n";
  return text;
}
