// The frame loop on several threads, with the output, messages and order of
// the sequential loop (musicout_loop.cpp).
//
// The main thread does two things in turn:
// - The scanner walks the stream as the sequential loop does (sync searches,
//   announced frame ends, headers, check words, side information) without a
//   word, and takes each decoded frame's sample data out of the reader, bit
//   for bit as the sequential decoding would read it, into a job. Jobs are
//   grouped into stretches of consecutive frames for the workers.
// - The writer replays the scanned frames in order through the steps that
//   print (the slot message, the real header setup with its table lines and
//   fatal ends, the first header, the counter, the concealment, the clip
//   lines) and queues each frame's samples as the workers deliver them.
//
// A worker decodes a stretch on a synthesis state of its own. The state of
// the sequential run before the stretch depends only on the last 16 blocks
// (time slots) that each channel wrote, at their places relative to the ring
// position: the worker gets it by first decoding those frames again (the warm
// up), and moving the ring on over frames whose blocks no longer count. Only
// frames that are synthesized count: concealed frames and frames of other
// layers leave the state alone. Channel 1 is written by two-channel frames
// only, so after a single-channel stretch its last blocks can lie far back;
// the history keeps those frames until two-channel frames follow.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common_bitstream.h"
#include "musicout_loop.h"

namespace {

// Blocks (time slots of 32 samples per channel) that a frame synthesizes.
int blocks_of(int layer) { return layer == 1 ? 12 : 36; }
// Blocks of a channel that make a history: the window spans 16.
constexpr int history_blocks = 16;
// A stretch ends at the first frame that brings it to this many blocks: about
// 32 Layer II frames, so that the warm up (one or two frames) costs a few
// per cent.
constexpr int stretch_blocks = 1152;

// One decoded frame's sample decoding, and its result.
struct FrameJob {
  FrameHeader header;
  std::int32_t channels = 1;
  std::int32_t joint_bound = 32;
  std::int32_t sub_band_limit = 32;
  std::int32_t table_number = -1;
  const AllocTable* table = nullptr;  // the scanner's copy, read only while the run lasts
  AllocationArray allocation{};
  ScfsiArray scfsi{};
  ScalefactorArray scalefactor{};
  // The sample data as the reader hands it out, laid out as in the reader's
  // buffer (backwards): the first bit is bit `first_bits` - 1 of the last byte.
  std::vector<std::uint8_t> bytes;
  int first_bits = 8;
  int blocks = 0;
  // Set by the worker before `done`, which the output reads before them. The
  // scanner makes the room, so that every allocation of the run's jobs comes
  // from the main thread and memory stays flat however long the input.
  std::unique_ptr<std::array<std::int16_t, max_frame_samples>> samples;  // as queued: channels interleaved
  int sample_count = 0;
  PcmArray last{};  // the last granule, for a concealment that cannot read the output back
  int clips = 0;
  bool failed = false;  // the worker could not get memory
  std::atomic<bool> queued{false};  // its stretch went to the workers
  std::atomic<bool> done{false};
};
using Job = std::shared_ptr<FrameJob>;

// The run's jobs, used again rather than freed: allocated on the scanner's
// thread and freed on the others, they cost the scanner a tenth of its time.
// A job comes back when the last of its holders (the stretch, the history,
// the output) lets it go.
class JobStore {
 public:
  JobStore() = default;
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  Job take() {
    std::unique_ptr<FrameJob> job;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        job = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!job) {
      job = std::make_unique<FrameJob>();
      job->samples = std::make_unique_for_overwrite<std::array<std::int16_t, max_frame_samples>>();
      const std::lock_guard<std::mutex> lock(mutex_);
      // Room to take every job back without allocating in the deleter.
      free_.reserve(++made_);
    }
    job->clips = 0;
    job->failed = false;
    job->queued.store(false, std::memory_order_relaxed);
    job->done.store(false, std::memory_order_relaxed);
    return Job(job.release(), [this](FrameJob* back) { give_back(back); });
  }

 private:
  void give_back(FrameJob* job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.emplace_back(job);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameJob>> free_;
  std::size_t made_ = 0;
};

// A step of a warm up: decode a frame for the blocks it writes, or move the
// ring on by `advance` blocks.
struct WarmStep {
  Job job;
  int advance = 0;
};

struct Stretch {
  std::vector<WarmStep> warm_up;  // in stream order
  std::vector<Job> jobs;
  int blocks = 0;
};

// The synthesized frames that a warm up may need: the last ones that hold 16
// blocks of each channel, and, between and before those, what they span.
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
    int need0 = history_blocks;
    int need1 = two_channels_seen_ ? history_blocks : 0;
    int advance = 0;
    for (auto e = entries_.rbegin(); e != entries_.rend() && (need0 > 0 || need1 > 0); ++e) {
      const bool decode = need0 > 0 || (e->channels == 2 && need1 > 0);
      if (!decode || !e->job) {
        advance += e->blocks;
        continue;
      }
      if (advance > 0) steps.push_back({nullptr, advance});
      advance = 0;
      steps.push_back({e->job, 0});
      need0 -= e->blocks;
      if (e->channels == 2) need1 -= e->blocks;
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

  // Keeps what recipe() can reach; frames it only moves over keep their
  // blocks, not their data, and merge with their older neighbour.
  void prune() {
    int need0 = history_blocks;
    int need1 = two_channels_seen_ ? history_blocks : 0;
    std::size_t keep_from = 0;
    for (std::size_t i = entries_.size(); i-- > 0;) {
      Entry& e = entries_[i];
      const bool decode = need0 > 0 || (e.channels == 2 && need1 > 0);
      if (decode && e.job) {
        need0 -= e.blocks;
        if (e.channels == 2) need1 -= e.blocks;
      } else if (e.job) {
        e.job.reset();
        e.channels = 0;
        if (i > 0 && !entries_[i - 1].job) {
          entries_[i - 1].blocks += e.blocks;
          entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (need0 <= 0 && need1 <= 0) {
        keep_from = i;
        break;
      }
    }
    if (keep_from > 0) entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  }

  std::deque<Entry> entries_;
  bool two_channels_seen_ = false;
};

// A reader over a job's sample data in memory, laid out as the bit reader's
// buffer, with room below it so that no read reaches the refill or end
// positions (a run's loads reach 8 bytes below its last byte).
void begin_memory_stream(BitStream& stream, const FrameJob& job) {
  constexpr std::size_t room = 64;
  const std::size_t size = job.bytes.size() + room;
  if (!stream.buffer || stream.buffer_size < static_cast<std::int32_t>(size)) {
    stream.buffer = std::make_unique<std::uint8_t[]>(size);
    stream.buffer_size = static_cast<std::int32_t>(size);
  }
  std::uint8_t* const data = stream.buffer.get() + stream.buffer_size - job.bytes.size();
  if (!job.bytes.empty()) std::memcpy(data, job.bytes.data(), job.bytes.size());
  std::memset(data - room, 0, room);
  stream.file = nullptr;
  stream.total_bits = 0;
  stream.position = 0;
  stream.byte_index = stream.buffer_size - 1;
  stream.bit_index = job.first_bits;
  stream.end_of_buffer = 0;
  stream.end_of_stream = 0;
}

// What a worker decodes with: its own setup, arrays, plan, reader and state.
struct Workspace {
  FrameHeader header;
  FrameSetup setup{header, nullptr};
  SampleArrays arrays;
  SamplePlan plan;
  BitStream stream;
  SynthesisState state;
  int cut_band = 0;

  explicit Workspace(const SynthesisState& from, int cut) : cut_band(cut) {
    arrays.pcm = std::make_unique<PcmArray>();
    arrays.sample_code = std::make_unique<SampleCodeArray>();
    arrays.fraction = std::make_unique<FractionArray>();
    synthesis_copy_setup(state, from);
  }

  // Decodes the job's twelve granules and returns their clip count; puts
  // their samples in `keep` as the output queues them, where there is one (a
  // warm up only reads the job).
  int decode(const FrameJob& job, FrameJob* keep) {
    header = job.header;
    setup.channels = job.channels;
    setup.joint_bound = job.joint_bound;
    setup.sub_band_limit = job.sub_band_limit;
    if (job.table != nullptr && job.table_number != setup.table_number) {
      setup.alloc = std::make_unique<AllocTable>(*job.table);
      setup.table_number = job.table_number;
    }
    arrays.allocation = job.allocation;
    arrays.scfsi = job.scfsi;
    arrays.scalefactor = job.scalefactor;
    begin_memory_stream(stream, job);
    plan_granules(plan, arrays, setup);
    int clips = 0;
    int count = 0;
    const int rows = header.layer == 1 ? 1 : 3;
    for (int granule = 0; granule < 12; ++granule) {
      decode_granule(stream, plan, arrays, setup, granule, cut_band);
      clips += synthesize_granule(state, arrays, setup);
      if (keep != nullptr)
        count += interleave_piece(*arrays.pcm, rows, frame_channels(setup), keep->samples->data() + count);
    }
    if (keep != nullptr) {
      keep->sample_count = count;
      keep->last = *arrays.pcm;
    }
    return clips;
  }

  void warm_up(const std::vector<WarmStep>& steps) {
    for (const WarmStep& step : steps) {
      if (step.job)
        decode(*step.job, nullptr);
      else
        synthesis_advance(state, step.advance);
    }
  }
};

// The workers and the stretches waiting for them.
class Pool {
 public:
  Pool(const SynthesisState& setup, int cut_band) : setup_(setup), cut_band_(cut_band) {}

  ~Pool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts up to `count` workers with every signal blocked, as the threads
  // must leave them to the main thread; fewer when the system refuses more.
  int start(int count) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return static_cast<int>(threads_.size());
  }

  void submit(std::shared_ptr<Stretch> stretch) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(stretch));
    }
    work_.notify_one();
  }

  // Waits until `job` is done (only its worker wakes the waiter, of which
  // there is one); false when the wait was given up.
  bool wait_for(const FrameJob& job) {
    if (job.done.load(std::memory_order_acquire)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = &job;
    done_.wait(lock, [this, &job] { return cancelled_ || job.done.load(std::memory_order_acquire); });
    awaited_ = nullptr;
    return !cancelled_;
  }

  // Gives up every wait, now and later: the output is being abandoned.
  void cancel_wait() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    done_.notify_all();
  }

  static bool is_done(const FrameJob& job) { return job.done.load(std::memory_order_acquire); }

 private:
  void work() {
    std::unique_ptr<Workspace> space;
    for (;;) {
      std::shared_ptr<Stretch> stretch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        stretch = std::move(queue_.front());
        queue_.pop_front();
      }
      bool failed = false;
      try {
        if (!space) space = std::make_unique<Workspace>(setup_, cut_band_);
        synthesis_copy_setup(space->state, setup_);
        space->warm_up(stretch->warm_up);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      for (const Job& job : stretch->jobs) {
        try {
          if (!failed) job->clips = space->decode(*job, job.get());
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        job->failed = failed;
        bool awaited = false;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          job->done.store(true, std::memory_order_release);
          awaited = awaited_ == job.get();
        }
        if (awaited) done_.notify_all();
      }
    }
  }

  const SynthesisState& setup_;
  const int cut_band_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Stretch>> queue_;
  const FrameJob* awaited_ = nullptr;  // the job the output waits for
  bool stopping_ = false;
  bool cancelled_ = false;
  std::vector<std::thread> threads_;
};

// One pass of the frame loop as the scanner saw it.
struct ScannedFrame {
  enum class Kind : std::uint8_t {
    frame,          // a header (and, for Layer I or II, its side information and data)
    search_failed,  // the sync search met the end of the data
    end_of_data,    // the end of the data was met before a search
    setup_stops,    // the header's setup would end the process; the writer's own will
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
      BitRun run = begin_bit_run(stream);
      run.left = 0;
      run.end = run.start + static_cast<std::uint32_t>(count);
      end_bit_run(stream, run);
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

// Builds the sequential synthesis state from the history into the
// process-wide state, for the sequential loop to go on with.
void take_over_synthesis(const History& history, const SynthesisState& setup, int cut_band) {
  Workspace space(setup, cut_band);
  space.warm_up(history.recipe());
  SynthesisState& state = synthesis_state();
  synthesis_copy_setup(state, space.state);
  state.buf = std::move(space.state.buf);
  state.inputs = std::move(space.state.inputs);
  state.bufOffset = space.state.bufOffset;
}

// What the output does for one frame whose header was announced: its frame
// counter, then for a Layer I or II frame its samples (decoded, or in place
// of a frame whose check word failed) and its clip line.
struct OutputStep {
  enum class Kind : std::uint8_t { counter_only, decoded, concealed };
  Kind kind = Kind::counter_only;
  std::uint32_t count = 0;
  FrameHeader header;
  std::int32_t channels = 1;
  Job job;
};

// The output side of the run: each frame's counter, samples and clip line,
// in stream order, from a thread of its own where there is one (else on the
// main thread, some frames behind the scanner so that the workers run ahead).
// While it has steps to do, the output thread alone writes: the output file,
// the output queue, standard output and standard error (with the counter
// text held back for a terminal) are its, and the main thread drains it
// before it prints anything itself. A step that ends the run (a write that
// fails) prints there what the sequential loop prints and ends nothing
// else; the steps after it are dropped, and the main thread ends the run
// with the same status at its next call.
class Output {
 public:
  // `close_open` submits the stretch the scanner is filling; it runs on the
  // main thread only, before the main thread waits.
  Output(FrameLoop& loop, Pool& pool, std::size_t limit, std::function<void()> close_open)
      : loop_(loop), pool_(pool), limit_(limit), close_open_(std::move(close_open)),
        sample_frames_(loop.n.sample_frames) {}

  ~Output() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    more_.notify_one();
    if (thread_.joinable()) {
      pool_.cancel_wait();
      thread_.join();
    }
  }

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Starts the output thread with every signal blocked; without one, the
  // main thread does the steps.
  void start_thread() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // Hands over the next frame's step; waits while `limit` steps are
  // pending.
  void push(OutputStep step) {
    if (!thread_.joinable()) {
      steps_.push_back(std::move(step));
      if (steps_.size() > limit_)
        while (steps_.size() > limit_ / 2) perform_front(steps_);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    throw_if_failed();
    steps_.push_back(std::move(step));
    ++pending_;
    if (idle_ && steps_.size() >= wake_steps) {
      idle_ = false;
      more_.notify_one();
    }
    if (pending_ < limit_) return;
    wait_until(lock, limit_ / 2);
  }

  // Waits until every step handed over is done; ends the run as the step
  // that failed ended it.
  void drain() {
    if (!thread_.joinable()) {
      while (!steps_.empty()) perform_front(steps_);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      throw_if_failed();
      wait_until(lock, 0);
    }
    loop_.n.sample_frames = sample_frames_;
  }

 private:
  // Frames the output lets finish before it wakes, where it has to wait;
  // steps the scanner hands over before it wakes an idle output thread.
  static constexpr std::size_t batch_frames = 32;
  static constexpr std::size_t wake_steps = 16;

  void throw_if_failed() const {
    if (failed_ != 0) throw ProcessEnd{failed_};
  }

  // The main thread waits until at most `left` steps are pending.
  void wait_until(std::unique_lock<std::mutex>& lock, std::size_t left) {
    lock.unlock();
    close_open_();
    lock.lock();
    more_.notify_one();
    wake_at_ = left;
    main_waiting_ = true;
    room_.wait(lock, [this, left] { return failed_ != 0 || pending_ <= left; });
    main_waiting_ = false;
    throw_if_failed();
  }

  void run() {
    std::deque<OutputStep> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_ = true;
        more_.wait(lock, [this] { return stopping_.load(std::memory_order_relaxed) || !steps_.empty(); });
        idle_ = false;
        if (stopping_.load(std::memory_order_relaxed)) return;
        batch.swap(steps_);
      }
      while (!batch.empty()) {
        try {
          if (!perform_front(batch)) return;
        } catch (const ProcessEnd& end) {
          // The message and the flushes are done; the rest is dropped.
          const std::lock_guard<std::mutex> lock(mutex_);
          failed_ = end.status != 0 ? end.status : 2;
          room_.notify_one();
          return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        --pending_;
        if (main_waiting_ && pending_ <= wake_at_) {
          main_waiting_ = false;
          room_.notify_one();
        }
      }
    }
  }

  // Waits for the front step's samples and does the step; false when the
  // wait was given up (the run is being abandoned).
  bool perform_front(std::deque<OutputStep>& steps) {
    const FrameJob* front = steps.front().job.get();
    while (front != nullptr && !Pool::is_done(*front)) {
      if (stopping_.load(std::memory_order_relaxed)) return false;
      if (thread_.joinable()) {
        // The steps handed over since this batch was taken join it, so that
        // the wait below can reach as far as it may.
        const std::lock_guard<std::mutex> lock(mutex_);
        std::move(steps_.begin(), steps_.end(), std::back_inserter(steps));
        steps_.clear();
      } else if (!front->queued.load(std::memory_order_acquire)) {
        // On the main thread, the stretch being filled may hold the job.
        close_open_();
      }
      // A batch of frames finishes before this thread wakes: it waits for a
      // job some frames on (done after those of its stretch before it).
      const FrameJob* target = front;
      for (std::size_t k = std::min(steps.size(), batch_frames); k-- > 1;)
        if (const FrameJob* later = steps[k].job.get(); later && later->queued.load(std::memory_order_acquire)) {
          target = later;
          break;
        }
      if (!pool_.wait_for(*target)) return false;
    }
    perform(steps.front());
    steps.pop_front();
    return true;
  }

  void perform(OutputStep& step) {
    show_frame_counter(step.count);
    if (step.kind == OutputStep::Kind::counter_only) return;
    header_ = step.header;
    setup_.channels = step.channels;
    if (step.kind == OutputStep::Kind::concealed) {
      recover_CRC_error(*loop_.arrays.pcm, 1, setup_, loop_.output_file, sample_frames_);
      return;
    }
    FrameJob& job = *step.job;
    if (job.failed) mem_alloc_failed("PCM Samp");
    out_fifo_append(output_queue(), job.samples->data(), job.sample_count, frame_channels(setup_),
                    loop_.output_file, sample_frames_);
    // The last granule stays, for a concealment that cannot read the output back.
    *loop_.arrays.pcm = job.last;
    report_clips(setup_, job.clips);
  }

  FrameLoop& loop_;
  Pool& pool_;
  const std::size_t limit_;
  const std::function<void()> close_open_;
  FrameHeader header_;  // the shape of the frame being written
  FrameSetup setup_{header_, nullptr};
  std::uint32_t sample_frames_;
  std::deque<OutputStep> steps_;  // handed over, not yet taken (with a thread), or not yet done (without)
  std::mutex mutex_;
  std::condition_variable more_;  // steps for the output thread, or its end
  std::condition_variable room_;  // pending steps down to wake_at_, or a failure
  std::size_t pending_ = 0;       // steps handed over and not yet done
  std::size_t wake_at_ = 0;
  bool idle_ = false;
  bool main_waiting_ = false;
  int failed_ = 0;                // the status of the step that ended the run
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Whether hdr_to_frps may print for `next` after `last`: it loads a table
// (with its line) or stops the run only for fields unlike the last header's.
bool setup_fields_differ(const FrameHeader& last, const FrameHeader& next) {
  return last.version != next.version || last.layer != next.layer || last.bitrate_index != next.bitrate_index ||
         last.sampling_frequency != next.sampling_frequency || last.mode != next.mode ||
         last.mode_extension != next.mode_extension;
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
  // Frames handed to the output and not yet written: about two stretches per worker.
  const std::size_t limit = static_cast<std::size_t>(threads) * 2 * (stretch_blocks / 36 + 1);
  Output output(loop, pool, limit, close_stretch);
  if (output_thread) output.start_thread();

  FrameSetup& setup_w = loop.setup;
  FrameHeader& header_w = setup_w.header;
  LoopCounters& n = loop.n;
  // Bytes of samples the output holds once the steps handed over are done.
  std::uint64_t held = out_fifo_written_bytes() + 2 * static_cast<std::uint64_t>(output_queue().k);
  bool first_header = true;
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
    if (first_header || setup_fields_differ(header_w, frame.header)) output.drain();
    header_w = frame.header;
    first_header = false;
    hdr_to_frps(setup_w);
    if (n.frame_count == 0) WriteHdr(setup_w, stdout);  // drained: a first header
    OutputStep step;
    step.count = n.frame_count++;
    if (frame.kind == ScannedFrame::Kind::setup_stops) {
      // The scanner's setup stopped where the writer's went through (a table
      // file that changed meanwhile): the sequential loop goes on from here,
      // on the stream where the scanner left it. (Drained: a header unlike
      // the last.)
      show_frame_counter(step.count);
      take_over_synthesis(history, setup, loop.run.cut_band);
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
      held += 2 * 12 * 32 * static_cast<std::uint64_t>((header_w.layer == 1 ? 1 : 3) * frame_channels(setup_w));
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

}  // namespace

int decoding_threads(const RunParameters& run) {
  const char* value = std::getenv("MUSICOUT_THREADS");
  if (value != nullptr && value[0] != '\0') {
    char* end = nullptr;
    const long count = std::strtol(value, &end, 10);
    const bool digits = std::all_of(value, value + std::strlen(value), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || *end != '\0' || count < 1 || count > 64) {
      std::fprintf(stderr, "MUSICOUT_THREADS must be a whole number from 1 to 64, not \"%s\"\n", value);
      end_process(1);
    }
    return static_cast<int>(count);
  }
  // Threads pay where the stream takes more than a moment: from about ten
  // seconds of audio on; shorter inputs take one thread.
  struct stat input {};
  if (stat(run.input_name.c_str(), &input) != 0 || input.st_size < (1 << 18)) return 1;
  return std::clamp(usable_cores(), 1, 8);
}
