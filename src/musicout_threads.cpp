// The frame loop on several threads, with the output, messages and order of
// the sequential loop (musicout_loop.cpp).
//
// - The main thread walks the stream as the sequential loop does (sync
//   searches, announced frame ends, headers, check words, side information)
//   and takes each decoded frame's sample data out of the reader, bit for bit
//   as the sequential decoding would read it, into a job. Jobs are grouped
//   into stretches of consecutive frames for the workers. It goes through
//   the steps of each frame that print only now and then itself (the slot
//   message, the header setup with its table lines and fatal ends, the first
//   header), after the output has caught up with it, and hands the output
//   the rest.
// - The workers decode the stretches (musicout_workers.cpp).
// - The output (musicout_output.cpp) writes each frame's counter, samples
//   (or its concealment) and clip line in order, as the workers deliver
//   them: on a thread of its own from three threads on, else on the main
//   thread.
//
// A worker decodes a stretch on a synthesis state of its own. The state of
// the sequential run before the stretch is, for each channel, the 16 places
// of the ring (one block, or time slot, each), each holding the last block
// that the channel wrote there, relative to the ring position: the worker
// gets it by first decoding again the frames that wrote those blocks (the
// warm up), oldest first, with the ring moved on over the frames between.
// Only frames that are synthesized count: concealed frames and frames of
// other layers leave the state alone. Channel 1 is written by two-channel
// frames only, so after single-channel frames its places can hold blocks of
// frames far back, and of more than one: a stereo frame of Layer I (12
// blocks) fills 12 places, and the next one, after single-channel frames
// that moved the ring on by other than a multiple of 16 blocks, other places
// in part. The history keeps every frame that still holds a place.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common_bitstream.h"
#include "musicout_threads.h"

namespace {

using namespace threaded;

// The places of the ring that `blocks` blocks fill, the newest of them
// `back` blocks behind the newest block: bit (back + k) mod 16 for k below
// `blocks`.
std::uint32_t places_of(int back, int blocks) {
  constexpr std::uint32_t all = (1u << history_blocks) - 1;
  if (blocks >= history_blocks) return all;
  const std::uint32_t run = (1u << blocks) - 1;
  const int shift = back % history_blocks;
  return ((run << shift) | (run >> (history_blocks - shift))) & all;
}

// The synthesized frames that a warm up may need: those that hold a place
// of a channel, and, between and before those, what they span.
class History {
 public:
  void add(const Job& job) {
    entries_.push_back({job, job->blocks, job->channels});
    two_channels_seen_ = two_channels_seen_ || job->channels == 2;
    prune();
  }

  // The warm up that brings a fresh state to the sequential state after the last frame added.
  std::vector<WarmStep> recipe() const {
    std::vector<WarmStep> steps;
    Walk walk(two_channels_seen_);
    int advance = 0;
    for (auto e = entries_.rbegin(); e != entries_.rend() && walk.open(); ++e) {
      if (!walk.holds_a_place(*e) || !e->job) {
        advance += e->blocks;
        continue;
      }
      if (advance > 0) steps.push_back({nullptr, advance});
      advance = 0;
      steps.push_back({e->job, 0});
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
  }

 private:
  struct Entry {
    Job job;  // none: only its blocks count (the ring moves on over them)
    int blocks;
    int channels;
  };

  // The places still open, from the newest frame back: a frame holds a place
  // where it fills one that no newer frame fills, of channel 0 (every frame)
  // or of channel 1 (two-channel frames). Channel 1's places are all taken
  // to be open once a two-channel frame came; before that, the fresh state's
  // zeros are the sequential ones.
  class Walk {
   public:
    explicit Walk(bool two_channels) : open1_(two_channels ? (1u << history_blocks) - 1 : 0) {}
    bool open() const { return (open0_ | open1_) != 0; }
    // Whether the next older frame holds a place; moves the walk past it.
    bool holds_a_place(const Entry& e) {
      const std::uint32_t filled = places_of(back_, e.blocks);
      back_ = (back_ + e.blocks) % history_blocks;
      if (!e.job) return false;  // a frame it moves over holds none
      const bool holds = (filled & open0_) != 0 || (e.channels == 2 && (filled & open1_) != 0);
      open0_ &= ~filled;
      if (e.channels == 2) open1_ &= ~filled;
      return holds;
    }

   private:
    std::uint32_t open0_ = (1u << history_blocks) - 1;
    std::uint32_t open1_;
    int back_ = 0;
  };

  // Keeps what recipe() can reach; a frame that holds no place keeps its
  // blocks, not its data, and merges with its older neighbours that hold
  // none (only their number of blocks modulo 16 counts then). A frame that
  // holds no place now never will: newer frames only fill more places.
  void prune() {
    Walk walk(two_channels_seen_);
    std::size_t keep_from = 0;
    for (std::size_t i = entries_.size(); i-- > 0;) {
      Entry& e = entries_[i];
      if (!walk.holds_a_place(e) && e.job) {
        e.job.reset();
        e.channels = 0;
      }
      if (!walk.open()) {
        keep_from = i;
        break;
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = keep_from; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (kept > 0 && !e.job && !entries_[kept - 1].job) {
        entries_[kept - 1].blocks = (entries_[kept - 1].blocks + e.blocks) % history_blocks;
      } else {
        if (kept != i) entries_[kept] = std::move(e);
        ++kept;
      }
    }
    entries_.resize(kept);
  }

  std::deque<Entry> entries_;
  bool two_channels_seen_ = false;
};

// One pass of the frame loop as the scanner saw it.
struct ScannedFrame {
  enum class Kind : std::uint8_t {
    frame,          // a header (and, for Layer I or II, its side information and data)
    search_failed,  // the sync search met the end of the data
    end_of_data,    // the end of the data was met before a search
    setup_stops,    // the quiet setup stopped; hdr_to_frps, run next, prints why or goes on
  };
  Kind kind = Kind::frame;
  std::uint64_t distance = 0;
  FrameHeader header;
  std::uint32_t transmitted_crc = 0;
  bool concealed = false;
  Job job;  // Layer I or II frames that are decoded
};

// The Layer II tables, each read once and kept for the run.
class TableCache {
 public:
  const AllocTable* get(std::int32_t number, std::int32_t& limit) {
    Slot& slot = slots_[static_cast<std::size_t>(number & 3)];
    if (!slot.tried) {
      slot.tried = true;
      auto table = std::make_unique<AllocTable>();
      if (read_bit_alloc_quietly(number, *table, slot.limit)) slot.table = std::move(table);
    }
    limit = slot.limit;
    return slot.table.get();
  }

 private:
  struct Slot {
    bool tried = false;
    std::unique_ptr<AllocTable> table;
    std::int32_t limit = 0;
  };
  std::array<Slot, 4> slots_;
};

// The scanner: the sequential loop's reading, without a word.
class Scanner {
 public:
  Scanner(FrameLoop& loop, JobStore& store) : loop_(loop), store_(store), setup_{header_, nullptr} {
    arrays_.sample_code = std::make_unique<SampleCodeArray>();
    arrays_.fraction = std::make_unique<FractionArray>();
  }

  bool finished() const { return finished_; }

  // Scans one pass of the loop into `frame`.
  ScannedFrame next() {
    ScannedFrame frame;
    BitStream& stream = loop_.stream;
    if (end_bs(stream)) {
      frame.kind = ScannedFrame::Kind::end_of_data;
      finished_ = true;
      return frame;
    }
    skip_to_announced_end(stream, loop_.peek, loop_.sync_start, loop_.announced_bytes);
    const bool found = seek_sync(stream, 4095, 12) != 0;
    const std::uint64_t now = stream_position(stream);
    frame.distance = now - last_position_;
    last_position_ = now;
    if (!found) {
      frame.kind = ScannedFrame::Kind::search_failed;
      finished_ = true;
      return frame;
    }
    loop_.sync_start = stream_position(stream) - 12;
    decode_info(stream, setup_);
    loop_.announced_bytes = announced_frame_bytes(header_);
    frame.header = header_;
    if (!quiet_setup()) {
      frame.kind = ScannedFrame::Kind::setup_stops;
      finished_ = true;
      return frame;
    }
    if (header_.error_protection) buffer_CRC(stream, frame.transmitted_crc);
    if (header_.layer != 1 && header_.layer != 2) return frame;
    decode_side_information(stream, arrays_, setup_);
    frame.concealed = header_.error_protection && frame_check_word(setup_, arrays_) != frame.transmitted_crc;
    if (frame.concealed) return frame;
    frame.job = take_job();
    return frame;
  }

 private:
  // hdr_to_frps, with the Layer II tables from the cache; false where
  // hdr_to_frps would end the process.
  bool quiet_setup() {
    setup_.channels = header_.mode == 3 ? 1 : 2;
    if (header_.layer == 2) {
      const std::int32_t number = table_number_for(setup_);
      if (number != setup_.table_number) {
        std::int32_t limit = 0;
        const AllocTable* table = tables_.get(number, limit);
        if (table == nullptr) return false;
        setup_.alloc = std::make_unique<AllocTable>(*table);
        setup_.table_number = number;
        setup_.sub_band_limit = limit;
        table_ = table;
      }
    } else {
      setup_.sub_band_limit = 32;
    }
    setup_.joint_bound = setup_.sub_band_limit;
    if (header_.mode == 1 && !js_bound_quietly(header_.layer, header_.mode_extension, setup_.joint_bound)) return false;
    return true;
  }

  // The frame's sample data, taken out of the reader as its granules would take it.
  Job take_job() {
    Job job = store_.take();
    job->header = header_;
    job->channels = setup_.channels;
    job->joint_bound = setup_.joint_bound;
    job->sub_band_limit = setup_.sub_band_limit;
    job->table_number = setup_.table_number;
    job->table = header_.layer == 2 ? table_ : nullptr;
    job->allocation = arrays_.allocation;
    job->scfsi = arrays_.scfsi;
    job->scalefactor = arrays_.scalefactor;
    job->blocks = blocks_of(header_.layer);
    // The room for the frame's samples: a job used again mostly has it.
    job->samples.resize(frame_samples(header_.layer, frame_channels(setup_)));
    take_bits(12 * std::uint64_t{granule_code_bits(arrays_, setup_)}, *job);
    return job;
  }

  // Takes `count` bits out of the reader into the job, as getbits would take
  // them. Where they lie clear of the buffer's refill and end positions, the
  // bytes are copied as they stand and the reader moved on over them;
  // elsewhere they are taken 32 at a time.
  void take_bits(std::uint64_t count, FrameJob& job) {
    BitStream& stream = loop_.stream;
    if (count < (1U << 24) && bit_run_fits(stream, static_cast<std::uint32_t>(count))) {
      // The bits from the current one on: the current byte, if bits are left
      // in it, and the bytes below it.
      const std::int32_t first = stream.bit_index > 0 ? stream.byte_index : stream.byte_index - 1;
      job.first_bits = stream.bit_index > 0 ? stream.bit_index : 8;
      const std::uint64_t after_first = count > static_cast<std::uint64_t>(job.first_bits) ? count - job.first_bits : 0;
      const auto bytes = static_cast<std::size_t>(1 + (after_first + 7) / 8);
      job.bytes.assign(&stream.buffer[static_cast<std::size_t>(first) + 1 - bytes],
                       &stream.buffer[static_cast<std::size_t>(first) + 1]);
      end_bit_run_after(stream, begin_bit_run(stream), static_cast<std::uint32_t>(count));
      return;
    }
    // In stream order first, then turned round.
    std::vector<std::uint8_t> forward;
    forward.reserve(static_cast<std::size_t>((count + 7) / 8));
    std::uint64_t left = count;
    for (; left >= 32; left -= 32) {
      const std::uint32_t word = getbits(stream, 32);
      for (int shift = 24; shift >= 0; shift -= 8) forward.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    if (left > 0) {
      const auto bits = static_cast<std::int32_t>(left);
      const std::uint32_t word = getbits(stream, bits) << (32 - bits);
      for (int shift = 24; shift > 24 - 8 * ((bits + 7) / 8); shift -= 8)
        forward.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    job.bytes.assign(forward.rbegin(), forward.rend());
    job.first_bits = 8;
  }

  FrameLoop& loop_;
  JobStore& store_;
  FrameHeader header_;
  FrameSetup setup_;
  SampleArrays arrays_;
  TableCache tables_;
  const AllocTable* table_ = nullptr;  // the cache's copy of setup_'s table
  std::uint64_t last_position_ = 0;
  bool finished_ = false;
};

// Whether hdr_to_frps prints for `next`, the run's setup being `setup`: it
// loads a Layer II table (with its line, or its fatal end) where the table
// number changes, and ends the run where joint stereo has no bound. Nothing
// else it does prints; a mode extension that changes from frame to frame, as
// joint stereo encoders write it, changes nothing here.
bool setup_prints(const FrameSetup& setup, const FrameHeader& next) {
  FrameHeader header = next;
  FrameSetup probe{header, nullptr};
  probe.channels = next.mode == 3 ? 1 : 2;
  if (next.layer == 2 && table_number_for(probe) != setup.table_number) return true;
  std::int32_t bound = 0;
  return next.mode == 1 && !js_bound_quietly(next.layer, next.mode_extension, bound);
}

}  // namespace

bool run_frames_in_threads(FrameLoop& loop, int threads) {
  const AllocationLabel named("frame data");
  // The window table is read ahead; where it cannot be, the sequential loop
  // meets the failure where it would.
  SynthesisState setup;
  if (!synthesis_setup_quietly(setup)) return false;
  // First made, last gone: every job comes back to the store, and the
  // workers read the scanner's tables until the pool has ended them.
  JobStore store;
  Scanner scanner(loop, store);
  Pool pool(setup, loop.run.cut_band);
  // From three threads on, one of them writes the output.
  const bool output_thread = threads >= 3;
  if (pool.start(threads - (output_thread ? 2 : 1)) == 0) return false;

  History history;
  std::shared_ptr<Stretch> open;  // the stretch being filled
  const auto close_stretch = [&] {
    if (open && !open->jobs.empty()) {
      for (const Job& job : open->jobs) job->queued.store(true, std::memory_order_release);
      pool.submit(open);
    }
    open.reset();
  };
  // Blocks of the frames handed to the output and not yet written: about
  // two stretches per thread.
  const std::size_t limit = static_cast<std::size_t>(threads) * 2 * (stretch_blocks + 36);
  Output output(loop, pool, limit, close_stretch);
  if (output_thread) output.start_thread();

  FrameSetup& setup_w = loop.setup;
  FrameHeader& header_w = setup_w.header;
  LoopCounters& n = loop.n;
  // Bytes of samples the output holds once the steps handed over are done.
  std::uint64_t held = out_fifo_written_bytes() + 2 * static_cast<std::uint64_t>(output_queue().k);
  for (;;) {
    ScannedFrame frame = scanner.next();
    if (frame.job) {
      if (!open) {
        open = std::make_shared<Stretch>();
        open->warm_up = history.recipe();
      }
      open->jobs.push_back(frame.job);
      open->blocks += frame.job->blocks;
      history.add(frame.job);
      if (open->blocks >= stretch_blocks) close_stretch();
    }
    if (scanner.finished()) close_stretch();

    if (frame.kind == ScannedFrame::Kind::end_of_data) break;
    // A frame boundary, as where the sequential loop looks.
    if (interruption() != 0) {
      loop.stop = LoopStop::interrupted;
      break;
    }
    const bool found = frame.kind != ScannedFrame::Kind::search_failed;
    if (search_reports(n, found, frame.distance)) output.drain();
    if (!report_search(loop, found, frame.distance)) break;
    if (n.frame_count == 0 || setup_prints(setup_w, frame.header)) output.drain();
    header_w = frame.header;
    hdr_to_frps(setup_w);
    if (n.frame_count == 0) WriteHdr(setup_w, stdout);  // drained: a first header
    OutputStep step;
    step.count = n.frame_count++;
    if (frame.kind == ScannedFrame::Kind::setup_stops) {
      // The scanner's setup stopped where hdr_to_frps went through (a table
      // file that changed meanwhile): the sequential loop goes on from here,
      // on the stream where the scanner left it.
      output.drain();
      show_frame_counter(step.count);
      take_over_synthesis(history.recipe(), setup, loop.run.cut_band);
      run_frames(loop, true);
      return true;
    }
    if (header_w.layer == 1 || header_w.layer == 2) {
      if (!next_frame_fits(loop, held)) {
        output.push(std::move(step));
        loop.stop = LoopStop::size_limit;
        break;
      }
      take_frame_shape(n, setup_w);
      step.kind = frame.concealed ? OutputStep::Kind::concealed : OutputStep::Kind::decoded;
      step.header = header_w;
      step.channels = setup_w.channels;
      step.job = std::move(frame.job);
      step.weight = blocks_of(header_w.layer);
      held += 2 * frame_samples(header_w.layer, frame_channels(setup_w));
      note_output(n, setup_w);
    }
    output.push(std::move(step));
  }
  output.drain();
  return true;
}

namespace {

// The cores this process may run on: those of its affinity mask (a
// container or taskset may leave fewer than the machine has).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// True under a limit on the address space or the data segment below 1 GiB.
// Each further thread takes a stack (8 MiB of address space by default) and
// its share of the frames in flight, so that under a tight limit threads can
// fail for memory where the single thread, which needs least, decodes.
bool memory_limited() {
  constexpr rlim_t roomy = rlim_t{1} << 30;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < roomy) return true;
  }
  return false;
}

// A value as the refusal shows it, on one line whatever it holds: bytes
// outside printable ASCII as \xNN, a backslash or double quote after a
// backslash, and no more than its first 64 bytes, then "...".
std::string shown_value(const char* value) {
  constexpr std::size_t longest = 64;
  std::string shown;
  std::size_t i = 0;
  for (; value[i] != '\0' && i < longest; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\\' || byte == '"') {
      shown += '\\';
      shown += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown += static_cast<char>(byte);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 15];
    }
  }
  if (value[i] != '\0') shown += "...";
  return shown;
}

}  // namespace

int decoding_threads(const RunParameters& run) {
  const char* value = std::getenv("MUSICOUT_THREADS");
  if (value != nullptr && value[0] != '\0') {
    char* end = nullptr;
    const long count = std::strtol(value, &end, 10);
    const bool digits = std::all_of(value, value + std::strlen(value), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || *end != '\0' || count < 1 || count > 64) {
      std::fprintf(stderr, "MUSICOUT_THREADS must be a whole number from 1 to 64, not \"%s\"\n",
                   shown_value(value).c_str());
      end_process(1);
    }
    return static_cast<int>(count);
  }
  // Threads pay where the stream takes more than a moment: from about ten
  // seconds of audio on; shorter inputs take one thread, as do runs whose
  // memory is limited.
  struct stat input {};
  if (stat(run.input_name.c_str(), &input) != 0 || input.st_size < (1 << 18) || memory_limited()) return 1;
  return std::clamp(usable_cores(), 1, 8);
}
