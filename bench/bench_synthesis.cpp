// Micro-benchmarks of the decoder's inner loops: one synthesis step (the
// dispatched fast path, the code of each target and the straightforward
// reference) and the bit reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode_fast.h"

namespace {

// The code target of the fast steps that the decoder chooses on this processor.
CodeTarget best_target() { return paths_for_processor().synthesis_target; }
const char* name_of(CodeTarget target) {
  switch (target) {
    case CodeTarget::avx2:
      return "avx2";
    case CodeTarget::avx512:
      return "avx512";
    case CodeTarget::portable8:
      return "portable8";
    default:
      return "portable";
  }
}

// Sample levels of the random rows: at the loud one (values up to 0.5 in
// every sub-band) about half the outputs clip and every step converts with
// clipping; at the ordinary one (up to 0.05) none clips, as in most steps of
// a stream.
constexpr double loud = 0.5, ordinary = 0.05;

// A fixed set of random rows (and the tables found from anywhere).
std::vector<std::array<double, 32>> random_rows(double level = loud) {
  if (std::getenv("MPEGTABLES") == nullptr) setenv("MPEGTABLES", SOURCE_DIR "/tables", 1);
  std::mt19937 random(1);
  std::uniform_real_distribution<double> value(-level, level);
  std::vector<std::array<double, 32>> rows(256);
  for (auto& row : rows)
    for (auto& s : row) s = value(random);
  return rows;
}

// Steps of channels 0 and 1 in turn over the random rows, by `step`.
template <class Step>
void run_synthesis(benchmark::State& bench, Step step, double level = loud) {
  const std::vector<std::array<double, 32>> rows = random_rows(level);
  auto state = std::make_unique<SynthesisState>();
  std::array<std::int16_t, 32> pcm{};
  std::size_t n = 0;
  long clips = 0;
  for (auto _ : bench) {
    clips += step(*state, rows[n & 255], static_cast<int>(n & 1), pcm);
    ++n;
    benchmark::DoNotOptimize(pcm);
  }
  benchmark::DoNotOptimize(clips);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}

void run_fast(benchmark::State& bench, CodeTarget target, double level = loud) {
  run_synthesis(
      bench,
      [target](SynthesisState& state, const std::array<double, 32>& row, int channel,
               std::array<std::int16_t, 32>& pcm) { return SubBandSynthesis_fast(state, row, channel, pcm, target); },
      level);
  bench.SetLabel(name_of(target));
}

void BM_SubBandSynthesis_fast(benchmark::State& bench) { run_fast(bench, best_target()); }
void BM_SubBandSynthesis_portable(benchmark::State& bench) { run_fast(bench, CodeTarget::portable); }
void BM_SubBandSynthesis_reference(benchmark::State& bench) { run_synthesis(bench, SubBandSynthesis_reference); }

// Both channels of a time slot in one call; each iteration is one slot, two
// items, so items_per_second compares with the single steps above.
void run_synthesis_both(benchmark::State& bench, CodeTarget target, double level = loud) {
  const std::vector<std::array<double, 32>> rows = random_rows(level);
  auto state = std::make_unique<SynthesisState>();
  std::array<std::int16_t, 32> left{}, right{};
  std::size_t n = 0;
  long clips = 0;
  for (auto _ : bench) {
    clips += SubBandSynthesis_fast_both(*state, rows[n & 255], rows[(n + 1) & 255], left, right, target);
    n += 2;
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
  benchmark::DoNotOptimize(clips);
  bench.SetItemsProcessed(2 * static_cast<std::int64_t>(bench.iterations()));
  bench.SetLabel(name_of(target));
}

void BM_SubBandSynthesis_fast_both(benchmark::State& bench) { run_synthesis_both(bench, best_target()); }
void BM_SubBandSynthesis_portable_both(benchmark::State& bench) { run_synthesis_both(bench, CodeTarget::portable); }

BENCHMARK(BM_SubBandSynthesis_fast);
BENCHMARK(BM_SubBandSynthesis_fast_both);
BENCHMARK(BM_SubBandSynthesis_portable);
BENCHMARK(BM_SubBandSynthesis_portable_both);
BENCHMARK(BM_SubBandSynthesis_reference);

// The steps of every code target, one channel at a time and both side by
// side, at both levels: BM_SynthesisStep/avx512/both/ordinary and so on. A
// target that the processor lacks is listed as skipped.
const bool every_target = [] {
  for (const CodeTarget target : {CodeTarget::avx512, CodeTarget::avx2, CodeTarget::portable8, CodeTarget::portable})
    for (const bool both : {false, true})
      for (const double level : {ordinary, loud}) {
        const std::string name = std::string("BM_SynthesisStep/") + name_of(target) + (both ? "/both" : "/one") +
                                 (level == loud ? "/loud" : "/ordinary");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& bench) {
          if (!synthesis_target_available(target)) {
            bench.SkipWithError("not on this processor");
            return;
          }
          if (both)
            run_synthesis_both(bench, target, level);
          else
            run_fast(bench, target, level);
        });
      }
  return true;
}();

// The reader announces the kind of every file it opens; that line is kept out
// of the benchmark's report.
void open_quietly(BitStream& stream, const std::string& name) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  open_bit_stream_r(stream, name, 4096);
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
}

// getbits with widths of 1 to 16 bits in a random mix, over a file of random
// bytes that is opened anew (outside the timing) before it runs out.
void BM_getbits(benchmark::State& bench) {
  constexpr std::size_t file_bytes = 4 << 20;
  const std::string name =
      (std::filesystem::temp_directory_path() / ("bench_getbits_" + std::to_string(getpid()) + ".bin")).string();
  std::mt19937 random(2);
  {
    std::vector<unsigned char> bytes(file_bytes);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      bench.SkipWithError("cannot write the temporary file");
      if (file != nullptr) std::fclose(file);
      return;
    }
    std::fclose(file);
  }
  std::array<std::int32_t, 4096> widths{};
  std::uniform_int_distribution<std::int32_t> width(1, 16);
  for (auto& w : widths) w = width(random);

  BitStream stream;
  open_quietly(stream, name);
  std::uint64_t bits_left = file_bytes * 8 - 64;
  std::size_t n = 0;
  std::uint32_t mix = 0;
  for (auto _ : bench) {
    const std::int32_t w = widths[n++ & 4095];
    if (bits_left < static_cast<std::uint64_t>(w)) {
      bench.PauseTiming();
      close_bit_stream_r(stream);
      open_quietly(stream, name);
      bits_left = file_bytes * 8 - 64;
      bench.ResumeTiming();
    }
    bits_left -= static_cast<std::uint64_t>(w);
    mix ^= getbits(stream, w);
  }
  benchmark::DoNotOptimize(mix);
  close_bit_stream_r(stream);
  std::filesystem::remove(name);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}
BENCHMARK(BM_getbits);

}  // namespace

BENCHMARK_MAIN();
