// Decoding of Layer I and Layer II audio data: header fields, side
// information, check word, sample codes, the synthesis filterbank and the PCM
// output queue.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common.h"

// Reads the 20 header bits behind the sync word into setup.header.
void decode_info(BitStream& stream, FrameSetup& setup);

// Reads the 16-bit check word of a protected frame.
void buffer_CRC(BitStream& stream, std::uint32_t& word);

// ---------------------------------------------------------------------------
// Bit allocation and scale factors

void I_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void I_decode_scale(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                    const FrameSetup& setup);
void II_decode_bitalloc(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void II_decode_scale(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                     ScalefactorArray& scalefactor, const FrameSetup& setup);
// The same, one field at a time through getbits (the faster functions above
// give the same values and stream positions; the tests compare the two).
void I_decode_bitalloc_reference(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void I_decode_scale_reference(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                              const FrameSetup& setup);
void II_decode_bitalloc_reference(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup);
void II_decode_scale_reference(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                               ScalefactorArray& scalefactor, const FrameSetup& setup);

// ---------------------------------------------------------------------------
// Sample decoding

// Scale factor multipliers 2^(1 - i/3) to 14 decimal places (Table 3-B.1);
// index 63 marks a sub-band without samples.
extern const std::array<double, 64> multiple;
// Dequantization constants C and D of the Layer II quantization classes (Table 3-B.4).
extern const std::array<double, 17> c;
extern const std::array<double, 17> d;

void I_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                     const FrameSetup& setup);
void II_buffer_sample(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                      const FrameSetup& setup);
void I_dequantize_sample(const SampleCodeArray& sample_code, FractionArray& fraction,
                         const AllocationArray& allocation, const FrameSetup& setup);
void II_dequantize_sample(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                          FractionArray& fraction, const FrameSetup& setup);
void I_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup);
void II_denormalize_sample(FractionArray& fraction, const ScalefactorArray& scalefactor, const FrameSetup& setup,
                           int part);

// The same six steps done one element at a time, the way the standard
// describes them. The functions above give the same codes, stream positions
// and doubles, bit for bit; tests compare the two.
void I_buffer_sample_reference(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                               const FrameSetup& setup);
void II_buffer_sample_reference(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                                const FrameSetup& setup);
void I_dequantize_sample_reference(const SampleCodeArray& sample_code, FractionArray& fraction,
                                   const AllocationArray& allocation, const FrameSetup& setup);
void II_dequantize_sample_reference(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                                    FractionArray& fraction, const FrameSetup& setup);
void I_denormalize_sample_reference(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                    const FrameSetup& setup);
void II_denormalize_sample_reference(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                     const FrameSetup& setup, int part);

// A Layer II frame's samples worked out once from its allocation and scale
// factors: the sub-bands and channels that carry codes, in the order of the
// stream, how their codes are read, which levels they select and the factors
// that scale them. It serves the frame's 12 granules, each then decoded in
// one pass.
struct SampleItem {
  const double* level = nullptr;          // the levels by code (every code read is an index), or nullptr: computed
  const std::uint16_t* digits = nullptr;  // the digits of a group code, or nullptr: three codes
  std::array<double, 3> factor{};         // the scale factor of each part
  std::array<double, 3> other{};          // above the bound: channel 1's
  std::uint32_t mask = 0;                 // 2^width - 1
  std::uint8_t width = 0;                 // bits of one code, or of the group code
  std::uint8_t sb = 0;
  std::uint8_t ch = 0;
  std::uint8_t both = 0;          // above the bound: the codes serve both channels
  std::uint8_t level_width = 0;   // computed levels: bits of the quantizer
  std::uint8_t quant_class = 0;   // computed levels: its class
};
struct SamplePlan {
  std::array<SampleItem, 64> items{};
  int count = 0;
  int channels = 1;
  std::uint32_t bits = 0;  // bits of one granule's codes
  bool usable = false;     // false: the frame takes the three steps above
};
// Works out the plan; it is usable for the allocations of the standard's
// tables (an edited table file may leave it unusable). A usable plan clears
// `fraction`, the frame's array: its granules write only the sub-bands that
// have codes, and the others hold the 0.0 that the three steps give them.
void II_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                     const FrameSetup& setup, FractionArray& fraction);
// II_buffer_sample, II_dequantize_sample and II_denormalize_sample of one
// granule in one pass: the same stream position and fractions, bit for bit
// (the codes are not kept), where `fraction` holds 0.0 in the sub-bands
// without codes (as the plan and the three steps leave them; the cut of
// sub-bands only adds zeros). False, having changed nothing, when the plan
// is unusable or the buffer does not hold the granule's bits clear of the
// refill and end positions; the caller then takes the three steps.
bool II_decode_granule(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part);

// The same for a Layer I frame: its single part, one code per sub-band and
// channel, codes and levels of 2 to 16 bits (width; level_width and
// quant_class unused).
void I_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                    const FrameSetup& setup, FractionArray& fraction);
// I_buffer_sample, I_dequantize_sample and I_denormalize_sample of one
// granule in one pass, as II_decode_granule.
bool I_decode_granule(BitStream& stream, const SamplePlan& plan, FractionArray& fraction);

// The pipeline decodes side information and samples by the straightforward
// functions above (for tests that compare the two ways end to end).
void sample_decoding_force_reference(bool reference);
bool sample_decoding_is_reference();

// ---------------------------------------------------------------------------
// Polyphase synthesis filterbank

using SynthesisMatrix = std::array<std::array<double, 32>, 64>;
using SynthesisWindow = std::array<double, 512>;

void create_syn_filter(SynthesisMatrix& filter);
void read_syn_window(SynthesisWindow& window);
// 32 sub-band samples of one channel to 32 PCM samples; returns the clip count.
// Within a time slot channel 0 must come before channel 1.
int SubBandSynthesis(const std::array<double, 32>& sample, int channel, std::array<std::int16_t, 32>& pcm);
// SubBandSynthesis of channel 0, then of channel 1, of one time slot; returns
// the sum of their clip counts.
int SubBandSynthesis_both(const std::array<double, 32>& left, const std::array<double, 32>& right,
                          std::array<std::int16_t, 32>& left_pcm, std::array<std::int16_t, 32>& right_pcm);
// Forgets the synthesis state (histories, ring position), as at process start.
void synthesis_reset();
// One scaled output value (S * 32768) as a 16-bit sample: truncated toward
// zero, clipped to the 16-bit range (each clip adds 1 to `clips`); NaN gives 0.
std::int16_t synthesis_to_pcm(double scaled, int& clips);
// Ring position of the newest block in the histories (64 before the first call).
int synthesis_ring_position();

// The synthesis state as a record, so that the straightforward and the fast
// computation can run side by side on the same input. SubBandSynthesis works on
// a private instance of it.
using SynthesisHistory = std::array<std::array<double, 1024>, 2>;  // [channel][ring position]

// What the fast path derives from the matrix: which rows are formed as sums
// and which rows repeat or negate another row exactly.
struct SynthesisPlan {
  enum class RowKind : std::uint8_t { formed, copied, negated, zero };
  int formed_rows = 0;                      // rows formed as sums, in order of their slots
  bool symmetric = false;                   // the layout that the MPEG matrix has (see decode_synthesis.cpp)
  std::array<RowKind, 64> kind{};
  std::array<std::uint8_t, 64> slot{};      // kind formed, copied, negated: the slot of the sum
  // Coefficients of the formed rows in blocks of 16 rows, each block [k][row % 16]; unused lanes are 0.
  alignas(32) std::array<double, 64 * 32> columns{};

  // The folded matrixing (see decode_synthesis_fast.cpp), when the matrix has
  // the cosine symmetries it needs: the coefficients of each group of rows,
  // [k][row of the group].
  bool folded = false;
  alignas(32) std::array<double, 16 * 16> odd{};   // m odd: 16 rows of 16 differences
  alignas(32) std::array<double, 8 * 8> twice{};   // m = 2 mod 4: 8 rows of 8 differences
  alignas(32) std::array<double, 8 * 8> quad{};    // m = 0 mod 4: 8 rows of 8 sums
  // The window in the order in which the folded path takes it (see make_folded).
  alignas(32) std::array<double, 512> split_window{};
  // Outputs whose approximate value lies within `guard` * G + `guard_floor`
  // of a step of the output conversion are computed exactly (G: the largest
  // sum of |sample| over the blocks in the window).
  double guard = 0.0;
  double guard_floor = 0.0;
};

// How the folded path decides which outputs to compute exactly (tests change it).
enum class SynthesisCheck : std::uint8_t { guarded, every_output, none };

// The sub-band samples of the last 16 blocks of each channel, by ring block,
// and the sum of their magnitudes (infinity when one is not finite), for the
// outputs that the folded path computes exactly.
struct SynthesisInputs {
  alignas(32) std::array<std::array<std::array<double, 32>, 16>, 2> sample{};
  alignas(32) std::array<std::array<double, 16>, 2> magnitude{};
  // The folded path's history of each channel: 16 blocks of 40 places, each
  // held twice (at places p and p + 640), in its own layout.
  alignas(32) std::array<std::array<double, 1280>, 2> history{};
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

// SubBandSynthesis as written in the standard: every sum formed one product at a time.
int SubBandSynthesis_reference(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                               std::array<std::int16_t, 32>& pcm);
// The same samples and clip counts, bit for bit. With the MPEG matrix the
// history holds close approximations of the matrixed blocks, and every output
// that they could put on the wrong side of a step is computed exactly.
int SubBandSynthesis_fast(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                          std::array<std::int16_t, 32>& pcm);
// SubBandSynthesis_fast of channel 0, then of channel 1, computed side by side.
int SubBandSynthesis_fast_both(SynthesisState& state, const std::array<double, 32>& left,
                               const std::array<double, 32>& right, std::array<std::int16_t, 32>& left_pcm,
                               std::array<std::int16_t, 32>& right_pcm);
// V at ring position `position` of a channel's history, whatever the layout
// in which the fast path keeps it.
double synthesis_history(const SynthesisState& state, int channel, int position);
// What the first call of either does: allocate and fill the tables, then the plan.
void synthesis_setup(SynthesisState& state);
// Builds state.plan from *state.filter, checking every relation it uses.
void synthesis_make_plan(SynthesisState& state);
// Forgets a state's histories and tables, as before its first call.
void synthesis_state_reset(SynthesisState& state);
// Makes the fast path use its portable code even where AVX2 is available.
void synthesis_force_portable(bool portable);
// SubBandSynthesis by the straightforward computation (for tests that compare the two).
void synthesis_force_reference(bool reference);
// True when the fast path runs its AVX2 code (the processor has it and it is not forced off).
bool synthesis_uses_avx2();

// ---------------------------------------------------------------------------
// PCM output queue and concealment

// Made once by the front end before the first sample: the output's byte order
// (big-endian inside AIFF, else little-endian) and its name for messages.
void out_fifo_setup(bool big_endian, const std::string& output_name);
// Queues `rows` rows of every channel (flush 0), or writes what is queued (flush != 0).
void out_fifo(const PcmArray& pcm, int rows, const FrameSetup& setup, int flush, std::FILE* output_file,
              std::uint32_t& sample_frames);
// Puts one frame's worth of output in place of a failed frame: mode 1 repeats
// the previous frame, any other mode puts silence.
void recover_CRC_error(PcmArray& pcm, int mode, const FrameSetup& setup, std::FILE* output_file,
                       std::uint32_t& sample_frames);
// Empties the queue without writing and forgets what was written, as at process start.
void out_fifo_reset();
// Bytes of samples written to the output so far (those still queued not counted).
std::uint64_t out_fifo_written_bytes();
