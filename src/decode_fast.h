// The decoder's fast paths: their records, the choice of the implementation
// of each kernel, and the calls through which the frame driver, the
// inspector and the fuzz harness decode a frame. Private to the decoder's
// own files, the tests, the fuzzers and the benchmark; decode.h holds the
// design's interface, whose straightforward steps (decode.cpp,
// decode_synthesis.cpp) every fast path is checked against. The map of the
// paths is doc/decoding-paths.md.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common.h"
#include "decode.h"

// ---------------------------------------------------------------------------
// The implementation of each kernel, chosen once

// The code a fast kernel is compiled for. The one-pass granules have the
// first two; the synthesis has all four.
enum class CodeTarget : std::uint8_t {
  portable,   // plain C++ with two-lane vectors (SSE2 on x86-64)
  avx2,       // AVX2 (and BMI2 for the sample codes) without FMA: the same arithmetic
  avx512,     // AVX-512 F, DQ, VL and BW without FMA, eight lanes: the same arithmetic
  portable8,  // the eight-lane code of avx512 in plain C++, for the tests (slow, never the processor's choice)
};

// Side information: allocation, selection fields and scale factors.
enum class SideInfoPath : std::uint8_t {
  straightforward,  // I_decode_bitalloc .. II_decode_scale, one field at a time
  quick,            // the _quick functions: fields from a BitRun where the buffer allows
};

// Sample codes, dequantization and denormalization of a granule.
enum class SamplePath : std::uint8_t {
  straightforward,  // the three steps of decode.cpp
  quick,            // the three _quick steps of decode_quick.cpp
  one_pass,         // a plan per frame and a granule in one pass; the quick steps where it cannot serve
};

// The polyphase synthesis.
enum class SynthesisPath : std::uint8_t {
  straightforward,  // SubBandSynthesis_reference: every sum one product at a time
  fast,             // SubBandSynthesis_fast: folded (or direct) sums, checked against the error bound
};

struct DecodingPaths {
  SideInfoPath side_info = SideInfoPath::quick;
  SamplePath samples = SamplePath::one_pass;
  CodeTarget sample_target = CodeTarget::portable;  // of the one-pass granules
  SynthesisPath synthesis = SynthesisPath::fast;
  CodeTarget synthesis_target = CodeTarget::portable;
};

// The fastest paths that the processor runs: for the synthesis AVX-512 where it
// has AVX-512 F, DQ, VL and BW, else AVX2 where it has AVX2; for the sample
// codes AVX2 where it has AVX2 and BMI2.
DecodingPaths paths_for_processor();
// The paths in use: those of the processor until set_decoding_paths is called.
extern DecodingPaths chosen_paths;
inline const DecodingPaths& decoding_paths() { return chosen_paths; }
// Chooses the paths for the whole process (the tests, the straightforward
// decoder); a target that the processor lacks becomes the portable one. The
// result is what is in use from now on.
DecodingPaths set_decoding_paths(const DecodingPaths& paths);
// True when there is code for `target` that the processor can run: for the
// sample codes portable, and avx2 with AVX2 and BMI2; for the synthesis
// portable and portable8, avx2 with AVX2, and avx512 with AVX-512 F, DQ, VL and BW.
bool sample_target_available(CodeTarget target);
bool synthesis_target_available(CodeTarget target);

// ---------------------------------------------------------------------------
// A frame's decoding, as the frame driver, the inspector and the fuzz harness call it

// A frame's samples worked out once from its allocation and scale factors:
// the sub-bands and channels that carry codes, in the order of the stream,
// how their codes are read, which levels they select and the factors that
// scale them. It serves the frame's 12 granules, each then decoded in one
// pass. A Layer II item:
struct SampleItem {
  // How the item's codes are read and given their levels.
  enum Kind : std::uint8_t {
    codes,           // Layer II: three codes of `width` bits, levels from `level`
    group,           // Layer II: one group code of `width` bits, its three levels from `level` (3 per code)
    codes_computed,  // Layer II: three codes, levels computed (a quantizer wider than the tables)
  };
  // What a table entry decides: how the codes are read and given their levels.
  struct Reading {
    const double* level = nullptr;  // the levels by code, where the kind takes them from a table
    std::uint8_t kind = codes;
    std::uint8_t width = 0;         // bits of one code, or of the group code (1 to 16)
    std::uint8_t shift = 0;         // 64 - width
    std::uint8_t bits = 0;          // bits of the item's codes in a granule
    std::uint8_t level_width = 0;   // Layer II computed levels: bits of the quantizer
    std::uint8_t quant_class = 0;   // Layer II computed levels: its class
  };
  Reading reading{};
  // The item's first fraction (row 0) in the array the plan was made for;
  // the other rows follow 32 apart, channel 1's 96 further on.
  double* at = nullptr;
  std::array<double, 3> factor{};  // the scale factor of each part
  std::array<double, 3> other{};   // above the bound, channel 1's
};
// The codes that a Layer II table entry gives, kept with the entry they were
// made from: the next frames find them again without working them out.
struct CodesOfEntry {
  AllocEntry entry{-1, -1, -1, -1};  // no entry: nothing made yet
  SampleItem::Reading reading{};  // width 0: the plan cannot serve the entry
};
static_assert(sizeof(CodesOfEntry) == 32);  // found by a shift
// A Layer I frame's items (one code each), each field an array by item, as
// the AVX2 granules read them four at a time. The items whose codes serve
// both channels begin at `shared` (a multiple of 4); both runs are filled up
// to a multiple of 4 with copies of their last item, which store its
// fraction again.
// The bits of the double 1.5 * 2^52. Added to a whole number k of less than
// 2^51 in magnitude, they give the bits of the double 1.5 * 2^52 + k: less
// 1.5 * 2^52, that is k as a double, exactly.
inline constexpr std::uint64_t integer_base_bits = 0x4338000000000000;
inline constexpr double integer_base = 0x1.8p52;
struct LayerIVectors {
  alignas(32) std::array<std::uint64_t, 72> offset{};  // bits from the granule's first bit to the code's
  alignas(32) std::array<std::uint64_t, 72> shift{};   // 64 - the code's width
  alignas(32) std::array<std::uint64_t, 72> bias{};   // added to the code: the bits of 1.5 * 2^52 + 1 - its top bit
  alignas(32) std::array<double, 72> half{};          // (2^width - 1) / 2
  alignas(32) std::array<double, 72> factor{};
  alignas(32) std::array<double, 72> other{};          // channel 1's factor, for the items that serve both
  std::array<double*, 72> at{};
  int own = 0;     // the items before `shared`, without the filling
  int shared = 0;
  int count = 0;   // the items from `shared` on, without the filling
};
struct SamplePlan {
  std::array<SampleItem, 64> items{};
  LayerIVectors layer1{};  // Layer I: the items, by I_plan_samples (`items` is for Layer II)
  const FractionArray* fraction = nullptr;  // the array its items point into
  int count = 0;           // Layer II items
  int shared = 0;          // Layer II items from here on lie above the bound: their codes serve both channels
  int channels = 1;
  std::uint32_t bits = 0;  // bits of one granule's codes
  bool computed = false;   // some Layer II item's levels are computed
  bool usable = false;     // false: the frame's granules take the quick steps
  std::array<std::array<CodesOfEntry, 16>, 32> made{};  // [sub-band][allocation]
};

// Reads the side information of a Layer I or II frame (by its header's
// layer) into `arrays`, by the chosen path.
void decode_side_information(BitStream& stream, SampleArrays& arrays, const FrameSetup& setup);
// The check word computed over the frame's side information (I_CRC_calc or II_CRC_calc).
std::uint32_t frame_check_word(const FrameSetup& setup, const SampleArrays& arrays);
// Prepares the frame's granules after its side information: the one-pass
// path works out `plan` and, where the plan is usable, clears arrays.fraction.
void plan_granules(SamplePlan& plan, SampleArrays& arrays, const FrameSetup& setup);
// Granule `granule` (0..11) of the frame: its codes read, dequantized and
// scaled into arrays.fraction (row 0 in Layer I, rows 0 to 2 in Layer II) by
// the chosen path, with its fallbacks; then, when `cut_band` is 1 or more,
// the sub-bands from it up to the limit set to 0.0. With `keep_codes` the
// codes are also left in arrays.sample_code (the quick steps serve then).
//
// Between plan_granules and the frame's last granule nothing else may write
// arrays.fraction: the one-pass granules write only the sub-bands that carry
// codes and rely on the 0.0 that the plan left in the others.
inline void decode_granule(BitStream& stream, const SamplePlan& plan, SampleArrays& arrays, const FrameSetup& setup,
                           int granule, int cut_band, bool keep_codes = false);
// The granule's rows of every channel through the synthesis by the chosen
// path, on the process-wide synthesis state; returns the clip count.
inline int synthesize_granule(SampleArrays& arrays, const FrameSetup& setup);

// The bits that the sample codes of one granule of the frame take, as its
// readers take them: the frame's sample data is twelve times as long.
std::uint32_t granule_code_bits(const SampleArrays& arrays, const FrameSetup& setup);

// What decode_granule does when the one pass does not serve, and its cut.
void granule_in_three_steps(BitStream& stream, SampleArrays& arrays, const FrameSetup& setup, int part);
void cut_sub_bands(FractionArray& fraction, const FrameSetup& setup, int cut_band, int rows);

// ---------------------------------------------------------------------------
// The quick steps (decode_quick.cpp): the straightforward steps' results and
// stream positions, bit for bit.

void I_decode_bitalloc_quick(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void I_decode_scale_quick(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                          const FrameSetup& setup);
void II_decode_bitalloc_quick(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void II_decode_scale_quick(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                           ScalefactorArray& scalefactor, const FrameSetup& setup);
void I_buffer_sample_quick(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                           const FrameSetup& setup);
void II_buffer_sample_quick(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                            const FrameSetup& setup);
void I_dequantize_sample_quick(const SampleCodeArray& sample_code, FractionArray& fraction,
                               const AllocationArray& allocation, const FrameSetup& setup);
void II_dequantize_sample_quick(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                                FractionArray& fraction, const FrameSetup& setup);
void I_denormalize_sample_quick(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                const FrameSetup& setup);
void II_denormalize_sample_quick(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                 const FrameSetup& setup, int part);

// ---------------------------------------------------------------------------
// The one-pass granules (decode_plan.cpp)

// Works out the plan; it is usable for the allocations of the standard's
// tables (an edited table may leave it unusable). A usable plan clears
// `fraction`: its granules write the levels only where codes are, and the
// others hold the 0.0 that the three steps give them.
void II_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                     const FrameSetup& setup, FractionArray& fraction);
void I_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                    const FrameSetup& setup, FractionArray& fraction);
// The three steps of one granule in one pass: the same stream position and
// fractions, bit for bit (the codes are not kept), where `fraction` holds 0.0
// in the sub-bands without codes. The codes come from a BitRun where the
// buffer holds the granule's bits clear of the refill and end positions;
// else from runs over the items that lie clear of them, and getbits for each
// item that crosses one. False, having changed nothing, when the plan is
// unusable or was made for another `fraction`.
bool II_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part,
                         CodeTarget target);
bool I_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, CodeTarget target);
// A Layer I granule by plan.layer1 with AVX2, where the processor has it and
// the stream holds the granule's bits clear of its refill and end positions
// (bit_run_fits); the same results as the other one-pass granules. Returns
// true.
bool I_granule_vectors(BitStream& stream, const SamplePlan& plan);
// Sets `count` doubles from `first` on to 0.0 (count a multiple of 16), with
// AVX2 stores; only where the processor has AVX2.
void clear_doubles_avx2(double* first, std::size_t count);

// ---------------------------------------------------------------------------
// The synthesis state as a record, so that the straightforward and the fast
// computation can run side by side on the same input. SubBandSynthesis works
// on one process-wide instance (synthesis_state()).

using SynthesisHistory = std::array<std::array<double, 1024>, 2>;  // [channel][ring position]

// What the fast path derives from the matrix: which rows are formed as sums
// and which rows repeat or negate another row exactly.
struct SynthesisPlan {
  enum class RowKind : std::uint8_t { formed, copied, negated, zero };
  int formed_rows = 0;                      // rows formed as sums, in order of their slots
  bool symmetric = false;                   // the layout that the MPEG matrix has (see decode_synthesis_fast.cpp)
  std::array<RowKind, 64> kind{};
  std::array<std::uint8_t, 64> slot{};      // kind formed, copied, negated: the slot of the sum
  // Coefficients of the formed rows in blocks of 16 rows, each block [k][row % 16]; unused lanes are 0.
  alignas(64) std::array<double, 64 * 32> columns{};

  // The folded matrixing (see decode_synthesis_fast.cpp), when the matrix has
  // the cosine symmetries it needs: the coefficients of each group of rows,
  // [k][row of the group].
  bool folded = false;
  alignas(64) std::array<double, 16 * 16> odd{};   // m odd: 16 rows of 16 differences
  alignas(64) std::array<double, 8 * 8> twice{};   // m = 2 mod 4: 8 rows of 8 differences
  alignas(64) std::array<double, 8 * 8> quad{};    // m = 0 mod 4: 8 rows of 8 sums
  // The window in the order in which the folded path takes it (see make_folded).
  alignas(64) std::array<double, 512> split_window{};
  // Outputs whose approximate value lies within `guard` * G + `guard_floor`
  // of a step of the output conversion are computed exactly (G: the largest
  // sum of |sample| over the blocks in the window).
  double guard = 0.0;
  double guard_floor = 0.0;
  // Below this G the margin is below 2^-22, with room for its own rounding:
  // the folded path then takes the narrow test without working the margin out.
  double narrow_limit = 0.0;
};

// How the folded path decides which outputs to compute exactly (tests change it).
enum class SynthesisCheck : std::uint8_t { guarded, every_output, none };

// The sub-band samples of the last 16 blocks of each channel, by ring block,
// and the sum of their magnitudes (infinity when one is not finite), for the
// outputs that the folded path computes exactly.
struct SynthesisInputs {
  alignas(64) std::array<std::array<std::array<double, 32>, 16>, 2> sample{};
  alignas(64) std::array<std::array<double, 16>, 2> magnitude{};
  // The folded path's history of each channel: 16 blocks of 48 places, each
  // held twice (at places p and p + 768), in its own layout.
  alignas(64) std::array<std::array<double, 1536>, 2> history{};
};

struct SynthesisState {
  bool init = true;                         // nothing set up yet
  std::unique_ptr<SynthesisHistory> buf;    // matrixed blocks of each channel, a ring of 16 blocks
  std::unique_ptr<SynthesisMatrix> filter;  // matrixing coefficients
  std::unique_ptr<SynthesisWindow> window;  // D[0..511] from the table file
  int bufOffset = 64;                       // ring position of the newest block; channel 0 moves it
  SynthesisPlan plan;                       // for the fast path, from filter
  std::unique_ptr<SynthesisInputs> inputs;  // for the outputs that the folded path computes exactly
  SynthesisCheck check = SynthesisCheck::guarded;
  std::uint64_t exact_outputs = 0;          // outputs the folded path computed exactly
};

// The state behind SubBandSynthesis.
extern SynthesisState process_synthesis;
inline SynthesisState& synthesis_state() { return process_synthesis; }

// The 32 values S of one time slot of a channel, before the output
// conversion (the factor 32768, the truncation and the clipping): the sums of
// SubBandSynthesis_reference, each formed one product at a time in the
// standard's order, so that they are one fixed function of the stream. The
// ring and the history move as a step of SubBandSynthesis_reference moves
// them; only `state`'s straightforward history (`buf`) is used, so a state
// must not be shared with the fast path.
void synthesis_values(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                      std::array<double, 32>& values);
// SubBandSynthesis as written in the standard: every sum formed one product at a time.
int SubBandSynthesis_reference(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                               std::array<std::int16_t, 32>& pcm);
// The same samples and clip counts, bit for bit, by the code for `target`.
// With the MPEG matrix the history holds close approximations of the matrixed
// blocks, and every output that they could put on the wrong side of a step
// is computed exactly.
int SubBandSynthesis_fast(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                          std::array<std::int16_t, 32>& pcm, CodeTarget target);
// SubBandSynthesis_fast of channel 0, then of channel 1, computed side by side.
int SubBandSynthesis_fast_both(SynthesisState& state, const std::array<double, 32>& left,
                               const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                               std::array<std::int16_t, 32>& right_pcm, CodeTarget target);
// One time slot of every channel on `state` by the chosen synthesis path; returns the clip count.
inline int synthesize_slot(SynthesisState& state, const std::array<double, 32>& left,
                           const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                           std::array<std::int16_t, 32>& right_pcm, int channels) {
  if (chosen_paths.synthesis == SynthesisPath::straightforward) {
    const int clips = SubBandSynthesis_reference(state, left, 0, left_pcm);
    return channels == 2 ? clips + SubBandSynthesis_reference(state, right, 1, right_pcm) : clips;
  }
  if (channels == 2)
    return SubBandSynthesis_fast_both(state, left, right, left_pcm, right_pcm, chosen_paths.synthesis_target);
  return SubBandSynthesis_fast(state, left, 0, left_pcm, chosen_paths.synthesis_target);
}
// V at ring position `position` of a channel's history, whatever the layout
// in which the fast path keeps it (the folded path keeps its own history,
// not `buf`).
double synthesis_history(const SynthesisState& state, int channel, int position);
// What the first call of either does: allocate and fill the tables, then the plan.
void synthesis_setup(SynthesisState& state);
// The same without a word: false, and the state as it was, where the window
// file cannot be read (synthesis_setup would print and end the process).
bool synthesis_setup_quietly(SynthesisState& state);
// A set-up state with the tables and plan of `from` and silent histories, as
// a set-up state before its first step.
void synthesis_copy_setup(SynthesisState& to, const SynthesisState& from);
// read_syn_window without a word: false where it would end the process.
bool read_syn_window_quietly(SynthesisWindow& window);
// Builds state.plan from *state.filter, checking every relation it uses.
void synthesis_make_plan(SynthesisState& state);
// Moves the ring on by `blocks` time slots without a step: what `blocks`
// single-channel steps do to the ring position (their blocks are not written).
void synthesis_advance(SynthesisState& state, int blocks);
// Forgets a state's histories and tables, as before its first call.
void synthesis_state_reset(SynthesisState& state);
// One scaled output value (S * 32768) as a 16-bit sample: truncated toward
// zero, clipped to the 16-bit range (each clip adds 1 to `clips`); NaN gives 0.
std::int16_t synthesis_to_pcm(double scaled, int& clips);

// ---------------------------------------------------------------------------
// The PCM output queue as a record; out_fifo and recover_CRC_error work on
// one process-wide instance (output_queue()).

struct OutputQueue {
  static constexpr int size = 1600;
  std::array<std::int16_t, size> outsamp{};  // samples waiting to be written, in output order
  int k = 0;                                 // samples in outsamp
  std::uint64_t written = 0;                 // samples handed to the output since the start
  bool big_endian = false;                   // AIFF sound data is big-endian, headerless output not
  bool read_back = true;                     // a regular file, whose last frame a concealment may read
  std::string label;                         // the output's name for the write failure message
};

OutputQueue& output_queue();
void out_fifo_setup(OutputQueue& queue, bool big_endian, const std::string& output_name);
void out_fifo_reset(OutputQueue& queue);
void out_fifo(OutputQueue& queue, const PcmArray& pcm, int rows, const FrameSetup& setup, int flush,
              std::FILE* output_file, std::uint32_t& sample_frames);
void recover_CRC_error(OutputQueue& queue, PcmArray& pcm, int mode, const FrameSetup& setup, std::FILE* output_file,
                       std::uint32_t& sample_frames);
// The piece out_fifo queues for `pcm`: `rows` rows (at most 3) with the
// channels interleaved, written to `out`; returns its sample count.
int interleave_piece(const PcmArray& pcm, int rows, int channels, std::int16_t* out);
// Queues `count` samples already in output order as out_fifo queues its
// pieces (a full queue goes out only when a further sample arrives), and
// counts their sample frames of `channels` samples.
void out_fifo_append(OutputQueue& queue, const std::int16_t* samples, int count, int channels,
                     std::FILE* output_file, std::uint32_t& sample_frames);

// ---------------------------------------------------------------------------
// The per-granule calls, inline: the frame driver runs them twelve times a
// frame, and the choices they make are the same for a whole run.

inline void decode_granule(BitStream& stream, const SamplePlan& plan, SampleArrays& arrays, const FrameSetup& setup,
                           int granule, int cut_band, bool keep_codes) {
  const bool layer1 = setup.header.layer == 1;
  const int part = granule < 4 ? 0 : granule < 8 ? 1 : 2;
  // plan_granules leaves the plan unusable unless the one-pass path is chosen.
  const bool one_pass = plan.usable && !keep_codes;
  const CodeTarget target = chosen_paths.sample_target;
  const bool done = one_pass && (layer1 ? I_granule_one_pass(stream, plan, *arrays.fraction, target)
                                        : II_granule_one_pass(stream, plan, *arrays.fraction, part, target));
  if (!done) granule_in_three_steps(stream, arrays, setup, part);
  if (cut_band > 0) cut_sub_bands(*arrays.fraction, setup, cut_band, frame_rows(setup));
}

// The same on `state`.
inline int synthesize_granule(SynthesisState& state, SampleArrays& arrays, const FrameSetup& setup) {
  const int rows = frame_rows(setup);
  const int channels = frame_channels(setup);
  FractionArray& fraction = *arrays.fraction;
  PcmArray& pcm = *arrays.pcm;
  int clips = 0;
  for (int row = 0; row < rows; ++row)
    clips += synthesize_slot(state, fraction[0][row], fraction[1][row], pcm[0][row], pcm[1][row], channels);
  return clips;
}

inline int synthesize_granule(SampleArrays& arrays, const FrameSetup& setup) {
  return synthesize_granule(process_synthesis, arrays, setup);
}
