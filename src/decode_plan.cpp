// One-pass granules: a frame's samples worked out once, from its allocation
// and scale factors, into a plan (SamplePlan, decode_fast.h) that then serves
// each of the frame's twelve granules: the codes of a granule are read,
// ungrouped, given their levels and scaled in one pass over the plan's items.
// The results are those of the three straightforward steps of decode.cpp (and
// of the quick steps of decode_quick.cpp), bit for bit. The codes come from a
// BitRun where the reader's buffer holds the granule clear of its refill and
// end positions; a granule that straddles a refill takes runs up to it and
// after it, and getbits for the item that crosses it. The granule call of
// decode_fast.h falls back to the quick steps only where a plan is unusable.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common_bitstream.h"
#include "decode_fast.h"
#include "decode_levels.h"

using namespace levels;

// ---------------------------------------------------------------------------
// Plans

namespace {

// The granules put an item's fractions at `at` and the rows after it, 32
// apart, and channel 1's 96 further on: the rows lie end to end.
static_assert(sizeof(FractionArray) == 2 * 3 * 32 * sizeof(double));

double* fraction_at(FractionArray& fraction, std::size_t ch, std::size_t sb) {
  return fraction[0][0].data() + 96 * ch + sb;
}

void begin_plan(SamplePlan& plan, int channels, const FractionArray& fraction) {
  plan.fraction = &fraction;
  plan.count = 0;
  plan.shared = 0;
  plan.bits = 0;
  plan.computed = false;
  plan.usable = false;
  plan.channels = channels;
}

// The codes of a Layer II table entry; false where the entry is none the
// plan can serve (an edited table): the quick steps take the frame then.
[[gnu::noinline]] bool II_reading(SampleItem::Reading& reading, const AllocEntry& entry) {
  const std::int32_t q = entry.quant_class;
  if (q < 0 || q > 16 || entry.levels != class_levels[static_cast<std::size_t>(q)]) return false;
  std::int32_t width = entry.code_bits;
  if (width < 1 || width > 16) return false;
  const ClassLevels& levels = level_tables.layer2[static_cast<std::size_t>(q)];
  const bool class_table = levels.levels == static_cast<std::uint32_t>(entry.levels);
  if (entry.grouping == 3 && width == 3 && class_table && levels.levels == 7 && level_tables.seven_triples) {
    // The three codes of 3 bits of the 7-level quantizer, read as one of 9 bits.
    reading.kind = SampleItem::group;
    reading.level = level_tables.seven_triples;
    reading.bits = 9;
    width = 9;
  } else if (entry.grouping == 3) {
    // A table serves where every code read indexes it: codes of `width` bits.
    const bool tabled = class_table && low_masks[static_cast<std::size_t>(width)] <= levels.mask;
    reading.kind = tabled ? SampleItem::codes : SampleItem::codes_computed;
    reading.level = levels.level;
    reading.bits = static_cast<std::uint8_t>(3 * width);
  } else {
    // The digits of a group are below the levels: the class's table serves,
    // and the table of its triples.
    const double* const triples = level_tables.triples[static_cast<std::size_t>(width)];
    if (!class_table || group_digits[static_cast<std::size_t>(width)].levels != entry.levels || triples == nullptr)
      return false;
    reading.kind = SampleItem::group;
    reading.level = triples;
    reading.bits = static_cast<std::uint8_t>(width);
  }
  reading.width = static_cast<std::uint8_t>(width);
  reading.shift = static_cast<std::uint8_t>(64 - width);
  reading.level_width = static_cast<std::uint8_t>(sample_width(entry.levels));
  reading.quant_class = static_cast<std::uint8_t>(q);
  return true;
}

// The codes of allocation a (1 to 15) in sub-band sb, made once for the
// entry that the table holds there; nullptr where the plan cannot serve it.
[[gnu::always_inline]] inline const SampleItem::Reading* II_reading_of(SamplePlan& plan, const AllocTable& table,
                                                                   std::size_t sb, std::size_t a) {
  const AllocEntry& entry = table[sb][a];
  CodesOfEntry& made = plan.made[sb][a];
  if (std::memcmp(&made.entry, &entry, sizeof entry) != 0) [[unlikely]] {
    made.entry = entry;
    if (!II_reading(made.reading, entry)) made.reading = {};
  }
  return made.reading.width != 0 ? &made.reading : nullptr;
}

// Fills the Layer I items from `to` up to a multiple of 4 with copies of
// the item before them: they read its code again and store its fraction
// again. A run without items needs none.
void I_fill_vectors(LayerIVectors& v, std::size_t& to) {
  for (; to % 4 != 0; ++to) {
    v.offset[to] = v.offset[to - 1];
    v.shift[to] = v.shift[to - 1];
    v.bias[to] = v.bias[to - 1];
    v.half[to] = v.half[to - 1];
    v.factor[to] = v.factor[to - 1];
    v.other[to] = v.other[to - 1];
    v.at[to] = v.at[to - 1];
  }
}

// What the AVX2 granules take for a code of each width (2 to 16): see
// decode_plan_vectors.cpp.
struct LayerIVectorWidth {
  std::uint64_t bias = 0;
  double half = 0.0;
};
constexpr std::array<LayerIVectorWidth, 17> layer1_vector_widths = [] {
  std::array<LayerIVectorWidth, 17> table{};
  for (unsigned n = 2; n <= 16; ++n)
    table[n] = {integer_base_bits + 1 - layer1_widths[n].top, layer1_widths[n].full_less_one / 2};
  return table;
}();

// Clears the rows that the granules of the frame's channels fill: they rely on it.
void clear_fractions(FractionArray& fraction, int channels, std::size_t rows) {
  static const bool wide = sample_target_available(CodeTarget::avx2);
  for (std::size_t ch = 0; ch < static_cast<std::size_t>(channels); ++ch) {
    double* const first = fraction_at(fraction, ch, 0);
    if (wide)
      clear_doubles_avx2(first, 32 * rows);
    else
      std::fill(first, first + 32 * rows, 0.0);
  }
}

}  // namespace

void II_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                     const FrameSetup& setup, FractionArray& fraction) {
  const int channels = frame_channels(setup);
  begin_plan(plan, channels, fraction);
  const auto limit = static_cast<std::size_t>(bands(setup.sub_band_limit));
  const auto separate = std::min(static_cast<std::size_t>(bands(setup.joint_bound)), limit);
  // Above the bound the dequantization of channel 1 uses its own allocation,
  // which the plan takes to be channel 0's, as the allocation reader leaves it.
  if (channels == 2)
    for (std::size_t sb = separate; sb < limit; ++sb)
      if (allocation[1][sb] != allocation[0][sb]) return;
  const AllocTable& table = table_of(setup);
  std::size_t count = 0;
  std::uint32_t bits = 0;
  // The kinds of the items, or-ed: codes_computed has a bit of its own.
  static_assert((SampleItem::codes_computed & (SampleItem::codes | SampleItem::group)) == 0);
  std::uint32_t kinds = 0;
  // The item of channel `ch` in sub-band sb where it has codes; false where
  // the plan cannot serve them.
  const auto add = [&](std::size_t sb, std::size_t ch) {
    const std::int32_t a = allocation[ch][sb];
    if (a == 0) return true;
    if (a < 0 || a > 15) return false;
    const SampleItem::Reading* const made = II_reading_of(plan, table, sb, static_cast<std::size_t>(a));
    if (made == nullptr) return false;
    SampleItem& item = plan.items[count++];
    item.reading = *made;
    item.at = fraction_at(fraction, ch, sb);
    for (std::size_t part = 0; part < 3; ++part) item.factor[part] = scale_of(scalefactor[ch][part][sb]);
    bits += made->bits;
    kinds |= made->kind;
    return true;
  };
  for (std::size_t sb = 0; sb < separate; ++sb) {
    if (!add(sb, 0)) return;
    if (channels == 2 && !add(sb, 1)) return;
  }
  // Above the bound one item serves both channels.
  const std::size_t own = count;
  for (std::size_t sb = separate; sb < limit; ++sb) {
    if (!add(sb, 0)) return;
    if (channels == 2 && count > own && plan.items[count - 1].at == fraction_at(fraction, 0, sb))
      for (std::size_t part = 0; part < 3; ++part) plan.items[count - 1].other[part] = scale_of(scalefactor[1][part][sb]);
  }
  plan.count = static_cast<int>(count);
  plan.shared = channels == 2 ? static_cast<int>(own) : static_cast<int>(count);
  plan.bits = bits;
  plan.computed = (kinds & SampleItem::codes_computed) != 0;
  plan.usable = true;
  clear_fractions(fraction, channels, 3);
}

void I_plan_samples(SamplePlan& plan, const AllocationArray& allocation, const ScalefactorArray& scalefactor,
                    const FrameSetup& setup, FractionArray& fraction) {
  const int channels = frame_channels(setup);
  begin_plan(plan, channels, fraction);
  // In one-channel frames every item is the channel's own.
  const auto bound = channels == 2 ? static_cast<std::size_t>(bands(setup.joint_bound)) : std::size_t{32};
  // Above the bound channel 1 is dequantized by its own allocation, which
  // the plan takes to be channel 0's, as the allocation reader leaves it.
  for (std::size_t sb = bound; sb < 32; ++sb)
    if (code_of(allocation[1][sb]) != code_of(allocation[0][sb])) return;
  LayerIVectors& v = plan.layer1;
  // First the places (sub-band and channel) that have codes, in the order of
  // the stream, without a branch on the allocation, which is as good as
  // random in some streams; then an item for each, with no test at all.
  std::array<std::uint8_t, 64> places;
  std::array<std::uint8_t, 64> widths;
  std::size_t found = 0;
  const auto note = [&](std::size_t sb, std::size_t ch) {
    const std::uint32_t a = code_of(allocation[ch][sb]);
    places[found] = static_cast<std::uint8_t>(96 * ch + sb);  // in the arrays of three rows by channel
    // Allocation a means codes of a + 1 bits; the unused code 15 reads 16.
    widths[found] = static_cast<std::uint8_t>(a + 1);
    found += a != 0 ? 1 : 0;
  };
  if (channels == 2) {
    for (std::size_t sb = 0; sb < bound; ++sb) {
      note(sb, 0);
      note(sb, 1);
    }
  } else {
    for (std::size_t sb = 0; sb < 32; ++sb) note(sb, 0);
  }
  const std::size_t own = found;
  for (std::size_t sb = bound; sb < 32; ++sb) note(sb, 0);
  std::size_t to = 0;
  std::uint32_t offset = 0;
  // The factors and fractions of a channel lie 96 apart (three rows of 32).
  static_assert(sizeof(ScalefactorArray) == sizeof(std::int32_t) * 2 * 3 * 32);
  const std::int32_t* const scale_at = scalefactor[0][0].data();
  double* const fraction_base = fraction_at(fraction, 0, 0);
  const auto add = [&](std::size_t n, bool both) {
    const std::size_t place = places[n];
    const std::uint32_t width = widths[n];
    const LayerIVectorWidth& w = layer1_vector_widths[width];
    v.offset[to] = offset;
    v.shift[to] = 64 - width;
    v.bias[to] = w.bias;
    v.half[to] = w.half;
    v.factor[to] = scale_of(scale_at[place]);
    if (both) v.other[to] = scale_of(scale_at[96 + place]);
    v.at[to] = fraction_base + place;
    offset += width;
    ++to;
  };
  for (std::size_t n = 0; n < own; ++n) add(n, false);
  v.own = static_cast<int>(to);
  I_fill_vectors(v, to);
  v.shared = static_cast<int>(to);
  // Above the bound one item serves both channels.
  for (std::size_t n = own; n < found; ++n) add(n, true);
  v.count = static_cast<int>(to) - v.shared;
  I_fill_vectors(v, to);
  plan.bits = offset;
  plan.usable = true;
  clear_fractions(fraction, channels, 1);
}

// ---------------------------------------------------------------------------
// Granules

namespace {

// Four doubles side by side: where the processor has vectors, one product
// scales an item's three levels (each lane rounds as a scalar product does).
using FourDoubles = double __attribute__((vector_size(32)));

// The codes of a granule from a run that holds them all.
struct RunCodes {
  BitRun run;
  explicit RunCodes(const BitStream& stream) : run(begin_bit_run(stream)) {}
  std::size_t take_code(std::uint32_t width, std::uint32_t shift) {
    bit_run_need(run, width);
    return bit_run_take_top(run, width, shift);
  }
  std::size_t take(const SampleItem::Reading& reading) { return take_code(reading.width, reading.shift); }
  void take3(const SampleItem::Reading& reading, std::size_t& a, std::size_t& b, std::size_t& c) {
    bit_run_need(run, reading.bits);
    bit_run_take3_top(run, reading.width, reading.shift, reading.bits, a, b, c);
  }
  void finish(BitStream& stream) const { end_bit_run(stream, run); }
};

// The codes of one item by getbits, with its refills and end rules: for the
// items that cross the refill or end positions.
struct StepCodes {
  BitStream& stream;
  std::size_t take_code(std::uint32_t width, std::uint32_t) {
    return getbits(stream, static_cast<std::int32_t>(width));
  }
  std::size_t take(const SampleItem::Reading& reading) { return take_code(reading.width, reading.shift); }
  void take3(const SampleItem::Reading& reading, std::size_t& a, std::size_t& b, std::size_t& c) {
    a = getbits(stream, reading.width);
    b = getbits(stream, reading.width);
    c = getbits(stream, reading.width);
  }
};

// Items `first` to `last` of a granule that does not lie clear of the
// refill or end positions: the longest stretches of items that a run can
// take, each from a run, and getbits for each item between them.
// `bits_of(i)` gives item i's bits, `items(reader, i, j)` reads items i to j.
template <class BitsOf, class Items>
[[gnu::always_inline]] inline void in_stretches(BitStream& stream, std::size_t first, std::size_t last,
                                                BitsOf bits_of, Items items) {
  std::size_t i = first;
  while (i < last) {
    const std::int64_t room = bit_run_room(stream);
    std::size_t j = i;
    for (std::int64_t bits = 0; j < last && bits + bits_of(j) <= room; ++j) bits += bits_of(j);
    if (j > i) {
      RunCodes reader(stream);
      items(reader, i, j);
      reader.finish(stream);
      i = j;
    }
    if (i < last) {
      StepCodes reader{stream};
      items(reader, i, i + 1);
      ++i;
    }
  }
}

// A Layer II item: its codes read, ungrouped, given their levels and scaled;
// with `Both` channel 1's fractions too. With `Computed` false no item's
// levels are computed.
template <bool Computed, bool Both, class Reader>
[[gnu::always_inline]] inline void II_item(Reader& reader, const SampleItem& item, std::size_t part) {
  const SampleItem::Reading& reading = item.reading;
  // The three levels, and a fourth lane that is not stored.
  FourDoubles level;
  if (reading.kind == SampleItem::group) {
    // A triple is followed by a double at least (see LevelTables).
    std::memcpy(&level, reading.level + 3 * reader.take(reading), sizeof level);
  } else {
    std::size_t c0 = 0, c1 = 0, c2 = 0;
    reader.take3(reading, c0, c1, c2);
    if (!Computed || reading.kind != SampleItem::codes_computed) [[likely]] {
      level = FourDoubles{reading.level[c0], reading.level[c1], reading.level[c2], 0.0};
    } else {
      level = FourDoubles{II_level(static_cast<std::uint32_t>(c0), reading.level_width, reading.quant_class),
                          II_level(static_cast<std::uint32_t>(c1), reading.level_width, reading.quant_class),
                          II_level(static_cast<std::uint32_t>(c2), reading.level_width, reading.quant_class),
                          0.0};
    }
  }
  double* const at = item.at;
  const FourDoubles own = level * item.factor[part];
  at[0] = own[0];
  at[32] = own[1];
  at[64] = own[2];
  if constexpr (Both) {
    const FourDoubles other = level * item.other[part];
    at[96] = other[0];
    at[128] = other[1];
    at[160] = other[2];
  }
}

// The items from `first` to `last`, in the stream's order; where no codes
// are the fractions hold 0.0 already. Four a turn after the first few.
template <bool Computed, bool Both, class Reader>
[[gnu::always_inline]] inline void II_items(Reader& reader, const SampleItem* first, const SampleItem* last,
                                            std::size_t part) {
  const SampleItem* item = first;
  for (; (last - item) % 4 != 0; ++item) II_item<Computed, Both>(reader, *item, part);
  for (; item != last; item += 4) {
    II_item<Computed, Both>(reader, item[0], part);
    II_item<Computed, Both>(reader, item[1], part);
    II_item<Computed, Both>(reader, item[2], part);
    II_item<Computed, Both>(reader, item[3], part);
  }
}

template <bool Computed, class Reader>
[[gnu::always_inline]] inline void II_granule(Reader& reader, const SamplePlan& plan, int part) {
  const SampleItem* const items = plan.items.data();
  const auto p = static_cast<std::size_t>(part);
  II_items<Computed, false>(reader, items, items + plan.shared, p);
  II_items<Computed, true>(reader, items + plan.shared, items + plan.count, p);
}

// The Layer I items from `first` to `last`, as II_items, by plan.layer1.
template <bool Both, class Reader>
[[gnu::always_inline]] inline void I_items(Reader& reader, const LayerIVectors& v, std::size_t first,
                                           std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const auto shift = static_cast<std::uint32_t>(v.shift[i]);
    const std::uint32_t width = 64 - shift;
    const std::size_t code = reader.take_code(width, shift);
    const double* const table = level_tables.layer1[width].level;  // codes of `width` bits index it
    const double value = table != nullptr ? table[code] : I_level(static_cast<std::uint32_t>(code), width);
    v.at[i][0] = value * v.factor[i];
    if constexpr (Both) v.at[i][96] = value * v.other[i];
  }
}

template <class Reader>
[[gnu::always_inline]] inline void I_granule(Reader& reader, const SamplePlan& plan) {
  const LayerIVectors& v = plan.layer1;
  const auto shared = static_cast<std::size_t>(v.shared);
  I_items<false>(reader, v, 0, static_cast<std::size_t>(v.own));
  I_items<true>(reader, v, shared, shared + static_cast<std::size_t>(v.count));
}

// The granule runs return true, so that the one-pass calls end in a jump to them.
template <bool Computed>
bool II_from_run(BitStream& stream, const SamplePlan& plan, int part) {
  RunCodes reader(stream);
  II_granule<Computed>(reader, plan, part);
  reader.finish(stream);
  return true;
}

[[gnu::noinline]] bool I_from_run(BitStream& stream, const SamplePlan& plan) {
  RunCodes reader(stream);
  I_granule(reader, plan);
  reader.finish(stream);
  return true;
}

#if defined(__x86_64__)
// The same compiled for processors with AVX2 and BMI2: three-operand
// instructions and shifts by a register, with the very same arithmetic.
template <bool Computed>
__attribute__((target("avx2,bmi2"))) bool II_from_run_avx2(BitStream& stream, const SamplePlan& plan, int part) {
  RunCodes reader(stream);
  II_granule<Computed>(reader, plan, part);
  reader.finish(stream);
  return true;
}

#endif

// A granule near a refill or the end of the data.
template <bool Computed>
[[gnu::always_inline]] inline bool II_mixed_granule(BitStream& stream, const SamplePlan& plan, int part) {
  const SampleItem* const items = plan.items.data();
  const auto p = static_cast<std::size_t>(part);
  const auto shared = static_cast<std::size_t>(plan.shared);
  const auto bits_of = [&](std::size_t i) __attribute__((always_inline)) {
    return std::int64_t{items[i].reading.bits};
  };
  const auto own = [&](auto& reader, std::size_t i, std::size_t j) __attribute__((always_inline)) {
    II_items<Computed, false>(reader, items + i, items + j, p);
  };
  const auto both = [&](auto& reader, std::size_t i, std::size_t j) __attribute__((always_inline)) {
    II_items<Computed, true>(reader, items + i, items + j, p);
  };
  in_stretches(stream, 0, shared, bits_of, own);
  in_stretches(stream, shared, static_cast<std::size_t>(plan.count), bits_of, both);
  return true;
}

template <bool Computed>
[[gnu::noinline]] bool II_mixed(BitStream& stream, const SamplePlan& plan, int part) {
  return II_mixed_granule<Computed>(stream, plan, part);
}

#if defined(__x86_64__)
template <bool Computed>
[[gnu::noinline]] __attribute__((target("avx2,bmi2"))) bool II_mixed_avx2(BitStream& stream, const SamplePlan& plan,
                                                                         int part) {
  return II_mixed_granule<Computed>(stream, plan, part);
}
#endif

[[gnu::noinline]] bool I_mixed(BitStream& stream, const SamplePlan& plan) {
  const LayerIVectors& v = plan.layer1;
  const auto shared = static_cast<std::size_t>(v.shared);
  const auto bits_of = [&](std::size_t i) __attribute__((always_inline)) {
    return std::int64_t{64} - static_cast<std::int64_t>(v.shift[i]);
  };
  const auto own = [&](auto& reader, std::size_t i, std::size_t j) __attribute__((always_inline)) {
    I_items<false>(reader, v, i, j);
  };
  const auto both = [&](auto& reader, std::size_t i, std::size_t j) __attribute__((always_inline)) {
    I_items<true>(reader, v, i, j);
  };
  in_stretches(stream, 0, static_cast<std::size_t>(v.own), bits_of, own);
  in_stretches(stream, shared, shared + static_cast<std::size_t>(v.count), bits_of, both);
  return true;
}

}  // namespace

bool II_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, int part,
                         CodeTarget target) {
  if (!plan.usable || plan.fraction != &fraction || part < 0 || part > 2) return false;
  const bool fits = bit_run_fits(stream, plan.bits);
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) {
    if (!fits) return (plan.computed ? II_mixed_avx2<true> : II_mixed_avx2<false>)(stream, plan, part);
    return (plan.computed ? II_from_run_avx2<true> : II_from_run_avx2<false>)(stream, plan, part);
  }
#endif
  (void)target;
  if (!fits) return (plan.computed ? II_mixed<true> : II_mixed<false>)(stream, plan, part);
  return (plan.computed ? II_from_run<true> : II_from_run<false>)(stream, plan, part);
}

bool I_granule_one_pass(BitStream& stream, const SamplePlan& plan, FractionArray& fraction, CodeTarget target) {
  if (!plan.usable || plan.fraction != &fraction) return false;
  if (!bit_run_fits(stream, plan.bits)) return I_mixed(stream, plan);
#if defined(__x86_64__)
  if (target == CodeTarget::avx2) return I_granule_vectors(stream, plan);
#endif
  (void)target;
  return I_from_run(stream, plan);
}
