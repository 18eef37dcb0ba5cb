// The quick steps of Layer I and Layer II audio data decoding: the same
// functions as the straightforward steps of decode.cpp (side information,
// sample codes, dequantization, denormalization), with the same results, bit
// for bit, and the same stream positions, computed faster:
// - fields are read from a BitRun (common_bitstream.h) where the reader's
//   buffer holds the most bits the fields can take, else one at a time by the
//   straightforward step;
// - the standard's grouped quantizers are ungrouped by digit tables;
// - the levels of narrow codes come from tables made once (level_tables).
// They serve the frames and granules that the one-pass plans of
// decode_plan.cpp do not take. Levels, digits and bounds come from
// decode_levels.h, which both fast paths share.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common_bitstream.h"
#include "decode_fast.h"
#include "decode_levels.h"

namespace levels {

const AllocTable& table_of(const FrameSetup& setup) {
  static const AllocTable none{};
  return setup.alloc ? *setup.alloc : none;
}

namespace {

// Appends the levels of every code of `width` bits, made by `level`; a table
// of no width where the storage is full.
template <class Level>
const double* add_levels(LevelTables& tables, std::size_t& used, unsigned width, Level level) {
  const std::size_t count = std::size_t{1} << width;
  if (count > LevelTables::capacity - used) return nullptr;
  double* const table = &tables.storage[used];
  for (std::uint32_t code = 0; code < count; ++code) table[code] = level(code);
  used += count;
  return table;
}

LevelTables make_level_tables() {
  LevelTables tables;
  std::size_t used = 1;  // storage[0] is the 0.0 of no allocation
  for (auto& entry : tables.layer2) entry = {&tables.storage[0], 0, 0};
  for (std::int32_t q = 0; q < 17; ++q) {
    const unsigned width = sample_width(class_levels[static_cast<std::size_t>(q)]);
    if (width > widest_layer2_table) continue;
    if (const double* made = add_levels(tables, used, width, [&](std::uint32_t code) { return II_level(code, width, q); }))
      tables.layer2[static_cast<std::size_t>(q)] = {made, static_cast<std::uint32_t>((1u << width) - 1),
                                                    static_cast<std::uint32_t>(class_levels[static_cast<std::size_t>(q)])};
  }
  // Width 1 stands for allocation 0 (codes of a + 1 bits): every code gives 0.0.
  tables.layer1[1] = {&tables.storage[0], 0};
  for (unsigned width = 2; width <= widest_layer1_table; ++width)
    if (const double* made = add_levels(tables, used, width, [&](std::uint32_t code) { return I_level(code, width); }))
      tables.layer1[width] = {made, static_cast<std::uint32_t>((1u << width) - 1)};
  // The classes of 3, 5 and 9 levels have tables: their digits index them.
  std::size_t at = 0;
  for (const unsigned width : {5u, 7u, 10u}) {
    const GroupDigits& group = group_digits[width];
    const ClassLevels* levels = nullptr;
    for (const ClassLevels& entry : tables.layer2)
      if (entry.levels == group.levels) levels = &entry;
    if (levels == nullptr || levels->level == nullptr) continue;
    double* const triple = &tables.triple_storage[at];
    for (std::uint32_t code = 0; code < (1u << width); ++code) {
      const std::array<std::uint32_t, 3> digit = unpack_digits(group.digits[code]);
      for (std::size_t row = 0; row < 3; ++row) triple[3 * code + row] = levels->level[digit[row]];
    }
    tables.triples[width] = triple;
    at += 3 * (std::size_t{1} << width);
  }
  for (const ClassLevels& entry : tables.layer2) {
    if (entry.levels != 7 || entry.level == nullptr) continue;
    double* const triple = &tables.triple_storage[at];
    for (std::uint32_t code = 0; code < 512; ++code)
      for (std::size_t row = 0; row < 3; ++row) triple[3 * code + row] = entry.level[(code >> (6 - 3 * row)) & 7];
    tables.seven_triples = triple;
    break;
  }
  return tables;
}

}  // namespace

const LevelTables level_tables = make_level_tables();

}  // namespace levels

using namespace levels;

namespace {

// The codes of the sub-bands from `limit` on, which carry no samples.
void zero_codes_above(SampleCodeArray& sample_code, int limit, int channels) {
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      sample_code[ch][2][sb] = sample_code[ch][1][sb] = sample_code[ch][0][sb] = 0;
}

// Reads the codes of sub-bands 0 to limit - 1 from the run, as II_buffer_sample
// reads them. Gives false, having taken nothing from the stream itself, if a
// code is wider than 16 bits (three separate codes; 32 bits when Wide) or 32
// bits (a group code): the caller then chooses another way.
template <bool Wide>
bool II_read_codes(BitRun& stream_run, SampleCodeArray& sample_code, const AllocationArray& allocation,
                   const AllocTable& table, int bound, int limit, int channels) {
  BitRun run = stream_run;  // a copy that the stores of codes cannot alias
  const auto read = [&](int ch, int sb) {
    const std::int32_t a = allocation[ch][sb];
    auto& code = sample_code[ch];
    if (a == 0) {
      code[2][sb] = code[1][sb] = code[0][sb] = 0;
      return true;
    }
    const AllocEntry& entry = table[sb][code_of(a)];
    const auto width = static_cast<std::uint32_t>(entry.code_bits);
    if (entry.grouping == 3) {
      if (width > (Wide ? 32u : 16u)) return false;
      const std::uint64_t mask = low_masks[width];
      if constexpr (Wide) {
        for (int row = 0; row < 3; ++row) {
          bit_run_need(run, width);
          code[row][sb] = bit_run_take(run, width, mask);
        }
      } else {
        bit_run_need(run, 3 * width);
        bit_run_take3(run, width, mask, code[0][sb], code[1][sb], code[2][sb]);
      }
      return true;
    }
    if (width > 32) return false;
    bit_run_need(run, width);
    const std::uint32_t group = bit_run_take(run, width, low_masks[width]);
    const GroupDigits& known = group_digits[width];
    const std::array<std::uint32_t, 3> digits = known.levels == entry.levels
                                                    ? unpack_digits(known.digits[group])
                                                    : ungroup(group, static_cast<std::uint32_t>(entry.levels));
    for (int row = 0; row < 3; ++row) code[row][sb] = digits[row];
    return true;
  };
  const int separate = std::min(bound, limit);
  for (int sb = 0; sb < separate; ++sb)
    for (int ch = 0; ch < channels; ++ch)
      if (!read(ch, sb)) return false;
  // Above the bound one set of codes serves both channels.
  for (int sb = separate; sb < limit; ++sb) {
    if (!read(0, sb)) return false;
    if (channels == 2)
      for (int row = 0; row < 3; ++row) sample_code[1][row][sb] = sample_code[0][row][sb];
  }
  stream_run = run;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sample codes

// A Layer I code has at most 16 bits: where the buffer holds 16 bits for every
// code of the granule, the codes come from a run, else from getbits.
void I_buffer_sample_quick(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                           const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  const int channels = frame_channels(setup);
  const int coded = bound * channels + (32 - bound);
  if (!bit_run_fits(stream, 16 * static_cast<std::uint32_t>(coded))) {
    I_buffer_sample(stream, sample_code, allocation, setup);
    return;
  }
  BitRun run = begin_bit_run(stream);
  // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
  const auto read = [&run](std::int32_t allocation_code) -> std::uint32_t {
    const std::uint32_t a = code_of(allocation_code);
    if (a == 0) return 0;
    bit_run_need(run, a + 1);
    return bit_run_take(run, a + 1, low_masks[a + 1]);
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) sample_code[ch][0][sb] = read(allocation[ch][sb]);
  for (int sb = bound; sb < 32; ++sb) {
    const std::uint32_t code = read(allocation[0][sb]);
    for (int ch = 0; ch < channels; ++ch) sample_code[ch][0][sb] = code;
  }
  end_bit_run(stream, run);
}

void II_buffer_sample_quick(BitStream& stream, SampleCodeArray& sample_code, const AllocationArray& allocation,
                            const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  const int channels = frame_channels(setup);
  // Codes of up to 16 bits take 48 bits per sub-band and channel at most.
  // Where even that fits, the codes are read at once; otherwise (near the end
  // of the buffer, or with wider codes) the bits of the granule are counted
  // first. The straightforward reading serves what is left. Every way writes
  // the same elements, so a way given up leaves nothing behind.
  const int coded = std::min(bound, limit) * channels + std::max(limit - bound, 0);
  if (bit_run_fits(stream, 48 * static_cast<std::uint32_t>(coded))) {
    BitRun run = begin_bit_run(stream);
    if (II_read_codes<false>(run, sample_code, allocation, table, bound, limit, channels)) {
      end_bit_run(stream, run);
      zero_codes_above(sample_code, limit, channels);
      return;
    }
  }
  std::uint32_t bits = 0;
  std::uint32_t widest = 0;
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
      const std::int32_t a = allocation[ch][sb];
      const AllocEntry& entry = table[sb][code_of(a)];
      const std::uint32_t code_bits = a == 0 ? 0 : static_cast<std::uint32_t>(entry.code_bits);
      widest = std::max(widest, code_bits);
      bits += entry.grouping == 3 ? 3 * code_bits : code_bits;
    }
  // Widths over 32 or below 0 come only from an edited table; getbits has the rules for them.
  if (widest <= 32 && bit_run_fits(stream, bits)) {
    BitRun run = begin_bit_run(stream);
    if (II_read_codes<true>(run, sample_code, allocation, table, bound, limit, channels)) {
      end_bit_run(stream, run);
      zero_codes_above(sample_code, limit, channels);
      return;
    }
  }
  II_buffer_sample(stream, sample_code, allocation, setup);
}

// ---------------------------------------------------------------------------
// Bit allocation and scale factors from a run, where the buffer holds the
// most bits that the frame's fields can take; else the straightforward
// functions. Every element they write is written here too.

void I_decode_bitalloc_quick(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const int bound = bands(setup.joint_bound);
  const int channels = frame_channels(setup);
  if (!bit_run_fits(stream, 4 * static_cast<std::uint32_t>(bound * channels + 32 - bound))) {
    I_decode_bitalloc(stream, allocation, setup);
    return;
  }
  BitRun run = begin_bit_run(stream);
  const auto field = [&run] {
    bit_run_need(run, 4);
    return static_cast<std::int32_t>(bit_run_take(run, 4, 15));
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = field();
  for (int sb = bound; sb < 32; ++sb) {
    const std::int32_t code = field();
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = code;
  }
  end_bit_run(stream, run);
}

void I_decode_scale_quick(BitStream& stream, const AllocationArray& allocation, ScalefactorArray& scalefactor,
                          const FrameSetup& setup) {
  const int channels = frame_channels(setup);
  if (!bit_run_fits(stream, 6 * 32 * static_cast<std::uint32_t>(channels))) {
    I_decode_scale(stream, allocation, scalefactor, setup);
    return;
  }
  // Without a branch on the allocation, which is as good as random in some
  // streams: a sub-band without codes takes 0 bits and gets index 63.
  BitRun run = begin_bit_run(stream);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      const std::uint32_t coded = allocation[ch][sb] != 0 ? 1 : 0;
      bit_run_need(run, 6);
      const std::uint32_t field = bit_run_take(run, 6 * coded, 63 * coded);
      // In arithmetic: a select is compiled as a branch.
      scalefactor[ch][0][sb] = static_cast<std::int32_t>(field | ((coded - 1) & 63));
    }
  end_bit_run(stream, run);
}

void II_decode_bitalloc_quick(BitStream& stream, AllocationArray& allocation, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int bound = bands(setup.joint_bound);
  const int limit = bands(setup.sub_band_limit);
  const int channels = frame_channels(setup);
  // The table files give allocation fields of 0 to 4 bits; an edited table in memory may give more.
  bool usual = true;
  for (int sb = 0; sb < std::max(bound, limit); ++sb)
    usual = usual && table[sb][0].code_bits >= 0 && table[sb][0].code_bits <= 16;
  const int fields = bound * channels + std::max(limit - bound, 0);
  if (!usual || !bit_run_fits(stream, 16 * static_cast<std::uint32_t>(fields))) {
    II_decode_bitalloc(stream, allocation, setup);
    return;
  }
  BitRun run = begin_bit_run(stream);
  const auto field = [&run, &table](int sb) {
    const auto width = static_cast<std::uint32_t>(table[sb][0].code_bits);
    bit_run_need(run, width);
    return static_cast<std::int32_t>(bit_run_take(run, width, low_masks[width]));
  };
  for (int sb = 0; sb < bound; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = field(sb);
  for (int sb = bound; sb < limit; ++sb) {
    const std::int32_t code = field(sb);
    allocation[0][sb] = code;
    allocation[1][sb] = code;
  }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = 0;
  end_bit_run(stream, run);
}

void II_decode_scale_quick(BitStream& stream, ScfsiArray& scfsi, const AllocationArray& allocation,
                           ScalefactorArray& scalefactor, const FrameSetup& setup) {
  const int limit = bands(setup.sub_band_limit);
  const int channels = frame_channels(setup);
  // Two bits of selection and three scale factors per sub-band and channel at most.
  if (!bit_run_fits(stream, 20 * static_cast<std::uint32_t>(limit * channels))) {
    II_decode_scale(stream, scfsi, allocation, scalefactor, setup);
    return;
  }
  // Without branches on the allocation and the selection, which vary from
  // sub-band to sub-band: each place takes its fields from the 18 bits on top
  // and the run moves on by as many as it has. A sub-band without codes keeps
  // its selection field and has three scale factors of 63.
  BitRun run = begin_bit_run(stream);
  // All selection fields of the frame come before all its scale factors.
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      const std::uint32_t coded = allocation[ch][sb] != 0 ? 1 : 0;
      bit_run_need(run, 2);
      const std::uint32_t field = bit_run_take(run, 2 * coded, 3 * coded);
      const auto old = static_cast<std::uint32_t>(scfsi[ch][sb]);
      scfsi[ch][sb] = static_cast<std::int32_t>(old ^ ((old ^ field) & (0 - coded)));
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) scfsi[ch][sb] = 0;
  // By selection field (4: no codes), the shift that brings each part's
  // factor down from the 18 bits on top (the sub-band's first factor stands
  // at 12, its second at 6, its third at 0) and the bits the sub-band takes.
  struct Selection {
    std::uint8_t shift[3];
    std::uint8_t bits;
  };
  static constexpr std::array<Selection, 5> selections = {{
      {{12, 6, 0}, 18},   // three factors
      {{12, 12, 6}, 12},  // the first serves parts 0 and 1
      {{12, 12, 12}, 6},  // one for all three
      {{12, 6, 6}, 12},   // the second serves parts 1 and 2
      {{0, 0, 0}, 0},     // no codes
  }};
  for (int sb = 0; sb < limit; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      const std::uint32_t coded = allocation[ch][sb] != 0 ? 1 : 0;
      const Selection& how = selections[coded != 0 ? static_cast<std::uint32_t>(scfsi[ch][sb]) & 3 : 4];
      bit_run_need(run, 18);
      const auto fields = static_cast<std::uint32_t>(bit_run_peek_top(run, 64 - 18));
      bit_run_skip(run, how.bits);
      const std::uint32_t none = (coded - 1) & 63;  // 63 without codes, else 0
      auto& part = scalefactor[ch];
      for (int p = 0; p < 3; ++p) part[p][sb] = static_cast<std::int32_t>(((fields >> how.shift[p]) & 63) | none);
    }
  for (int sb = limit; sb < 32; ++sb)
    for (int ch = 0; ch < channels; ++ch) {
      auto& part = scalefactor[ch];
      part[0][sb] = part[1][sb] = part[2][sb] = 63;
    }
  end_bit_run(stream, run);
}

// ---------------------------------------------------------------------------
// Dequantization and denormalization

// Codes of up to 10 bits take their level from a table, wider ones compute it.
void I_dequantize_sample_quick(const SampleCodeArray& sample_code, FractionArray& fraction,
                               const AllocationArray& allocation, const FrameSetup& setup) {
  const int channels = frame_channels(setup);
  for (int ch = 0; ch < channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      const std::uint32_t width = code_of(allocation[ch][sb]) + 1;  // width 1: no allocation, 0.0
      const WidthLevels& table = level_tables.layer1[width];
      const std::uint32_t code = sample_code[ch][0][sb];
      fraction[ch][0][sb] = table.level != nullptr ? table.level[code & table.mask] : I_level(code, width);
    }
}

// Per sub-band and channel one entry and one class lookup; the level tables
// hold every code of the standard's narrow quantizers, everything else is
// computed as the straightforward step does.
void II_dequantize_sample_quick(const SampleCodeArray& sample_code, const AllocationArray& allocation,
                                FractionArray& fraction, const FrameSetup& setup) {
  const AllocTable& table = table_of(setup);
  const int limit = bands(setup.sub_band_limit);
  const int channels = frame_channels(setup);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& code = sample_code[ch];
    auto& out = fraction[ch];
    const AllocEntry* row_entries = table[0].data();
    for (int sb = 0; sb < limit; ++sb, row_entries += 16) {
      const std::int32_t a = allocation[ch][sb];
      if (a == 0) {
        out[0][sb] = out[1][sb] = out[2][sb] = 0.0;
        continue;
      }
      const AllocEntry& entry = row_entries[code_of(a)];
      // Class numbers from 17 on have no table and find index 17.
      const auto q = static_cast<std::uint32_t>(entry.quant_class);
      const ClassLevels& levels = level_tables.layer2[q < 17 ? q : 17];
      if (static_cast<std::uint32_t>(entry.levels) != levels.levels) [[unlikely]] {
        // A class without a table, or one that an edited table pairs with
        // other levels than the standard's.
        const unsigned width = sample_width(entry.levels);
        for (int row = 0; row < 3; ++row)
          out[row][sb] = width == 0 || q >= 17 ? 0.0 : II_level(code[row][sb], width, static_cast<std::int32_t>(q));
        continue;
      }
      const double* level = levels.level;
      const std::uint32_t mask = levels.mask;
      out[0][sb] = level[code[0][sb] & mask];
      out[1][sb] = level[code[1][sb] & mask];
      out[2][sb] = level[code[2][sb] & mask];
    }
    for (int sb = limit; sb < 32; ++sb) out[0][sb] = out[1][sb] = out[2][sb] = 0.0;
  }
}

namespace {

// Two doubles side by side: a pair of sub-bands is scaled by one multiplication.
using DoublePair = double __attribute__((vector_size(16)));

DoublePair load_pair(const double* from) {
  DoublePair pair;
  std::memcpy(&pair, from, sizeof pair);
  return pair;
}

void store_pair(double* to, DoublePair pair) { std::memcpy(to, &pair, sizeof pair); }

}  // namespace

void I_denormalize_sample_quick(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                const FrameSetup& setup) {
  const int channels = frame_channels(setup);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& index = scalefactor[ch][0];
    auto& row = fraction[ch][0];
    for (int sb = 0; sb < 32; sb += 2) {
      const DoublePair factor = {scale_of(index[sb]), scale_of(index[sb + 1])};
      store_pair(&row[sb], load_pair(&row[sb]) * factor);
    }
  }
}

// The sub-bands in pairs: one vector multiplication scales two of them in a
// row, and the factors of a pair are looked up once for the three rows.
void II_denormalize_sample_quick(FractionArray& fraction, const ScalefactorArray& scalefactor,
                                 const FrameSetup& setup, int part) {
  const int limit = bands(setup.sub_band_limit);
  const int channels = frame_channels(setup);
  const auto& parts = scalefactor;
  const int p = std::clamp(part, 0, 2);
  for (int ch = 0; ch < channels; ++ch) {
    const auto& index = parts[ch][static_cast<std::size_t>(p)];
    auto& rows = fraction[ch];
    int sb = 0;
    for (; sb + 1 < limit; sb += 2) {
      const DoublePair factor = {scale_of(index[sb]), scale_of(index[sb + 1])};
      for (auto& row : rows) store_pair(&row[sb], load_pair(&row[sb]) * factor);
    }
    if (sb < limit) {
      const double factor = scale_of(index[sb]);
      for (auto& row : rows) row[sb] *= factor;
    }
  }
}
