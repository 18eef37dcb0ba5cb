// The workers of the threaded frame loop: each decodes stretches of frames
// on a synthesis state of its own, warmed up first from the frames before
// the stretch (see musicout_threads.cpp).
#include <signal.h>

#include <cstring>
#include <system_error>

#include "musicout_threads.h"

namespace threaded {

namespace {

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

}  // namespace

Workspace::Workspace(const SynthesisState& from, int cut) : cut_band(cut) {
  arrays.pcm = std::make_unique<PcmArray>();
  arrays.sample_code = std::make_unique<SampleCodeArray>();
  arrays.fraction = std::make_unique<FractionArray>();
  synthesis_copy_setup(state, from);
}

int Workspace::decode(const FrameJob& job, FrameJob* keep) {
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
  std::int16_t* out = keep != nullptr ? keep->samples.data() : nullptr;
  const int rows = frame_rows(setup);
  for (int granule = 0; granule < 12; ++granule) {
    decode_granule(stream, plan, arrays, setup, granule, cut_band);
    clips += synthesize_granule(state, arrays, setup);
    if (out != nullptr) out += interleave_piece(*arrays.pcm, rows, frame_channels(setup), out);
  }
  if (keep != nullptr) keep->last = *arrays.pcm;
  return clips;
}

void Workspace::warm_up(const std::vector<WarmStep>& steps) {
  for (const WarmStep& step : steps) {
    if (step.job)
      decode(*step.job, nullptr);
    else
      synthesis_advance(state, step.advance);
  }
}

int Pool::start(int count) {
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

void Pool::work() {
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
    decode_stretch(space, *stretch);
  }
}

bool Pool::help(std::unique_ptr<Workspace>& space) {
  std::shared_ptr<Stretch> stretch;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.empty()) return false;
    stretch = std::move(queue_.front());
    queue_.pop_front();
  }
  decode_stretch(space, *stretch);
  return true;
}

void Pool::decode_stretch(std::unique_ptr<Workspace>& space, const Stretch& stretch) {
  bool failed = false;
  try {
    if (!space) space = std::make_unique<Workspace>(setup_, cut_band_);
    synthesis_copy_setup(space->state, setup_);
    space->warm_up(stretch.warm_up);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  for (const Job& job : stretch.jobs) {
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

// Builds the sequential synthesis state that `recipe` warms up to into the
// process-wide state, for the sequential loop to go on with.
void take_over_synthesis(const std::vector<WarmStep>& recipe, const SynthesisState& setup, int cut_band) {
  Workspace space(setup, cut_band);
  space.warm_up(recipe);
  SynthesisState& state = synthesis_state();
  synthesis_copy_setup(state, space.state);
  state.buf = std::move(space.state.buf);
  state.inputs = std::move(space.state.inputs);
  state.bufOffset = space.state.bufOffset;
}

}  // namespace threaded
