// libFuzzer target: the table file readers on any file content.
//
// The first byte chooses the file, the rest is its content:
//   byte % 5 of 0..3   alloc_<n>, read with read_bit_alloc; a table that is
//                      accepted then drives the Layer II side information
//                      and sample decoding, the check word and the dumps,
//                      over the same bytes taken as a bit stream, by the
//                      straightforward steps and by the decoder's own
//                      paths side by side, which must agree exactly
//   byte % 5 of 4      dewindow, read by the synthesis set-up; a window that
//                      is accepted then drives the straightforward and the
//                      fast synthesis side by side, which must agree exactly
// The files go to a private table folder named by MPEGTABLES.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common.h"
#include "decode_fast.h"

namespace {

std::string table_dir;
std::FILE* dump_sink = nullptr;
const std::array<const char*, 5> file_names = {"alloc_0", "alloc_1", "alloc_2", "alloc_3", "dewindow"};

void remove_table_dir() {
  for (const char* name : file_names) std::remove((table_dir + "/" + name).c_str());
  rmdir(table_dir.c_str());
}

void write_table(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, file);
  if (std::fclose(file) != 0) std::abort();
}

// A loaded table must keep every read of the Layer II decoding inside its
// arrays, whatever bits the stream holds; and a second reader over the same
// bits, decoding the frames by the calls and paths of the decoder, must reach
// the same side information, fractions and positions.
void decode_with_table(std::unique_ptr<AllocTable> table, std::int32_t limit, std::uint8_t choice,
                       const std::string& stream_path) {
  if (limit < 1 || limit > 32) __builtin_trap();
  FrameHeader header;
  header.layer = 2;
  header.error_protection = 1;
  header.mode = (choice >> 3) & 3;
  header.mode_extension = (choice >> 5) & 3;
  FrameSetup setup{header, std::move(table)};
  setup.table_number = 0;
  setup.channels = header.mode == 3 ? 1 : 2;
  // After a frame of another layer the limit stays 32 (the rows above the
  // table's own limit are zero).
  setup.sub_band_limit = (choice & 0x80) != 0 ? 32 : limit;
  setup.joint_bound = header.mode == 1 ? js_bound(2, header.mode_extension) : setup.sub_band_limit;

  BitStream stream;
  open_bit_stream_r(stream, stream_path, 4096);
  BitStream twin;
  open_bit_stream_r(twin, stream_path, 4096);
  SampleArrays straight;
  straight.sample_code = std::make_unique<SampleCodeArray>();
  straight.fraction = std::make_unique<FractionArray>();
  SampleArrays fast;
  fast.sample_code = std::make_unique<SampleCodeArray>();
  fast.fraction = std::make_unique<FractionArray>();
  auto plan = std::make_unique<SamplePlan>();
  for (int frame = 0; frame < 2 && end_bs(stream) == 0; ++frame) {
    II_decode_bitalloc(stream, straight.allocation, setup);
    II_decode_scale(stream, straight.scfsi, straight.allocation, straight.scalefactor, setup);
    decode_side_information(twin, fast, setup);
    // A selection field is read only where a sub-band carries samples.
    for (int ch = 0; ch < setup.channels; ++ch)
      for (int sb = 0; sb < 32; ++sb)
        if (fast.allocation[ch][sb] != straight.allocation[ch][sb] ||
            (straight.allocation[ch][sb] != 0 && fast.scfsi[ch][sb] != straight.scfsi[ch][sb]))
          __builtin_trap();
    if (fast.scalefactor != straight.scalefactor) __builtin_trap();
    plan_granules(*plan, fast, setup);
    if (frame_check_word(setup, fast) > 0xFFFF) __builtin_trap();
    WriteBitAlloc(straight.allocation, setup, dump_sink);
    WriteScale(straight.allocation, straight.scfsi, straight.scalefactor, setup, dump_sink);
    for (int granule = 0; granule < 12; ++granule) {
      II_buffer_sample(stream, *straight.sample_code, straight.allocation, setup);
      II_dequantize_sample(*straight.sample_code, straight.allocation, *straight.fraction, setup);
      II_denormalize_sample(*straight.fraction, straight.scalefactor, setup, granule / 4);
      decode_granule(twin, *plan, fast, setup, granule, 0);
      if (twin.total_bits != stream.total_bits || twin.byte_index != stream.byte_index ||
          twin.bit_index != stream.bit_index)
        __builtin_trap();
      for (int ch = 0; ch < setup.channels; ++ch)
        for (int row = 0; row < 3; ++row)
          if (std::memcmp((*fast.fraction)[ch][row].data(), (*straight.fraction)[ch][row].data(),
                          sizeof(double) * 32) != 0)
            __builtin_trap();
      for (int ch = 0; ch < setup.channels; ++ch)
        WriteSamples(ch, (*straight.sample_code)[ch][0], straight.allocation[ch], setup, dump_sink);
      for (int ch = 0; ch < setup.channels; ++ch)
        for (const auto& row : (*straight.fraction)[ch])
          for (const double value : row)
            if (!std::isfinite(value)) __builtin_trap();
    }
  }
  close_bit_stream_r(twin);
  close_bit_stream_r(stream);
}

// The fast synthesis promises the straightforward one's results bit for bit,
// for any window that the reader accepts.
void synthesize_with_window(const std::uint8_t* data, std::size_t size) {
  SynthesisState reference;
  try {
    synthesis_setup(reference);
  } catch (const ProcessEnd&) {
    synthesis_state_reset(reference);
    return;
  }
  SynthesisState fast;
  SynthesisState portable;
  synthesis_setup(fast);
  synthesis_setup(portable);
  std::array<double, 32> sample{};
  std::array<std::int16_t, 32> expected{};
  std::array<std::int16_t, 32> got{};
  for (int step = 0; step < 40; ++step) {
    for (int k = 0; k < 32; ++k) {
      const std::size_t at = (static_cast<std::size_t>(step) * 32 + static_cast<std::size_t>(k)) % (size + 1);
      const int byte = at < size ? static_cast<std::int8_t>(data[at]) : 0;
      sample[k] = byte / 64.0;
    }
    const int channel = step % 2;
    const int clips = SubBandSynthesis_reference(reference, sample, channel, expected);
    const CodeTarget best = paths_for_processor().synthesis_target;
    if (SubBandSynthesis_fast(fast, sample, channel, got, best) != clips || got != expected) __builtin_trap();
    if (SubBandSynthesis_fast(portable, sample, channel, got, CodeTarget::portable) != clips || got != expected)
      __builtin_trap();
  }
  synthesis_state_reset(reference);
  synthesis_state_reset(fast);
  synthesis_state_reset(portable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  dump_sink = std::fopen("/dev/null", "w");
  if (dump_sink == nullptr) std::abort();
  std::string pattern = "/tmp/musicout-fuzz-tables-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  table_dir = pattern;
  setenv("MPEGTABLES", table_dir.c_str(), 1);
  std::atexit(remove_table_dir);
  set_end_process_throws(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const int which = choice % 5;
  const std::string path = table_dir + "/" + file_names[static_cast<std::size_t>(which)];
  write_table(path, data + 1, size - 1);

  if (which < 4) {
    auto table = std::make_unique<AllocTable>();
    std::int32_t limit = 0;
    try {
      limit = read_bit_alloc(which, *table);
    } catch (const ProcessEnd& end) {
      if (end.status != 1) __builtin_trap();
      std::remove(path.c_str());
      return 0;
    }
    decode_with_table(std::move(table), limit, choice, path);
  } else {
    synthesize_with_window(data + 1, size - 1);
  }
  std::remove(path.c_str());
  return 0;
}
