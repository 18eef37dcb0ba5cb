// Polyphase synthesis sub-band filter of ISO/IEC 11172-3: matrixing into a
// 64-value block, a 1024-value history per channel, the 512-coefficient
// window and 16-bit output with clipping.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode_fast.h"

namespace {

// The line buffer of the window file: a longer line is read in pieces.
constexpr int line_size = 150;

struct RecordFields {
  int converted = 0;  // conversions made before the first mismatch
  long index = 0;     // the first index
  std::array<double, 4> value{};
};

// Matches "D[%d] = %lf D[%d] = %lf D[%d] = %lf D[%d] = %lf" the way scanf
// would (a blank matches any white space, also none), counting conversions.
// Written out so that out-of-range numbers cannot do harm.
RecordFields parse_record(const char* text) {
  RecordFields fields;
  const char* p = text;
  auto skip_space = [&p] {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  };
  auto literal = [&p](char wanted) {
    if (*p != wanted) return false;
    ++p;
    return true;
  };
  for (int pair = 0; pair < 4; ++pair) {
    if (pair > 0) skip_space();
    if (!literal('D') || !literal('[')) return fields;
    char* end = nullptr;
    errno = 0;
    const long index = std::strtol(p, &end, 10);
    if (end == p) return fields;
    p = end;
    if (pair == 0) fields.index = errno == ERANGE ? -1 : index;
    ++fields.converted;
    if (!literal(']')) return fields;
    skip_space();
    if (!literal('=')) return fields;
    skip_space();
    const double value = std::strtod(p, &end);
    if (end == p) return fields;
    p = end;
    fields.value[pair] = value;
    ++fields.converted;
  }
  return fields;
}

[[noreturn]] void window_table_failed(const char* message) {
  console_release_for_stdout();
  std::fputs(message, stdout);
  end_process(1);
}

}  // namespace

void create_syn_filter(SynthesisMatrix& matrix) {
  // pi/64 and pi/4 with pi taken as 3.14159265358979, as the coefficients
  // have always been computed.
  constexpr double pi64 = 0.04908738521234047;
  constexpr double pi4 = 0.7853981633974475;
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 32; ++k) {
      const double t = i * pi64 + pi4;
      const double v = std::cos(t * (2 * k + 1)) * 1e9;
      const double w = v >= 0 ? v + 0.5 : v - 0.5;
      double whole = 0.0;
      std::modf(w, &whole);
      // Nine decimal places, rounded half away from zero.
      matrix[i][k] = whole * 1e-9;
    }
}

namespace {

// Reads the window file's 128 records; on a fault, false with its message
// (and the record, for a coefficient that does not parse).
bool parse_window(std::FILE* file, SynthesisWindow& coefficients, const char*& fault, int& record) {
  std::array<char, line_size> line{};
  for (int r = 0; r < 128; ++r) {
    // Each record is a line of four coefficients and a separator line.
    if (std::fgets(line.data(), line_size, file) == nullptr) line[0] = '\0';
    const RecordFields fields = parse_record(line.data());
    if (fields.converted < 1 || fields.index != 4 * r) {
      fault = "Check index in synthesis window table\n";
      return false;
    }
    bool usable = fields.converted == 8;
    for (const double value : fields.value) usable = usable && std::isfinite(value);
    if (!usable) {
      fault = nullptr;
      record = r;
      return false;
    }
    for (int n = 0; n < 4; ++n) coefficients[4 * r + n] = fields.value[n];
    (void)std::fgets(line.data(), line_size, file);
  }
  return true;
}

}  // namespace

void read_syn_window(SynthesisWindow& coefficients) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenTableFile("dewindow"), std::fclose);
  if (!file) window_table_failed("Please check synthesis window table 'dewindow'\n");
  const char* fault = nullptr;
  int record = 0;
  if (parse_window(file.get(), coefficients, fault, record)) return;
  if (fault != nullptr) window_table_failed(fault);
  console_release_for_stdout();
  std::printf("Bad coefficient in synthesis window table, record %d\n", record);
  end_process(1);
}

bool read_syn_window_quietly(SynthesisWindow& coefficients) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_table_file(table_file_path("dewindow")).file,
                                                              std::fclose);
  const char* fault = nullptr;
  int record = 0;
  return file && parse_window(file.get(), coefficients, fault, record);
}

// ---------------------------------------------------------------------------
// Set-up and the straightforward step

void synthesis_setup(SynthesisState& state) {
  state.buf = mem_alloc<SynthesisHistory>("BB");
  state.filter = mem_alloc<SynthesisMatrix>("NN");
  create_syn_filter(*state.filter);
  state.window = mem_alloc<SynthesisWindow>("WIN");
  read_syn_window(*state.window);
  state.inputs = mem_alloc<SynthesisInputs>("BB");
  state.bufOffset = 64;
  state.init = false;
  synthesis_make_plan(state);
}

bool synthesis_setup_quietly(SynthesisState& state) {
  auto window = std::make_unique<SynthesisWindow>();
  if (!read_syn_window_quietly(*window)) return false;
  state.buf = std::make_unique<SynthesisHistory>();
  state.filter = std::make_unique<SynthesisMatrix>();
  create_syn_filter(*state.filter);
  state.window = std::move(window);
  state.inputs = std::make_unique<SynthesisInputs>();
  state.bufOffset = 64;
  state.init = false;
  synthesis_make_plan(state);
  return true;
}

void synthesis_copy_setup(SynthesisState& to, const SynthesisState& from) {
  to.buf = std::make_unique<SynthesisHistory>();
  to.filter = std::make_unique<SynthesisMatrix>(*from.filter);
  to.window = std::make_unique<SynthesisWindow>(*from.window);
  to.inputs = std::make_unique<SynthesisInputs>();
  to.plan = from.plan;
  to.check = from.check;
  to.bufOffset = 64;
  to.exact_outputs = 0;
  to.init = false;
}

void synthesis_advance(SynthesisState& state, int blocks) {
  state.bufOffset = (state.bufOffset - 64 * (blocks & 15)) & 1023;
}

void synthesis_state_reset(SynthesisState& state) {
  mem_free(state.buf);
  mem_free(state.filter);
  mem_free(state.window);
  mem_free(state.inputs);
  state.exact_outputs = 0;
  state.bufOffset = 64;
  state.init = true;
}

void synthesis_values(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                      std::array<double, 32>& values) {
  if (state.init) synthesis_setup(state);
  if (channel == 0) state.bufOffset = (state.bufOffset - 64) & 1023;
  const int bufOffset = state.bufOffset;
  auto& v = (*state.buf)[channel];
  const SynthesisMatrix& n = *state.filter;
  const SynthesisWindow& dw = *state.window;

  for (int i = 0; i < 64; ++i) {
    double sum = 0.0;
    for (int k = 0; k < 32; ++k) sum += sample[k] * n[i][k];
    v[bufOffset + i] = sum;
  }

  // The standard's vector U takes, for each 64-value block i / 2 of V, its
  // first 32 values (even i) or its last 32 (odd i).
  for (int j = 0; j < 32; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) sum += dw[j + 32 * i] * v[(j + 32 * i + 64 * ((i + 1) / 2) + bufOffset) & 1023];
    values[j] = sum;
  }
}

int SubBandSynthesis_reference(SynthesisState& state, const std::array<double, 32>& sample, int channel,
                               std::array<std::int16_t, 32>& pcm) {
  std::array<double, 32> values;
  synthesis_values(state, sample, channel, values);
  int clips = 0;
  for (int j = 0; j < 32; ++j) {
    // Truncated toward zero, then clipped to 16 bits. The comparisons come
    // first, on the double: a value beyond every integer type, or NaN (which
    // gives 0), never reaches the conversion.
    const double x = values[j] * 32768;
    if (x >= 32768.0) {
      pcm[j] = 32767;
      ++clips;
    } else if (x <= -32769.0) {
      pcm[j] = -32768;
      ++clips;
    } else {
      pcm[j] = std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(static_cast<std::int32_t>(x));
    }
  }
  return clips;
}

SynthesisState process_synthesis;

void synthesis_reset() { synthesis_state_reset(process_synthesis); }
