// The output of the threaded frame loop: each frame's counter, samples and
// clip line, in stream order, on a thread of its own or on the main thread.
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "musicout_threads.h"

namespace threaded {

Output::~Output() {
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

void Output::start_thread() {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Output::push(OutputStep step) {
  const auto weight = static_cast<std::size_t>(step.weight);
  if (!thread_.joinable()) {
    steps_.push_back(std::move(step));
    pending_ += weight;
    if (pending_ >= limit_)
      while (pending_ > limit_ / 2) perform_front(steps_);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  throw_if_failed();
  steps_.push_back(std::move(step));
  pending_ += weight;
  if (idle_ && steps_.size() >= wake_steps) {
    idle_ = false;
    more_.notify_one();
  }
  if (pending_ < limit_) return;
  wait_until(lock, limit_ / 2);
}

void Output::drain() {
  if (!thread_.joinable()) {
    while (!steps_.empty()) perform_front(steps_);
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    throw_if_failed();
    wait_until(lock, 0);
  }
  loop_.n.sample_frames = sample_frames_;
}

void Output::throw_if_failed() const {
  if (failed_ != 0) throw ProcessEnd{failed_};
}

void Output::wait_until(std::unique_lock<std::mutex>& lock, std::size_t left) {
  lock.unlock();
  close_open_();
  // Rather than wait, the main thread decodes what the workers have not taken.
  for (;;) {
    lock.lock();
    throw_if_failed();
    if (pending_ <= left) return;
    lock.unlock();
    if (!pool_.help(main_space_)) break;
  }
  lock.lock();
  more_.notify_one();
  wake_at_ = left;
  main_waiting_ = true;
  room_.wait(lock, [this, left] { return failed_ != 0 || pending_ <= left; });
  main_waiting_ = false;
  throw_if_failed();
}

void Output::run() {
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
      const auto weight = static_cast<std::size_t>(batch.front().weight);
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
      pending_ -= weight;
      if (main_waiting_ && pending_ <= wake_at_) {
        main_waiting_ = false;
        room_.notify_one();
      }
    }
  }
}

bool Output::perform_front(std::deque<OutputStep>& steps) {
  const FrameJob* front = steps.front().job.get();
  while (front != nullptr && !Pool::is_done(*front)) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    if (thread_.joinable()) {
      // The steps handed over since this batch was taken join it, so that
      // the wait below can reach as far as it may.
      const std::lock_guard<std::mutex> lock(mutex_);
      std::move(steps_.begin(), steps_.end(), std::back_inserter(steps));
      steps_.clear();
    } else {
      // On the main thread, the stretch being filled may hold the job; and
      // the stretches that no worker has taken are decoded here.
      if (!front->queued.load(std::memory_order_acquire)) close_open_();
      if (pool_.help(main_space_)) continue;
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
  // Without a thread, the main thread counts what is done here.
  if (!thread_.joinable()) pending_ -= static_cast<std::size_t>(steps.front().weight);
  steps.pop_front();
  return true;
}

void Output::perform(OutputStep& step) {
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
  out_fifo_append(output_queue(), job.samples.data(), static_cast<int>(job.samples.size()), frame_channels(setup_),
                  loop_.output_file, sample_frames_);
  // The last granule stays, for a concealment that cannot read the output
  // back: in the rows and channels that the frame's granules write (row 0
  // in Layer I, channel 0 alone in one-channel frames); the others keep what
  // earlier frames left there, as the sequential loop's granules leave them.
  for (int ch = 0; ch < frame_channels(setup_); ++ch)
    for (int row = 0; row < frame_rows(setup_); ++row) (*loop_.arrays.pcm)[ch][row] = job.last[ch][row];
  report_clips(setup_, job.clips);
}

}  // namespace threaded
