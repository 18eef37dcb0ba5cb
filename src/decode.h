// Decoding of Layer I and Layer II audio data: header fields, side
// information, check word, sample codes, the synthesis filterbank and the PCM
// output queue. The functions of this interface are the decoder's steps as
// ISO/IEC 11172-3 describes them; the faster paths that the decoder runs, and
// which give the same results, are behind decode_fast.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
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

// ---------------------------------------------------------------------------
// Polyphase synthesis filterbank

using SynthesisMatrix = std::array<std::array<double, 32>, 64>;
using SynthesisWindow = std::array<double, 512>;

void create_syn_filter(SynthesisMatrix& filter);
void read_syn_window(SynthesisWindow& window);
// 32 sub-band samples of one channel to 32 PCM samples; returns the clip count.
// Within a time slot channel 0 must come before channel 1.
int SubBandSynthesis(const std::array<double, 32>& sample, int channel, std::array<std::int16_t, 32>& pcm);
// Forgets the synthesis state (histories, ring position), as at process start.
void synthesis_reset();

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
