// A picture of a stream as one SVG file: per frame the bit allocation and the
// scale factors of every sub-band and channel as heat maps, a spectrogram of
// the decoded audio, and a strip of events, over one time axis (frames
// rightward, in frame numbers above and in seconds below).
//
// The caller fills plain records, frame by frame and with the decoded audio,
// either all at once (PictureInput, write_picture) or as it walks the stream
// (PictureRecorder). Long streams are summarised into at most
// kPictureMaxColumns columns of 2^n frames each; a column shows the largest
// allocation code, the smallest scale factor index and the loudest power of
// each spectral line among its frames, and every kind of event that one of
// its frames has. The recorder keeps only the columns and about one FFT
// window of audio, so a stream of any length takes a few MiB.
//
// Geometry is fixed in pixels (PictureLayout), so that a test or a script can
// find the row of a sub-band or of an event kind and the column of a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// Bits of PictureFrame::events. The four header changes are also found by the
// picture itself, by comparing each frame's header codes with the previous
// frame's; the others only the decoder knows.
enum PictureEvent : unsigned {
  kEventLayerChange = 1u << 0,      // layer differs from the previous frame's
  kEventModeChange = 1u << 1,       // mode differs
  kEventBitrateChange = 1u << 2,    // bitrate index differs
  kEventRateChange = 1u << 3,       // sampling frequency differs
  kEventTableReload = 1u << 4,      // a Layer II allocation table was (re)loaded
  kEventConcealed = 1u << 5,        // check word mismatch: the frame was concealed
  kEventSlotMessage = 1u << 6,      // distance from the previous sync word not whole slots
  kEventClipped = 1u << 7,          // a decoded sample was clipped to 16 bits
  kEventSyncInAncillary = 1u << 8,  // the announced frame end passed over a sync pattern in ancillary data
};
inline constexpr int kPictureEventKinds = 9;
// Label of event kind 0..8 (bit 1 << kind) as the events strip shows it.
const char* picture_event_name(int kind);

// One frame as the inspector walked it.
struct PictureFrame {
  int layer = 2;                  // 1..4: the header's layer number (4 = reserved)
  int mode = 0;                   // 0..3
  int bitrate_index = 0;          // header codes
  int sampling_frequency = 0;
  int channels = 2;               // 1 or 2
  bool has_side_info = false;     // a Layer I/II frame whose allocation and scale factors were read
  std::array<std::array<std::uint8_t, 32>, 2> allocation{};  // [ch][sb] allocation codes (0 = none)
  // [ch][sb] smallest scale factor index over the frame's parts (0..62; 0 is
  // the loudest), 63 where nothing is allocated.
  std::array<std::array<std::uint8_t, 32>, 2> scalefactor{};
  std::uint64_t first_sample = 0;  // position of the frame's first decoded sample frame in the audio
  std::uint64_t samples = 0;       // decoded sample frames (0 for Layer III and reserved)
  double rate_hz = 0.0;            // sampling rate; 0 when reserved
  unsigned events = 0;             // PictureEvent bits
};

// A whole stream at once.
struct PictureInput {
  std::vector<PictureFrame> frames;
  std::vector<std::int16_t> audio;  // decoded samples, channels interleaved
  int audio_channels = 2;           // 1 or 2
  std::string title;                // any bytes; shown escaped, invalid UTF-8 as '?'
};

inline constexpr std::size_t kPictureMaxColumns = 1600;

// Colours, as "#rrggbb". Heat-map cells that show nothing keep a panel's
// background: kPictureEmptyCell where nothing is allocated (or, in the
// spectrogram, where there is no audio), kPictureNotRead where a frame's side
// information was not read.
inline constexpr const char* kPictureEmptyCell = "#ececec";
inline constexpr const char* kPictureNotRead = "#c8c8c8";
std::string picture_allocation_colour(int code);    // codes 1..15: dark blue, green, yellow
std::string picture_scalefactor_colour(int index);  // indices 0..62: 0 (loud) pale yellow, 62 black
// The spectrogram shows 10 log10(power) - 48.16 dB (0 dB: a full-scale sine
// centred on a line) in kPictureSpectrumLevels steps of 3 dB: level 0 below
// -78 dB, which holds the FFT's floor of 0.0005 (-81.2 dB), up to level 27 at
// 0 dB and above. Colours black, red, yellow like the scale factors'.
inline constexpr int kPictureSpectrumLevels = 28;
int picture_spectrum_level(double db);
std::string picture_spectrum_colour(int level);
const char* picture_event_colour(int kind);  // kinds 0..8

// Pixel geometry of a picture. x grows rightward, y downward; every
// coordinate is the top or left edge of a cell, which spans the given width
// and height.
struct PictureLayout {
  std::size_t columns = 0;               // columns drawn (at least 1)
  std::uint64_t frames_per_column = 1;   // a power of two
  int column_width = 1;                  // pixels per column
  int channels = 1;                      // channel bands in each heat map: 1 or 2
  int plot_left = 0;                     // x of column 0
  int plot_width = 0;                    // columns * column_width
  int subband_height = 4;                // a row of the heat maps
  int band_height = 128;                 // 32 sub-bands
  int band_gap = 10;                     // between the bands of channel 0 and 1
  int allocation_top = 0;                // top of channel 0's allocation band
  int scalefactor_top = 0;               // top of channel 0's scale factor band
  int spectrum_top = 0;                  // top of the spectrogram (line 511)
  int spectrum_height = 256;             // two spectral lines per pixel row
  int events_top = 0;                    // top of the events strip
  int event_row_height = 12;
  int event_mark_width = 3;              // from the column's left edge: the column, at least 3 pixels
  int legend_left = 0;                   // x of the colour scales and the event counts
  int width = 0;                         // of the whole picture
  int height = 0;

  int column_x(std::size_t column) const { return plot_left + static_cast<int>(column) * column_width; }
  // Column of frame number `frame` (counted from 0).
  std::size_t frame_column(std::uint64_t frame) const {
    return static_cast<std::size_t>(frame / frames_per_column);
  }
  int band_top(int panel_top, int channel) const { return panel_top + channel * (band_height + band_gap); }
  // Top of the row of sub-band `subband` (0 at the bottom of its band).
  int subband_y(int panel_top, int channel, int subband) const {
    return band_top(panel_top, channel) + (31 - subband) * subband_height;
  }
  // Pixel row that shows spectral line `line` (0..511, 0 at the bottom).
  int line_y(int line) const { return spectrum_top + spectrum_height - 1 - line / 2; }
  int event_y(int kind) const { return events_top + kind * event_row_height; }
};

// The geometry of the picture of `frames` frames, `channels` (1 or 2) being
// the most channels of any of them.
PictureLayout picture_layout(std::uint64_t frames, int channels);

// Gathers a stream frame by frame and writes its picture.
class PictureRecorder {
 public:
  // Frames in stream order; their first_sample positions should grow.
  void add_frame(const PictureFrame& frame);
  // Decoded audio in order, `count` samples of `channels` (1 or 2)
  // interleaved; a trailing part of a sample frame is dropped. False, with
  // nothing taken, for another number of channels.
  bool add_audio(const std::int16_t* samples, std::size_t count, int channels);
  // Finishes the spectrogram and returns the picture. After that the
  // recorder takes no more frames or audio.
  std::string render(const std::string& title);
  // render() into the file `path`; false with a message when it cannot be written.
  bool write(const std::string& path, const std::string& title, std::string& error);

  // One column's summary of its frames.
  struct Column {
    std::array<std::array<std::uint8_t, 32>, 2> allocation{};  // largest code
    std::array<std::array<std::uint8_t, 32>, 2> scalefactor{};  // smallest index, 63 = none
    std::array<float, 256> power{};  // largest power of lines 2r and 2r+1 over the windows; 0 = none
    unsigned events = 0;
    bool side_info = false;   // some frame's side information was read
    bool audio = false;       // some FFT window shows in it
    double start_seconds = 0.0;
    double end_seconds = 0.0;
  };

 private:
  struct AudioSpan {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t frame = 0;
  };
  // What the title says about one header field: its values in order, repeats merged.
  struct History {
    std::vector<std::string> values;  // the first few distinct runs
    std::string last;
    std::uint64_t changes = 0;
    void note(const std::string& value);
    std::string text() const;
  };

  void merge_columns();
  void pump(bool finishing);
  void run_window(std::array<float, 1024>& power) const;

  std::vector<Column> columns_;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_per_column_ = 1;
  int channels_ = 1;
  double seconds_ = 0.0;
  bool have_previous_ = false;
  PictureFrame previous_{};
  History layers_, rates_, modes_, bitrates_;
  bool mono_audio_ = false;
  bool stereo_audio_ = false;
  bool finished_ = false;
  std::array<std::uint64_t, kPictureEventKinds> event_counts_{};  // frames with each kind

  // Spectrogram: windows of 1024 samples of the mono mix, centred at
  // multiples of 512 from 512 on; the window centred at c covers
  // [c - 512, c + 512) and shows in the columns of the frames that hold any
  // of [c - 256, c + 256).
  std::deque<AudioSpan> spans_;        // frames with audio not yet passed by the windows
  std::deque<float> mix_;              // mono mix from sample mix_base_ on
  std::uint64_t mix_base_ = 0;
  std::uint64_t audio_end_ = 0;        // sample frames received
  std::uint64_t next_centre_ = 512;
  std::optional<std::uint64_t> last_span_frame_;  // the latest frame passed by the windows
};

// The picture of `input` as SVG text.
std::string picture_svg(const PictureInput& input);
// Writes it to `path`; false with a message when the input's audio channels
// are not 1 or 2 or the file cannot be written.
bool write_picture(const PictureInput& input, const std::string& path, std::string& error);
