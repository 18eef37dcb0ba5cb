/*
 * Turns a sequence of decoded frames and their PCM audio into one SVG picture with heat maps of
 * allocation and scale factors, a spectrogram, rows of event marks and a time axis.
 * PictureRecorder folds the frames into columns, joining neighbours in pairs when there are too
 * many, and keeps the sample range of a frame in a queue so that pump can assign FFT windows to
 * the columns whose frames they cover. Frames must arrive in stream order, while audio may come
 * before or after them because a window waits for both. render flushes the waiting windows and
 * closes the recorder, after which add_frame and add_audio take nothing more. picture_layout
 * derives the geometry from the frame count alone, by the same doubling rule as the recorder, so
 * the two agree on the number of columns.
 */
#include "picture.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>

#include "common.h"
#include "subs.h"

namespace {

// FFT length in samples. kHop is half of it, so neighbouring windows overlap by half, and kLines
// is the half of the spectrum that a real signal fills with distinct lines.
constexpr int kWindow = 1024;
constexpr int kHop = 512;
constexpr int kLines = 512;
// Means "no scale factor". It lies just above the largest drawn index, 62, so it loses against any
// real index wherever the minimum is taken.
constexpr std::uint8_t kNoScalefactor = 63;

// A full-scale sine centred on a line, Hann-windowed, has the power
// (1024 / 4)^2: the spectrogram shows 10 log10(power) less this, in dB.
const double kFullScaleDb = 20.0 * std::log10(kWindow / 4.0);
// Spectrogram colours: steps of 3 dB from -81 dB (the FFT's floor of 0.0005
// is -81.2 dB) to 0 dB and above.
constexpr double kSpectrumBottomDb = -81.0;
constexpr double kSpectrumStepDb = 3.0;
constexpr int kSpectrumLevels = kPictureSpectrumLevels;

// ---------------------------------------------------------------------------
// Colours

struct Rgb {
  // Components run from 0 to 255. They are doubles so that mixing two anchors rounds once, at the
  // end.
  double r, g, b;
};

// Piecewise linear through evenly spaced anchors, t in [0, 1].
template <std::size_t N>
std::string ramp(const std::array<Rgb, N>& anchors, double t) {
  // With five anchors, t = 0.3 becomes 1.2, which is anchor 1 plus 0.2 of the way to anchor 2.
  t = std::clamp(t, 0.0, 1.0) * static_cast<double>(N - 1);
  // At t = 1 the index would be N - 1 and i + 1 would lie past the end. Held at N - 2, f becomes 1
  // and the mix gives the last anchor exactly. This needs at least two anchors.
  const std::size_t i = std::min(static_cast<std::size_t>(t), N - 2);
  const double f = t - static_cast<double>(i);
  const auto mix = [&](double a, double b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
  // Room for the hash sign, six hex digits and the terminating zero, which suffices while the
  // anchors stay within 0 to 255.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", mix(anchors[i].r, anchors[i + 1].r),
                mix(anchors[i].g, anchors[i + 1].g), mix(anchors[i].b, anchors[i + 1].b));
  return text;
}

// Perceptually even scales: blue-green-yellow for codes, black-red-yellow for levels.
constexpr std::array<Rgb, 5> kCodeScale = {{{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}}};
constexpr std::array<Rgb, 6> kLevelScale = {
    {{0, 0, 4}, {66, 10, 104}, {147, 38, 103}, {221, 81, 58}, {252, 165, 10}, {252, 255, 164}}};

const char* const kBackground = "#ffffff";
const char* const kEmptyCell = kPictureEmptyCell;
const char* const kNotRead = kPictureNotRead;
const char* const kInk = "#222222";
const char* const kFaint = "#777777";


struct EventKind {
  const char* name;
  const char* colour;
};
// The position of an entry is its bit number in the event masks and its row in the events panel,
// so entries must keep the order of the event bits.
constexpr std::array<EventKind, kPictureEventKinds> kEventKinds = {{
    {"layer", "#1f77b4"},
    {"mode", "#9467bd"},
    {"bit rate", "#17becf"},
    {"sampling rate", "#2ca02c"},
    {"table reload", "#8c564b"},
    {"concealed", "#d62728"},
    {"slot distance", "#ff7f0e"},
    {"clipped", "#e377c2"},
    {"sync in ancillary", "#bcbd22"},
}};

// ---------------------------------------------------------------------------
// Text

void append_number(std::string& out, long long value) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

std::string number(long long value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // snprintf limits the text to 63 characters; a longer result is cut rather than written past the
  // buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Up to three decimals, trailing zeros cut: 44.1, 48, 22.05.
std::string short_decimal(double value) {
  std::string text = fixed(value, 3);
  while (!text.empty() && text.back() == '0') text.pop_back();
  // The zeros are cut only up to the point, so 100 goes from "100.000" to "100." and then to
  // "100", keeping the zeros of the whole part.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Length of the well-formed UTF-8 sequence at `i` whose code point XML
// allows, or 0.
std::size_t xml_char_length(const std::string& s, std::size_t i) {
  // char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  // XML 1.0 allows no control characters below 0x20 other than tab, line feed and carriage return,
  // not even in escaped form.
  if (lead < 0x80) return (lead >= 0x20 || lead == 0x09 || lead == 0x0a || lead == 0x0d) ? 1 : 0;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // 0xc0 and 0xc1 could begin only overlong forms of ASCII characters. They end in the final else,
  // as do stray continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as malformed. The test must precede the
  // loop, which reads the following bytes.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i + k) & 0x3fu);
  }
  // Rejects overlong forms and values past the end of Unicode: e0 80 80 decodes to 0 in three
  // bytes, and f4 90 80 80 to 0x110000.
  const bool shortest = (length == 2 && code >= 0x80) || (length == 3 && code >= 0x800) ||
                        (length == 4 && code >= 0x10000 && code <= 0x10ffff);
  // Leaves out the surrogates 0xd800 to 0xdfff and the two values 0xfffe and 0xffff, which XML
  // excludes.
  const bool allowed = (code < 0xd800 || (code >= 0xe000 && code <= 0xfffd) || code >= 0x10000);
  return shortest && allowed ? length : 0;
}

// `s` as XML character data: markup characters escaped, line breaks and tabs
// as spaces, bytes that are no allowed UTF-8 character as '?'; at most
// `limit` characters, then an ellipsis.
std::string xml_text(const std::string& s, std::size_t limit = 200) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Counts input characters before escaping, so an ampersand is one character although it is
    // written as five. A string of exactly `limit` characters ends the loop first and gets no
    // ellipsis.
    if (characters++ == limit) {
      out += "\u2026";
      break;
    }
    const std::size_t length = xml_char_length(s, i);
    if (length == 0) {
      out += '?';
      // Advances by one byte, not by the length the lead byte promised, so that a valid character
      // right after a broken sequence is still found. A three-byte character cut after two bytes
      // gives two question marks.
      ++i;
      continue;
    }
    if (length == 1) {
      switch (s[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t':
        case '\n':
        case '\r': out += ' '; break;
        default: out += s[i];
      }
    } else {
      out.append(s, i, length);
    }
    i += length;
  }
  return out;
}

std::string layer_text(int layer) {
  // layer_names is indexed from 0, layers are numbered from 1. Values outside 1 to 3 must not
  // reach the table.
  if (layer >= 1 && layer <= 3) return std::string("Layer ") + layer_names[static_cast<std::size_t>(layer - 1)];
  return layer == 4 ? "reserved layer" : "layer " + number(layer);
}

std::string mode_text(int mode) {
  constexpr std::array<const char*, 4> names = {"stereo", "joint stereo", "dual channel", "single channel"};
  return mode >= 0 && mode <= 3 ? names[static_cast<std::size_t>(mode)] : "mode " + number(mode);
}

std::string rate_text(double hz) { return hz > 0.0 ? short_decimal(hz / 1000.0) + " kHz" : "reserved rate"; }

std::string bitrate_text(int layer, int index) {
  // Guards both table indices below. Layer 4, which layer_text calls reserved, has no row in the
  // bit rate table and ends here.
  if (layer < 1 || layer > 3 || index < 0 || index > 15) return "bit rate ?";
  // Index 0 states no rate and 15 is not a valid index, so neither is looked up as a number of
  // kbit/s.
  if (index == 0) return "free format";
  if (index == 15) return "bit rate index 15";
  return number(bitrate[static_cast<std::size_t>(layer - 1)][static_cast<std::size_t>(index)]) + " kbit/s";
}

std::string seconds_text(double seconds, double step, bool minutes) {
  if (minutes) {
    // Rounds to whole seconds before splitting, so that the seconds part cannot come out as 60:
    // 119.7 becomes 120 and then 2:00.
    const long long whole = std::llround(seconds);
    std::string out = number(whole / 60) + ":";
    if (whole % 60 < 10) out += '0';
    return out + number(whole % 60);
  }
  // Just enough decimals to tell neighbouring labels apart: a step of 0.2 needs one, a step of
  // 0.05 two. Steps below 0.01 get three.
  const int decimals = step >= 1.0 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
  return fixed(seconds, decimals);
}

// The smallest of 1, 2, 5 times a power of ten that is at least `least`.
double nice_step(double least) {
  // The negated comparison also catches NaN, for which every ordinary comparison is false. Such
  // input gets the step 1, so loops that advance by the result still make progress.
  if (!(least > 0.0) || !std::isfinite(least)) return 1.0;
  // The power of ten at or below `least`. For 30 this is 10; the candidates are then 10, 20 and
  // 50, and 50 is the first that is large enough.
  double step = std::pow(10.0, std::floor(std::log10(least)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    // The small tolerance keeps a value that is already nice, but came out a hair too large
    // through rounding, from being pushed to the next factor.
    if (step * factor >= least * (1.0 - 1e-9)) return step * factor;
  }
  return step * 10.0;
}

// Steps of the time axis: as nice_step below a minute, then whole minutes
// that divide an hour, then hours.
double time_step(double least) {
  // Up to 30 the result of nice_step is at most 50 seconds. Beyond that it could give 100 or 200
  // seconds, which make poor minute marks; 100 gives 120 here instead. NaN also takes this branch.
  if (!(least > 30.0)) return nice_step(least);
  for (const double minutes : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0}) {
    if (minutes * 60.0 >= least) return minutes * 60.0;
  }
  return 3600.0 * nice_step(least / 3600.0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because a wrapped sum would put the end of a range below its start.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Folds the right neighbour `from` into `into`. Peaks survive the merge: the larger allocation,
// the smaller scale factor index and the larger power. Only the end time is taken over, so `from`
// must follow `into` directly in time.
void combine(PictureRecorder::Column& into, const PictureRecorder::Column& from) {
  for (std::size_t ch = 0; ch < 2; ++ch) {
    for (std::size_t sb = 0; sb < 32; ++sb) {
      into.allocation[ch][sb] = std::max(into.allocation[ch][sb], from.allocation[ch][sb]);
      into.scalefactor[ch][sb] = std::min(into.scalefactor[ch][sb], from.scalefactor[ch][sb]);
    }
  }
  for (std::size_t r = 0; r < into.power.size(); ++r) into.power[r] = std::max(into.power[r], from.power[r]);
  into.events |= from.events;
  into.side_info = into.side_info || from.side_info;
  into.audio = into.audio || from.audio;
  into.end_seconds = from.end_seconds;
}

PictureRecorder::Column empty_column(double seconds) {
  PictureRecorder::Column column;
  // The scale factors are combined by minimum, so they must start at the "none" value; starting at
  // 0 would show the loudest index everywhere.
  for (auto& channel : column.scalefactor) channel.fill(kNoScalefactor);
  column.start_seconds = seconds;
  column.end_seconds = seconds;
  return column;
}

int spectrum_level(float power) {
  // The lower bound of 1e-30 keeps log10 away from zero; silence becomes about -300 dB and is
  // clamped to level 0. A full-scale sine centred on a line has power 65536, or 48.2 dB, and lands
  // on 0 dB.
  return picture_spectrum_level(10.0 * std::log10(std::max(static_cast<double>(power), 1e-30)) - kFullScaleDb);
}

// ---------------------------------------------------------------------------
// Drawing

struct Svg {
  // The SVG text built so far. Methods append in call order, which is also the painting order:
  // later elements cover earlier ones.
  std::string out;

  // `content` and the attribute strings go in unescaped, so text from outside must pass through
  // xml_text first. The size is left out when it is 12, because the root element sets that.
  void text(int x, int y, const std::string& content, const char* anchor = "start", int size = 12,
            const char* colour = kInk, const char* weight = nullptr) {
    out += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
    if (std::strcmp(anchor, "start") != 0) out += std::string(" text-anchor=\"") + anchor + "\"";
    if (size != 12) out += " font-size=\"" + number(size) + "\"";
    if (std::strcmp(colour, kInk) != 0) out += std::string(" fill=\"") + colour + "\"";
    if (weight != nullptr) out += std::string(" font-weight=\"") + weight + "\"";
    out += ">" + content + "</text>\n";
  }
  void rect(int x, int y, int w, int h, const std::string& fill) {
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" fill=\"" + fill + "\"/>\n";
  }
  // A one-pixel frame just outside the cells [x, x + w) x [y, y + h).
  void frame(int x, int y, int w, int h) {
    // A one-pixel stroke centred on x - 0.5 fills exactly pixel column x - 1. The extra pixel of
    // width puts the opposite side on column x + w, so the cells themselves stay uncovered.
    out += "<rect x=\"" + fixed(x - 0.5, 1) + "\" y=\"" + fixed(y - 0.5, 1) + "\" width=\"" + number(w + 1) +
           "\" height=\"" + number(h + 1) + "\" fill=\"none\" stroke=\"#9a9a9a\"/>\n";
  }
  void line(int x1, int y1, int x2, int y2, const char* colour = kFaint) {
    // Adding half a pixel puts the stroke in the middle of a pixel row or column; on whole
    // coordinates it would straddle two.
    out += "<line x1=\"" + fixed(x1 + 0.5, 1) + "\" y1=\"" + fixed(y1 + 0.5, 1) + "\" x2=\"" + fixed(x2 + 0.5, 1) +
           "\" y2=\"" + fixed(y2 + 0.5, 1) + "\" stroke=\"" + colour + "\"/>\n";
  }

  // A grid of `rows` x `columns` levels (row 0 at the top, 0 = nothing drawn)
  // at (x0, y0) in cells of cw x rh pixels, in colours[level]. Each run of
  // equal levels along a row is one horizontal stroke one row tall, and all
  // strokes of a level are one path, in cell units.
  void grid(const std::vector<std::uint8_t>& levels, int rows, std::size_t columns, int x0, int y0, int cw,
            int rh, const std::vector<std::string>& colours) {
    // One path per level, with the row it last drew in and the column where its pen stopped. These
    // let the next run of that level use a short relative move.
    std::vector<std::string> paths(colours.size());
    std::vector<int> path_row(colours.size(), -1);
    std::vector<std::size_t> pen(colours.size(), 0);
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t* row = levels.data() + static_cast<std::size_t>(r) * columns;
      for (std::size_t c = 0; c < columns;) {
        const std::uint8_t level = row[c];
        std::size_t end = c + 1;
        while (end < columns && row[end] == level) ++end;
        // Level 0 is left to the background painted beforehand, and a level without a colour is
        // skipped, which keeps the three vectors within bounds.
        if (level != 0 && level < colours.size()) {
          std::string& d = paths[level];
          // The first run in a row moves absolutely, to the middle of the row so that a stroke one
          // unit thick fills it. Later runs move relative to the pen. Level 5 in columns 3, 4 and
          // 8 of row 2 gives M3 2.5h2m3 0h1.
          if (path_row[level] != r) {
            d += 'M';
            append_number(d, static_cast<long long>(c));
            d += ' ';
            append_number(d, r);
            d += ".5";
          } else {
            d += 'm';
            append_number(d, static_cast<long long>(c - pen[level]));
            d += " 0";
          }
          d += 'h';
          append_number(d, static_cast<long long>(end - c));
          path_row[level] = r;
          pen[level] = end;
        }
        c = end;
      }
    }
    // The scaling turns cell units into pixels. Because all strokes are horizontal, their
    // thickness of 1 grows to the row height `rh`.
    out += "<g transform=\"translate(" + number(x0) + " " + number(y0) + ") scale(" + number(cw) + " " +
           number(rh) + ")\" fill=\"none\" stroke-width=\"1\">\n";
    // Cells never overlap, so the order in which the levels are written does not change the
    // picture.
    for (std::size_t level = 1; level < colours.size(); ++level) {
      if (!paths[level].empty()) out += "<path stroke=\"" + colours[level] + "\" d=\"" + paths[level] + "\"/>\n";
    }
    out += "</g>\n";
  }
};

// Runs of consecutive columns for which `pick` holds: calls draw(first, count).
template <typename Pick, typename Draw>
void column_runs(std::size_t columns, Pick pick, Draw draw) {
  for (std::size_t c = 0; c < columns;) {
    if (!pick(c)) {
      ++c;
      continue;
    }
    // Extends the run as far as `pick` allows, so `draw` receives a count of at least 1 and no two
    // runs touch. `pick` may be called twice for a column and should have no side effects.
    std::size_t end = c + 1;
    while (end < columns && pick(end)) ++end;
    draw(c, end - c);
    c = end;
  }
}

}  // namespace

// Spreads codes 1 to 15 over the whole scale: 1 gives the first anchor, 8 the middle, 15 the last.
// Code 0 would be clamped to the colour of 1, so callers paint it as an empty cell.
std::string picture_allocation_colour(int code) { return ramp(kCodeScale, (code - 1) / 14.0); }
// Reversed, since a small index means a loud sub-band: 0 gets the brightest colour and 62 the
// darkest.
std::string picture_scalefactor_colour(int index) { return ramp(kLevelScale, 1.0 - index / 62.0); }
std::string picture_spectrum_colour(int level) { return ramp(kLevelScale, level / double(kSpectrumLevels - 1)); }

// Rounds down to a step of 3 dB: -81 and -79 give level 0, -78 gives level 1. Clamping happens on
// the double, before the cast, so that infinities are in range when converted. NaN is caught first
// because clamping would not remove it.
int picture_spectrum_level(double db) {
  if (std::isnan(db)) return 0;
  const double step = std::floor((db - kSpectrumBottomDb) / kSpectrumStepDb);
  return static_cast<int>(std::clamp(step, 0.0, double(kSpectrumLevels - 1)));
}

// Kinds outside the table give black here and an empty name in picture_event_name, so callers need
// no range check.
const char* picture_event_colour(int kind) {
  return kind >= 0 && kind < kPictureEventKinds ? kEventKinds[static_cast<std::size_t>(kind)].colour : "#000000";
}

const char* picture_event_name(int kind) {
  return kind >= 0 && kind < kPictureEventKinds ? kEventKinds[static_cast<std::size_t>(kind)].name : "";
}

// Computes positions in pixels from the frame count and channel count only. The panels are stacked
// from the top, each placed from the one before, so changing a height or gap moves everything
// below it.
PictureLayout picture_layout(std::uint64_t frames, int channels) {
  PictureLayout layout;
  layout.frames_per_column = 1;
  // Rounds the division up, so a partly filled last column counts. Doubling matches
  // PictureRecorder::merge_columns; any other growth would make the layout's column count differ
  // from the recorded columns.
  while ((frames + layout.frames_per_column - 1) / layout.frames_per_column > kPictureMaxColumns) {
    layout.frames_per_column *= 2;
  }
  // Without frames there is still one column, which keeps the width division below valid and gives
  // the panels something to frame.
  layout.columns = std::max<std::size_t>(
      1, static_cast<std::size_t>((frames + layout.frames_per_column - 1) / layout.frames_per_column));
  // Short streams get wide columns, up to 128 pixels. The division rounds down, so the plot stays
  // within kPictureMaxColumns pixels.
  layout.column_width = static_cast<int>(std::clamp<std::size_t>(kPictureMaxColumns / layout.columns, 1, 128));
  layout.channels = channels >= 2 ? 2 : 1;
  layout.plot_left = 128;
  layout.plot_width = static_cast<int>(layout.columns) * layout.column_width;
  // At least three pixels, so that a single event in a one-pixel column remains visible.
  layout.event_mark_width = std::max(layout.column_width, 3);
  const int heat_height = layout.channels * layout.band_height + (layout.channels - 1) * layout.band_gap;
  const int panel_gap = 40;  // room for the next panel's heading
  layout.allocation_top = 128;
  layout.scalefactor_top = layout.allocation_top + heat_height + panel_gap;
  layout.spectrum_top = layout.scalefactor_top + heat_height + panel_gap;
  layout.events_top = layout.spectrum_top + layout.spectrum_height + panel_gap;
  // Legends right of the plot, but not over the panels' headings.
  layout.legend_left = std::max(layout.plot_left + layout.plot_width + 62, layout.plot_left + 660);
  layout.width = layout.legend_left + 150;
  layout.height = layout.events_top + kPictureEventKinds * layout.event_row_height + 56;
  return layout;
}

// ---------------------------------------------------------------------------
// Recorder

void PictureRecorder::History::note(const std::string& value) {
  // Compares with the latest value, not with all those kept, so A, B, A counts as two changes.
  if (!values.empty() && value == last) return;
  if (!values.empty()) ++changes;
  // Stores the first three values only, which bounds the memory and the heading for a stream that
  // changes constantly; `last` and `changes` stand for the rest.
  if (values.size() < 3) values.push_back(value);
  last = value;
}

std::string PictureRecorder::History::text() const {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : " \u2192 ") + values[i];
  // changes + 1 is the number of values noted. Four values give the first three, the last and "(3
  // changes)"; from five on an ellipsis marks the gap. At least one value must have been noted,
  // which render ensures by asking only when there are frames.
  if (changes + 1 > values.size()) {
    if (changes + 1 > values.size() + 1) out += " \u2192 \u2026";
    out += " \u2192 " + last + " (" + number(static_cast<long long>(changes)) + " changes)";
  }
  return out;
}

// Adds one frame to the current column, the running time and the queue of sample ranges. The frame
// number is its position in the sequence of calls, so frames must be given in stream order.
void PictureRecorder::add_frame(const PictureFrame& frame) {
  if (finished_) return;
  const std::uint64_t index = frames_++;
  // A new column starts at the time reached before this frame. Frame numbers grow by one, so at
  // most one column is missing.
  if (index / frames_per_column_ >= columns_.size()) columns_.push_back(empty_column(seconds_));
  Column& column = columns_[static_cast<std::size_t>(index / frames_per_column_)];

  // Bits beyond the known kinds are dropped. The change bits are added to what the caller
  // reported; the first frame has no predecessor and so gets none from here.
  unsigned events = frame.events & ((1u << kPictureEventKinds) - 1);
  if (have_previous_) {
    if (frame.layer != previous_.layer) events |= kEventLayerChange;
    if (frame.mode != previous_.mode) events |= kEventModeChange;
    if (frame.bitrate_index != previous_.bitrate_index) events |= kEventBitrateChange;
    if (frame.sampling_frequency != previous_.sampling_frequency) events |= kEventRateChange;
  }
  column.events |= events;
  // Counted per frame before any merging, so the totals beside the rows stay exact when several
  // frames share a column.
  for (int kind = 0; kind < kPictureEventKinds; ++kind) {
    if ((events >> kind) & 1u) ++event_counts_[static_cast<std::size_t>(kind)];
  }

  const int channels = frame.channels >= 2 ? 2 : 1;
  // Only ever grows: one two-channel frame in a mono stream is enough to give the picture two
  // bands.
  channels_ = std::max(channels_, channels);
  // Frames without side information leave the column's flag alone. A column in which no frame had
  // any is painted as not read, which differs from a real allocation of 0.
  if (frame.has_side_info) {
    column.side_info = true;
    for (std::size_t ch = 0; ch < static_cast<std::size_t>(channels); ++ch) {
      for (std::size_t sb = 0; sb < 32; ++sb) {
        // Codes are capped at 15 because render uses them directly as an index into 16 colours.
        const std::uint8_t code = std::min<std::uint8_t>(frame.allocation[ch][sb], 15);
        const std::uint8_t index = std::min(frame.scalefactor[ch][sb], kNoScalefactor);
        column.allocation[ch][sb] = std::max(column.allocation[ch][sb], code);
        column.scalefactor[ch][sb] = std::min(column.scalefactor[ch][sb], index);
      }
    }
  }

  // Time advances by the frame's own length: 1152 samples at 48000 Hz add 0.024 s. A frame without
  // a usable rate takes no time but still appears in its column.
  if (frame.rate_hz > 0.0 && std::isfinite(frame.rate_hz)) seconds_ += static_cast<double>(frame.samples) / frame.rate_hz;
  column.end_seconds = seconds_;

  layers_.note(layer_text(frame.layer));
  rates_.note(rate_text(frame.rate_hz));
  modes_.note(mode_text(frame.mode));
  bitrates_.note(bitrate_text(frame.layer, frame.bitrate_index));
  previous_ = frame;
  have_previous_ = true;

  // Stores the frame number rather than the column, because a merge changes which column a frame
  // belongs to. Frames without samples cannot own any audio and are left out.
  if (frame.samples > 0) spans_.push_back({frame.first_sample, saturating_add(frame.first_sample, frame.samples), index});
  // Must come after the last use of `column`, since merging replaces the vector that the reference
  // points into.
  if (columns_.size() > kPictureMaxColumns) merge_columns();
  pump(false);
}

// `count` covers the samples of all channels together; an incomplete last sample frame is dropped.
// Returns false after render or for a channel count other than 1 or 2, and true without effect
// when there is no whole frame.
bool PictureRecorder::add_audio(const std::int16_t* samples, std::size_t count, int channels) {
  if (finished_ || (channels != 1 && channels != 2)) return false;
  const std::size_t frames = count / static_cast<std::size_t>(channels);
  if (frames == 0) return true;
  if (channels == 1) {
    mono_audio_ = true;
    for (std::size_t i = 0; i < frames; ++i) mix_.push_back(static_cast<float>(samples[i] / 32768.0));
  } else {
    stereo_audio_ = true;
    for (std::size_t i = 0; i < frames; ++i) {
      // Dividing by 65536 averages and scales in one step: two samples of 16384 give 0.5. The sum
      // is formed as int, so two extreme samples do not overflow.
      mix_.push_back(static_cast<float>((samples[2 * i] + samples[2 * i + 1]) / 65536.0));
    }
  }
  // Counts sample frames since the start of the audio. The frames' first_sample must use the same
  // scale, as pump compares the two directly.
  audio_end_ += frames;
  pump(false);
  return true;
}

void PictureRecorder::merge_columns() {
  std::vector<Column> merged;
  merged.reserve((columns_.size() + 1) / 2);
  // Pairs start at even columns, so old column k becomes k / 2, which agrees with dividing the
  // frame number by the doubled frames_per_column_. An odd last column is kept alone and fills up
  // with later frames.
  for (std::size_t i = 0; i < columns_.size(); i += 2) {
    merged.push_back(columns_[i]);
    if (i + 1 < columns_.size()) combine(merged.back(), columns_[i + 1]);
  }
  columns_ = std::move(merged);
  frames_per_column_ *= 2;
}

void PictureRecorder::pump(bool finishing) {
  // The window centred at c stands for the samples [c - 256, c + 256) (the
  // first one from 0, the last one up to the end of the audio) and shows in
  // the columns of all frames that have some of them: each frame, however
  // short, gets at least one window. A window waits for the audio up to
  // c + 512 and for the frames up to the end of its samples, unless no more
  // come.
  while (audio_end_ > 0 && (next_centre_ < audio_end_ || next_centre_ == kHop)) {
    const bool last = next_centre_ + kHop >= audio_end_;
    if (!finishing && audio_end_ < next_centre_ + kHop) return;
    // The ranges join without gaps: the first window covers samples 0 to 767, the one centred at
    // 1024 covers 768 to 1279.
    const std::uint64_t low = next_centre_ == kHop ? 0 : next_centre_ - kHop / 2;
    // With 2000 samples the last centre is 1536, whose range would end at 1792; it is stretched to
    // 2000 so that frames near the end still get a spectrum.
    const std::uint64_t high = last && finishing ? std::max(next_centre_ + kHop / 2, audio_end_) : next_centre_ + kHop / 2;
    // `low` never decreases, so spans that end at or before it are finished. The last one dropped
    // is remembered for audio that continues beyond the final frame.
    while (!spans_.empty() && spans_.front().end <= low) {
      last_span_frame_ = spans_.front().frame;
      spans_.pop_front();
    }
    // Only the last span is checked, which relies on the spans being queued in ascending sample
    // order.
    if (!finishing && (spans_.empty() || spans_.back().end < high)) return;

    std::array<float, kWindow> power{};
    bool computed = false;
    std::uint64_t last_column = UINT64_MAX;
    // Gives this window's spectrum to the column of `frame`. The FFT runs at the first column that
    // needs it and is then reused. Several frames in one column follow each other, so comparing
    // with the last column is enough to avoid repeats.
    const auto give = [&](std::uint64_t frame) {
      const std::uint64_t column = frame / frames_per_column_;
      if (column == last_column || column >= columns_.size()) return;
      if (!computed) {
        run_window(power);
        computed = true;
      }
      Column& c = columns_[static_cast<std::size_t>(column)];
      c.audio = true;
      // Each row keeps the louder of two neighbouring FFT lines, 2r and 2r + 1, and the loudest
      // window seen so far.
      for (std::size_t r = 0; r < c.power.size(); ++r) c.power[r] = std::max({c.power[r], power[2 * r], power[2 * r + 1]});
      last_column = column;
    };
    bool given = false;
    for (const AudioSpan& span : spans_) {
      // Spans ascend, so no later one can overlap the range either.
      if (span.first >= high) break;
      if (span.end > low) {
        give(span.frame);
        given = true;
      }
    }
    // Samples outside every frame: the next frame's, else the latest one's.
    if (!given && !spans_.empty()) {
      give(spans_.front().frame);
    } else if (!given && last_span_frame_) {
      give(*last_span_frame_);
    }

    next_centre_ += kHop;
    // The last window may reach back 512 samples more.
    while (!mix_.empty() && mix_base_ + 2 * kHop < next_centre_) {
      // A window starts 512 samples before its centre, or at most 1024 before when moved back at
      // the end of the audio. Samples older than that are no longer needed.
      mix_.pop_front();
      // mix_base_ is the absolute position of the first sample kept in mix_, so it must advance
      // with each removal or run_window would read shifted audio.
      ++mix_base_;
    }
  }
}

// The power spectrum of the window centred at next_centre_; at the end of
// the audio the window is moved back to end with it, and only audio shorter
// than the window is padded with zeros.
void PictureRecorder::run_window(std::array<float, 1024>& power) const {
  // Built once, on first use. It divides by the window length, not the length less one, which is
  // the periodic form suited to spectra.
  static const std::array<float, kWindow> hann = [] {
    std::array<float, kWindow> w{};
    for (int n = 0; n < kWindow; ++n) {
      w[static_cast<std::size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kWindow));
    }
    return w;
  }();
  std::uint64_t start = next_centre_ - kHop;
  // With 1500 samples, the window centred at 1024 would end at 1536, so it starts at 476 instead
  // of 512.
  if (start + kWindow > audio_end_) start = audio_end_ >= kWindow ? audio_end_ - kWindow : 0;
  std::array<float, kWindow> re{};
  std::array<float, kWindow> im{};
  std::array<float, kWindow> angle{};
  for (std::size_t n = 0; n < kWindow; ++n) {
    const std::uint64_t sample = start + n;
    // Positions outside the kept audio stay zero, as for the tail of audio shorter than one
    // window.
    if (sample < mix_base_ || sample >= audio_end_) continue;
    re[n] = mix_[static_cast<std::size_t>(sample - mix_base_)] * hann[n];
  }
  // `re` and `im` are scratch input of the transform and `angle` is not used afterwards; only
  // `power` goes back to pump.
  fft(re.data(), im.data(), power.data(), angle.data(), kWindow);
}

// Renders before opening the file, so the recorder is finished even when the file cannot be
// created. False with a message in `error` if creating, writing or closing fails.
bool PictureRecorder::write(const std::string& path, const std::string& title, std::string& error) {
  const std::string svg = render(title);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  // Closes in either case. Buffered data may reach the disk only now, so a full disk can show up
  // here although fwrite reported success.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string PictureRecorder::render(const std::string& title) {
  // The waiting windows are flushed once; a second call draws the same data again, with its own
  // title.
  if (!finished_) {
    pump(true);
    finished_ = true;
  }
  const PictureLayout layout = picture_layout(frames_, channels_);
  std::vector<Column> columns = columns_;
  // The counts already agree whenever there are frames. Without any, this supplies the single
  // empty column that the layout expects.
  columns.resize(layout.columns, empty_column(seconds_));
  const std::size_t ncols = layout.columns;
  const int cw = layout.column_width;
  const int x0 = layout.plot_left;
  const int plot_right = x0 + layout.plot_width;
  const int legend_x = layout.legend_left;

  Svg svg;
  std::string& out = svg.out;
  out.reserve(1 << 16);
  const std::string w = number(layout.width);
  const std::string h = number(layout.height);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" font-size=\"12\"" +
         " shape-rendering=\"crispEdges\">\n";

  // Heading.
  std::string heading = xml_text(title);
  if (frames_ == 0) {
    heading += heading.empty() ? "no frames" : " \u2014 no frames";
  } else {
    // The title and the stream facts are escaped separately, each with its own length limit, and
    // must not be escaped again when inserted below.
    heading += (heading.empty() ? "" : " \u2014 ") + xml_text(layers_.text() + " \u00b7 " + rates_.text() + " \u00b7 " +
                                                                modes_.text() + " \u00b7 " + bitrates_.text(), 400);
  }
  out += "<title>" + heading + "</title>\n";
  svg.rect(0, 0, layout.width, layout.height, kBackground);
  {
    // Squeezed into the width when longer than about 10 pixels a character.
    std::size_t characters = 0;
    bool entity = false;  // inside &...;, which is one character
    for (const char byte : heading) {
      // Skips UTF-8 continuation bytes and the inside of an entity, so a, an escaped ampersand and
      // b count as three characters.
      if (!entity) characters += (static_cast<unsigned char>(byte) & 0xc0u) != 0x80u;
      entity = byte == '&' || (entity && byte != ';');
    }
    // Leaves a margin of 16 pixels on both sides, matching the x position of the heading.
    const int room = layout.width - 32;
    const std::string fit = characters * 10 > static_cast<std::size_t>(room)
                                ? " textLength=\"" + number(room) + "\" lengthAdjust=\"spacingAndGlyphs\""
                                : "";
    out += "<text x=\"16\" y=\"28\" font-size=\"17\" font-weight=\"bold\" fill=\"" + std::string(kInk) + "\"" +
           fit + ">" + heading + "</text>\n";
  }
  const char* audio_source = mono_audio_ && stereo_audio_ ? "the mean of both channels (channel 0 where mono)"
                             : stereo_audio_              ? "the mean of both channels, (left + right) / 2"
                             : mono_audio_                ? "channel 0 (mono)"
                                                          : "no decoded audio";
  std::string caption = number(static_cast<long long>(frames_)) + " frames, " + fixed(seconds_, 2) +
                        " s of decoded audio; " + number(static_cast<long long>(layout.frames_per_column)) +
                        (layout.frames_per_column == 1 ? " frame" : " frames") +
                        " per column (largest allocation, smallest scale factor index, loudest spectrum, any event)";
  svg.text(16, 48, caption, "start", 12, kFaint);
  svg.text(16, 64, std::string("Spectrogram of ") + audio_source + ": 1024-point FFT, Hann window, hop 512", "start",
           12, kFaint);

  // Frame numbers above the panels.
  const int axis_top = layout.allocation_top - 36;
  {
    const double px_per_frame = static_cast<double>(cw) / static_cast<double>(layout.frames_per_column);
    // Labels stand at least 80 pixels apart. One-pixel columns of four frames give 0.25 pixels a
    // frame, so at least 320 frames, rounded up to 500. The lower bound of 1 keeps the labels at
    // whole frames.
    const double step = std::max(1.0, nice_step(80.0 / px_per_frame));
    svg.line(x0, axis_top, plot_right - 1, axis_top);
    svg.text(x0 - 8, axis_top - 4, "frame", "end", 11, kFaint);
    for (double f = 0.0; f <= static_cast<double>(frames_) && f * px_per_frame <= layout.plot_width; f += step) {
      const int x = x0 + static_cast<int>(std::lround(f * px_per_frame));
      svg.line(x, axis_top - 4, x, axis_top);
      svg.text(x, axis_top - 7, number(static_cast<long long>(f)), "middle", 11, kFaint);
    }
  }

  // Draws one band per channel in layers: the empty background, the unread columns, the coloured
  // cells, then the frame. `level_of` returns 0 for a cell to be left as background, else an index
  // into `colours`.
  const auto heat_panel = [&](int top, const std::string& name, auto level_of,
                              const std::vector<std::string>& colours) {
    svg.text(x0, top - 10, name, "start", 13, kInk, "bold");
    for (int ch = 0; ch < layout.channels; ++ch) {
      const int band = layout.band_top(top, ch);
      svg.rect(x0, band, layout.plot_width, layout.band_height, kEmptyCell);
      column_runs(
          ncols, [&](std::size_t c) { return !columns[c].side_info; },
          [&](std::size_t first, std::size_t count) {
            svg.rect(layout.column_x(first), band, static_cast<int>(count) * cw, layout.band_height, kNotRead);
          });
      std::vector<std::uint8_t> levels(32 * ncols, 0);
      for (std::size_t c = 0; c < ncols; ++c) {
        for (int sb = 0; sb < 32; ++sb) {
          // Row 0 of the grid is at the top, so sub-band 31 goes there and sub-band 0 to the
          // bottom, as the tick labels expect.
          levels[static_cast<std::size_t>(31 - sb) * ncols + c] = level_of(columns[c], ch, sb);
        }
      }
      svg.grid(levels, 32, ncols, x0, band, cw, layout.subband_height, colours);
      svg.frame(x0, band, layout.plot_width, layout.band_height);
      const std::string label = layout.channels == 1 ? "channel 0" : ch == 0 ? "channel 0" : "channel 1";
      svg.text(12, band + layout.band_height / 2 - 2, label, "start", 12, kInk, "bold");
      svg.text(12, band + layout.band_height / 2 + 12, "sub-band", "start", 11, kFaint);
      for (const int sb : {0, 8, 16, 24, 31}) {
        const int y = layout.subband_y(top, ch, sb) + layout.subband_height / 2;
        svg.line(x0 - 4, y, x0 - 1, y);
        svg.text(x0 - 7, y + 4, number(sb), "end", 10, kFaint);
      }
    }
  };
  const auto swatch_key = [&](int x, int y, const char* fill, const std::string& label) {
    svg.rect(x, y - 9, 10, 10, fill);
    svg.frame(x, y - 9, 10, 10);
    svg.text(x + 15, y, label, "start", 11, kFaint);
  };

  // Bit allocation.
  {
    std::vector<std::string> colours(16);
    // The code is itself the level. Entry 0 stays an empty string, which is fine because grid
    // never draws level 0.
    for (int code = 1; code <= 15; ++code) colours[static_cast<std::size_t>(code)] = picture_allocation_colour(code);
    heat_panel(layout.allocation_top, "Bit allocation code",
               [](const Column& c, int ch, int sb) -> std::uint8_t {
                 return c.allocation[static_cast<std::size_t>(ch)][static_cast<std::size_t>(sb)];
               },
               colours);
    swatch_key(x0 + 180, layout.allocation_top - 10, kEmptyCell, "0: nothing allocated");
    swatch_key(x0 + 330, layout.allocation_top - 10, kNotRead, "not read (Layer III, reserved)");
    const int top = layout.allocation_top;
    svg.text(legend_x, top - 10, "code", "start", 11, kFaint);
    for (int code = 15; code >= 1; --code) {
      const int y = top + (15 - code) * 8;
      svg.rect(legend_x, y, 14, 8, colours[static_cast<std::size_t>(code)]);
      if (code == 15 || code == 10 || code == 5 || code == 1) svg.text(legend_x + 20, y + 8, number(code), "start", 11);
    }
    svg.frame(legend_x, top, 14, 120);
  }

  // Scale factors.
  {
    std::vector<std::string> colours(64);
    // Shifted by one, because level 0 is reserved for "no scale factor" while index 0 is a real
    // value.
    for (int index = 0; index <= 62; ++index) colours[static_cast<std::size_t>(index + 1)] = picture_scalefactor_colour(index);
    heat_panel(layout.scalefactor_top, "Scale factor index (small = loud), smallest over the parts",
               [](const Column& c, int ch, int sb) -> std::uint8_t {
                 const std::uint8_t index = c.scalefactor[static_cast<std::size_t>(ch)][static_cast<std::size_t>(sb)];
                 return index >= kNoScalefactor ? 0 : static_cast<std::uint8_t>(index + 1);
               },
               colours);
    const int top = layout.scalefactor_top;
    svg.text(legend_x, top - 10, "index", "start", 11, kFaint);
    for (int index = 0; index <= 62; ++index) {
      svg.rect(legend_x, top + index * 2, 14, 2, colours[static_cast<std::size_t>(index + 1)]);
    }
    svg.frame(legend_x, top, 14, 126);
    for (const int index : {0, 21, 42, 62}) {
      // A scale factor of index i is 2^(1 - i/3): 2 dB less per step.
      const double db = 20.0 * std::log10(2.0) * (1.0 - index / 3.0);
      svg.text(legend_x + 20, top + index * 2 + 5, number(index) + " (" + fixed(db, 0) + " dB)", "start", 11);
    }
  }

  // Spectrogram.
  {
    const int top = layout.spectrum_top;
    svg.text(x0, top - 10, "Spectrogram, lines 0\u2013511, loudest in column", "start", 13, kInk, "bold");
    svg.rect(x0, top, layout.plot_width, layout.spectrum_height, kEmptyCell);
    std::vector<std::string> colours(kSpectrumLevels);
    for (int level = 0; level < kSpectrumLevels; ++level) colours[static_cast<std::size_t>(level)] = picture_spectrum_colour(level);
    column_runs(
        ncols, [&](std::size_t c) { return columns[c].audio; },
        [&](std::size_t first, std::size_t count) {
          // Columns with audio are first filled with the colour of level 0, since grid leaves that
          // level out. Silence thus looks different from a column that had no audio.
          svg.rect(layout.column_x(first), top, static_cast<int>(count) * cw, layout.spectrum_height, colours[0]);
        });
    const int rows = layout.spectrum_height;
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(rows) * ncols, 0);
    for (std::size_t c = 0; c < ncols; ++c) {
      if (!columns[c].audio) continue;
      for (int r = 0; r < rows; ++r) {
        levels[static_cast<std::size_t>(rows - 1 - r) * ncols + c] =
            static_cast<std::uint8_t>(spectrum_level(columns[c].power[static_cast<std::size_t>(r)]));
      }
    }
    svg.grid(levels, rows, ncols, x0, top, cw, 1, colours);
    svg.frame(x0, top, layout.plot_width, rows);
    svg.text(12, top + rows / 2 - 2, stereo_audio_ ? "mean of" : mono_audio_ ? "channel 0" : "no audio", "start", 12,
             kInk, "bold");
    if (stereo_audio_) svg.text(12, top + rows / 2 + 12, "channels", "start", 12, kInk, "bold");
    svg.text(12, top + rows / 2 + 26, "line", "start", 11, kFaint);
    for (const int line : {0, 128, 256, 384, 511}) {
      const int y = layout.line_y(line);
      svg.line(x0 - 4, y, x0 - 1, y);
      svg.text(x0 - 7, y + 4, number(line), "end", 10, kFaint);
    }
    // Frequencies, when one sampling rate holds for the whole stream.
    if (rates_.changes == 0 && !rates_.values.empty() && previous_.rate_hz > 0.0) {
      // At 48000 Hz a line is 46.875 Hz wide.
      const double hz_per_line = previous_.rate_hz / kWindow;
      // Asks for at least 64 pixel rows between labels, at two lines a row. At 48000 Hz that is
      // 6000 Hz, rounded up to steps of 10 kHz.
      const double step = nice_step(64.0 * 2.0 * hz_per_line);
      for (double f = 0.0; f / hz_per_line < kLines; f += step) {
        const int y = layout.line_y(static_cast<int>(f / hz_per_line));
        svg.line(plot_right, y, plot_right + 3, y);
        svg.text(plot_right + 6, y + 4, short_decimal(f / 1000.0), "start", 10, kFaint);
      }
      svg.text(plot_right + 6, top - 10, "kHz", "start", 11, kFaint);
    }
    svg.text(legend_x, top - 10, "dB", "start", 11, kFaint);
    const int swatch = 8;
    for (int level = kSpectrumLevels - 1; level >= 0; --level) {
      const int y = top + (kSpectrumLevels - 1 - level) * swatch;
      svg.rect(legend_x, y, 14, swatch, colours[static_cast<std::size_t>(level)]);
    }
    svg.frame(legend_x, top, 14, kSpectrumLevels * swatch);
    for (int db = 0; db >= -80; db -= 20) {
      // The same mapping as picture_spectrum_level without rounding down: -20 dB lies at level
      // 20.33, so its label stands a third of a swatch above the top of swatch 20.
      const int y = top + static_cast<int>((kSpectrumLevels - 1 - (db - kSpectrumBottomDb) / kSpectrumStepDb) * swatch);
      svg.text(legend_x + 20, y + 4, number(db), "start", 11);
    }
    svg.text(legend_x, top + kSpectrumLevels * swatch + 14, "0 dB: full-scale", "start", 10, kFaint);
    svg.text(legend_x, top + kSpectrumLevels * swatch + 26, "sine; 10\u00b7log10", "start", 10, kFaint);
    // The figure 48.2 is kFullScaleDb, written out by hand; it must be changed together with
    // kWindow.
    svg.text(legend_x, top + kSpectrumLevels * swatch + 38, "power \u2212 48.2", "start", 10, kFaint);
  }

  // Events.
  {
    const int top = layout.events_top;
    const int rh = layout.event_row_height;
    svg.text(x0, top - 10, "Events (marked where any frame of the column has one)", "start", 13, kInk, "bold");
    svg.text(legend_x, top - 10, "frames", "start", 11, kFaint);
    const int mark = layout.event_mark_width;
    for (int kind = 0; kind < kPictureEventKinds; ++kind) {
      const EventKind& k = kEventKinds[static_cast<std::size_t>(kind)];
      const int y = layout.event_y(kind);
      svg.rect(x0, y, layout.plot_width, rh, kind % 2 == 0 ? "#f4f4f4" : "#fbfbfb");
      svg.rect(x0 - 14, y + 2, 9, rh - 4, k.colour);
      svg.text(x0 - 18, y + rh - 2, k.name, "end", 11);
      const unsigned bit = 1u << kind;
      std::string d;
      column_runs(
          ncols, [&](std::size_t c) { return (columns[c].events & bit) != 0; },
          [&](std::size_t first, std::size_t count) {
            d += 'M';
            append_number(d, layout.column_x(first));
            d += ' ';
            append_number(d, y + rh / 2);
            d += 'h';
            // The last column of a run contributes the full mark width. With one-pixel columns,
            // four in a row give 3 + 3 = 6 pixels, and a single one gives 3.
            append_number(d, static_cast<long long>(count - 1) * cw + mark);
          });
      if (!d.empty()) {
        out += std::string("<path fill=\"none\" stroke=\"") + k.colour + "\" stroke-width=\"" + number(rh - 2) +
               "\" d=\"" + d + "\"/>\n";
      }
      svg.text(legend_x, y + rh - 2, number(static_cast<long long>(event_counts_[static_cast<std::size_t>(kind)])),
               "start", 11, event_counts_[static_cast<std::size_t>(kind)] != 0 ? kInk : kFaint);
    }
    svg.frame(x0, top, layout.plot_width, kPictureEventKinds * rh);
  }

  // Seconds below.
  {
    const int axis = layout.events_top + kPictureEventKinds * layout.event_row_height + 4;
    svg.line(x0, axis, plot_right - 1, axis);
    if (seconds_ > 0.0) {
      // Minutes are used when the labels are a minute or more apart, or the stream lasts ten
      // minutes or longer.
      const bool minutes = time_step(80.0 * seconds_ / layout.plot_width) >= 60.0 || seconds_ >= 600.0;
      svg.text(x0 - 24, axis + 17, minutes ? "m:ss" : "seconds", "end", 11, kFaint);
      const double step = time_step(80.0 * seconds_ / layout.plot_width);
      std::size_t c = 0;
      // The small tolerance keeps the label at the very end from being lost to rounding in the
      // repeated additions.
      for (double t = 0.0; t <= seconds_ + 1e-9; t += step) {
        while (c + 1 < ncols && columns[c].end_seconds <= t) ++c;
        const Column& column = columns[c];
        const double span = column.end_seconds - column.start_seconds;
        // Columns hold equal numbers of frames but not always equal time, so each label is placed
        // in proportion within its own column. A column without duration puts it at the left edge.
        const double within = span > 0.0 ? std::clamp((t - column.start_seconds) / span, 0.0, 1.0) : 0.0;
        const int x = layout.column_x(c) + static_cast<int>(std::lround(within * cw));
        svg.line(x, axis, x, axis + 4);
        svg.text(x, axis + 17, seconds_text(t, step, minutes), "middle", 11, kFaint);
      }
    }
  }

  out += "</svg>\n";
  // `out` is a reference into `svg`, so a plain return would copy the whole document.
  return std::move(out);
}

// ---------------------------------------------------------------------------

namespace {

// Frames first, then the audio in pieces, so that the recorder holds only
// about a window of it at a time.
void record(const PictureInput& input, PictureRecorder& recorder) {
  for (const PictureFrame& frame : input.frames) recorder.add_frame(frame);
  // Any other channel count draws the picture without a spectrogram; write_picture refuses such
  // audio before it gets here.
  if (input.audio_channels != 1 && input.audio_channels != 2) return;
  // A multiple of the channel count, so no piece ends in the middle of a sample frame.
  const std::size_t piece = 65536 * static_cast<std::size_t>(input.audio_channels);
  for (std::size_t at = 0; at < input.audio.size(); at += piece) {
    recorder.add_audio(input.audio.data() + at, std::min(piece, input.audio.size() - at), input.audio_channels);
  }
}

}  // namespace

std::string picture_svg(const PictureInput& input) {
  PictureRecorder recorder;
  record(input, recorder);
  return recorder.render(input.title);
}

bool write_picture(const PictureInput& input, const std::string& path, std::string& error) {
  // The channel count matters only when there is audio; with none, any value is accepted.
  if (!input.audio.empty() && input.audio_channels != 1 && input.audio_channels != 2) {
    error = "the audio has " + number(input.audio_channels) + " channels, not 1 or 2";
    return false;
  }
  PictureRecorder recorder;
  record(input, recorder);
  return recorder.write(path, input.title, error);
}
