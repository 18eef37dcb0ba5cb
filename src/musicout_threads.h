// The parts of the threaded frame loop (musicout_threads.cpp) that its
// threads share: the frame jobs and their store, the stretches of frames, the
// workers that decode them (musicout_workers.cpp) and the output that writes
// them (musicout_output.cpp). Private to those three files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "musicout_loop.h"

namespace threaded {

// Blocks (time slots of 32 samples per channel) that a frame synthesizes.
inline int blocks_of(int layer) { return layer == 1 ? 12 : 36; }
// The samples of a frame's output, every channel counted.
inline std::size_t frame_samples(int layer, int channels) {
  return static_cast<std::size_t>(blocks_of(layer)) * 32 * static_cast<std::size_t>(channels);
}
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
  std::vector<std::int16_t> samples;  // as queued: channels interleaved; sized by the scanner to the frame
  PcmArray last{};  // the last granule, for a concealment that cannot read the output back
  int clips = 0;
  bool failed = false;              // the worker could not get memory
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
      const std::lock_guard<std::mutex> lock(mutex_);
      // Room to take every job back without allocating in the deleter.
      if (++made_ > free_.capacity()) free_.reserve(2 * made_);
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

// What a worker decodes with: its own setup, arrays, plan, reader and state.
struct Workspace {
  FrameHeader header;
  FrameSetup setup{header, nullptr};
  SampleArrays arrays;
  SamplePlan plan;
  BitStream stream;
  SynthesisState state;
  int cut_band = 0;

  Workspace(const SynthesisState& from, int cut);
  // Decodes the job's twelve granules and returns their clip count; puts
  // their samples in `keep` as the output queues them, where there is one (a
  // warm up only reads the job).
  int decode(const FrameJob& job, FrameJob* keep);
  void warm_up(const std::vector<WarmStep>& steps);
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
  int start(int count);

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

  // Decodes the next stretch that no worker has taken, on the calling thread
  // with `space` (made on first use); false when there is none.
  bool help(std::unique_ptr<Workspace>& space);

 private:
  void work();
  void decode_stretch(std::unique_ptr<Workspace>& space, const Stretch& stretch);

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

// Builds the sequential synthesis state that `recipe` warms up to into the
// process-wide state, for the sequential loop to go on with.
void take_over_synthesis(const std::vector<WarmStep>& recipe, const SynthesisState& setup, int cut_band);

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
  int weight = 12;  // what the step counts toward the output's limit: its blocks, 12 for a counter alone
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
  // main thread only, before the main thread waits (or, where it would wait,
  // decodes a stretch that no worker has taken).
  Output(FrameLoop& loop, Pool& pool, std::size_t limit, std::function<void()> close_open)
      : loop_(loop),
        pool_(pool),
        limit_(limit),
        close_open_(std::move(close_open)),
        sample_frames_(loop.n.sample_frames) {}

  ~Output();

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Starts the output thread with every signal blocked; without one, the
  // main thread does the steps.
  void start_thread();

  // Hands over the next frame's step; waits while the steps pending weigh
  // `limit` blocks or more.
  void push(OutputStep step);

  // Waits until every step handed over is done; ends the run as the step
  // that failed ended it.
  void drain();

 private:
  // Frames the output lets finish before it wakes, where it has to wait;
  // steps the scanner hands over before it wakes an idle output thread.
  static constexpr std::size_t batch_frames = 32;
  static constexpr std::size_t wake_steps = 16;

  void throw_if_failed() const;

  // The main thread waits until the steps pending weigh at most `left`.
  void wait_until(std::unique_lock<std::mutex>& lock, std::size_t left);

  void run();

  // Waits for the front step's samples and does the step; false when the
  // wait was given up (the run is being abandoned).
  bool perform_front(std::deque<OutputStep>& steps);

  void perform(OutputStep& step);

  FrameLoop& loop_;
  Pool& pool_;
  const std::size_t limit_;
  const std::function<void()> close_open_;
  std::unique_ptr<Workspace> main_space_;  // for the stretches the main thread decodes
  FrameHeader header_;  // the shape of the frame being written
  FrameSetup setup_{header_, nullptr};
  std::uint32_t sample_frames_;
  std::deque<OutputStep> steps_;  // handed over, not yet taken (with a thread), or not yet done (without)
  std::mutex mutex_;
  std::condition_variable more_;  // steps for the output thread, or its end
  std::condition_variable room_;  // pending steps down to wake_at_, or a failure
  std::size_t pending_ = 0;       // the weight of the steps handed over and not yet done
  std::size_t wake_at_ = 0;
  bool idle_ = false;
  bool main_waiting_ = false;
  int failed_ = 0;  // the status of the step that ended the run
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace threaded
