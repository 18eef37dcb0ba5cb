/*
 * Checks the queue behind out_fifo and the concealment in recover_CRC_error by writing to a real
 * file and reading it back. A test picks a layer and channel count with use(), queues granules of
 * known samples, flushes, then compares the file's bytes, decoded by to_samples(), with
 * expected(). The queue, byte order and output name live outside the fixture, so SetUp and
 * TearDown reset them around each test. Use() has to come before queueing, because it decides how
 * many samples a granule holds. Further tests run a forked child that owns stdout, and a device
 * that refuses writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common.h"
#include "decode.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// Everything written to `file` so far, read without moving its position.
Bytes contents(std::FILE* file) {
  // fstat and pread see only what has reached the descriptor, so the stdio buffer is pushed out
  // first. An empty result therefore means that out_fifo has not yet handed over any samples, not
  // that they wait in the stream.
  std::fflush(file);
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return {};
  Bytes bytes(static_cast<std::size_t>(info.st_size));
  if (pread(fileno(file), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  return bytes;
}

// Decodes byte pairs from offset `from` on; a last odd byte is dropped. Little-endian FE FF gives
// high 0xFF and low 0xFE, so 0xFFFE, which is -2.
Samples to_samples(const Bytes& bytes, std::size_t from, bool big_endian) {
  Samples samples;
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2) {
    const int high = big_endian ? bytes[i] : bytes[i + 1];
    const int low = big_endian ? bytes[i + 1] : bytes[i];
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>((high << 8) | low)));
  }
  return samples;
}

// Sample n (in output order) of test frame `frame`; no two frames share a value.
std::int16_t value(int frame, int n) { return static_cast<std::int16_t>(frame * 2311 + n - 12000); }

struct Output : testing::Test {
  FrameHeader header;
  FrameSetup setup{header, nullptr, -1, 1, 32, 32};
  PcmArray pcm{};
  std::uint32_t sample_frames = 0;
  std::FILE* file = nullptr;

  void SetUp() override {
    // A queue left over from an earlier test would otherwise be written in front of this test's
    // samples.
    out_fifo_reset();
    out_fifo_setup(false, "out.pcm");
    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no file to close.
    if (file != nullptr) std::fclose(file);
    out_fifo_reset();
    out_fifo_setup(false, "");
  }

  void use(int layer, int channels) {
    header.layer = layer;
    setup.channels = channels;
  }
  // Rows of 32 samples per channel in one granule. Twelve granules make a frame: 12 * 32 = 384
  // samples per channel in Layer I, 12 * 96 = 1152 otherwise.
  int rows() const { return header.layer == 1 ? 1 : 3; }
  int piece() const { return setup.channels * 32 * rows(); }

  // Fills pcm with granule g of the test stream (frame g / 12) and queues it.
  void queue_granule(int g) {
    const int frame = g / 12;
    const int granule = g % 12;
    // Each sample gets the number of its interleaved place in the frame. In Layer II stereo,
    // granule 1, row 0, j 0, channel 1 is sample (3 * 32 + 0) * 2 + 1 = 193. A frame has at most
    // 2304 samples, fewer than the step of 2311 in value(), so frames stay distinct.
    for (int r = 0; r < rows(); ++r)
      for (int j = 0; j < 32; ++j)
        for (int ch = 0; ch < setup.channels; ++ch)
          pcm[ch][r][j] = value(frame, ((granule * rows() + r) * 32 + j) * setup.channels + ch);
    out_fifo(pcm, rows(), setup, 0, file, sample_frames);
  }
  void queue_frame(int frame) {
    for (int g = 0; g < 12; ++g) queue_granule(frame * 12 + g);
  }
  // With the fourth argument at 1 the call writes out what is queued and does not add pcm to it.
  void flush() { out_fifo(pcm, rows(), setup, 1, file, sample_frames); }

  // The first `count` samples of test frame `frame`, as they must be written.
  Samples expected(int frame, int count = -1) const {
    Samples s;
    const int n_max = count < 0 ? 12 * piece() : count;
    for (int n = 0; n < n_max; ++n) s.push_back(value(frame, n));
    return s;
  }
};

Samples join(std::initializer_list<Samples> parts) {
  Samples all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queueing and writing

TEST_F(Output, LayerOneStereoWritesWhenTheFirstSampleOfThe26thGranuleArrives) {
  // A granule is 64 samples here, so 25 granules are exactly 1600. A full block of 1600 stays
  // queued until one more sample arrives, and then goes out as 3200 bytes.
  use(1, 2);
  for (int g = 0; g < 25; ++g) {
    queue_granule(g);
    ASSERT_TRUE(contents(file).empty()) << "after granule " << g + 1;
  }
  queue_granule(25);
  const Bytes written = contents(file);
  ASSERT_EQ(written.size(), 3200U);
  // Two whole frames of 768 samples and two granules of 64 make 1664; the 64 beyond the first
  // block wait for the flush.
  const Samples all = join({expected(0), expected(1), expected(2, 2 * 64)});
  EXPECT_EQ(to_samples(written, 0, false), Samples(all.begin(), all.begin() + 1600));

  flush();
  EXPECT_EQ(to_samples(contents(file), 0, false), all);
  EXPECT_EQ(sample_frames, 26U * 32);
}

// One frame is 1152 samples and a granule 96. Four more granules give 1536, still within a block
// of 1600; the fifth gives 1632, so one block is written and 32 samples remain queued.
TEST_F(Output, LayerTwoMonoWritesFirstInTheFifthGranuleOfTheSecondFrame) {
  use(2, 1);
  queue_frame(0);
  EXPECT_TRUE(contents(file).empty());
  EXPECT_EQ(sample_frames, 1152U);
  for (int g = 12; g < 16; ++g) queue_granule(g);
  EXPECT_TRUE(contents(file).empty());
  queue_granule(16);
  EXPECT_EQ(contents(file).size(), 3200U);
}

TEST_F(Output, FlushOfAnEmptyQueueWritesNothing) {
  use(2, 2);
  flush();
  EXPECT_TRUE(contents(file).empty());
  EXPECT_EQ(sample_frames, 0U);
}

// `bytes` is what the first two samples, -2 on the left and 0x1234 on the right, must look like in
// the file.
struct ByteOrderCase {
  const char* name;
  bool big_endian;
  Bytes bytes;
};

class OutputByteOrder : public Output, public testing::WithParamInterface<ByteOrderCase> {};

TEST_P(OutputByteOrder, SamplesAreTwosComplementInTheOutputsOrder) {
  // Replaces the little-endian setting made by SetUp, and has to come before the first sample is
  // queued.
  out_fifo_setup(GetParam().big_endian, "out.pcm");
  use(1, 2);
  pcm[0][0][0] = -2;
  pcm[1][0][0] = 0x1234;
  out_fifo(pcm, 1, setup, 0, file, sample_frames);
  flush();
  const Bytes written = contents(file);
  ASSERT_EQ(written.size(), 128U);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Orders, OutputByteOrder,
                         testing::Values(ByteOrderCase{"Headerless", false, {0xFE, 0xFF, 0x34, 0x12}},
                                         ByteOrderCase{"Aiff", true, {0xFF, 0xFE, 0x12, 0x34}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FrameShape {
  const char* name;
  int layer;
  int channels;
  bool aiff;
};

std::string shape_name(const testing::TestParamInfo<FrameShape>& info) { return info.param.name; }

const auto frame_shapes = testing::Values(FrameShape{"LayerOneMono", 1, 1, false},
                                          FrameShape{"LayerOneStereo", 1, 2, false},
                                          FrameShape{"LayerTwoMono", 2, 1, false},
                                          FrameShape{"LayerTwoStereo", 2, 2, false},
                                          FrameShape{"LayerOneStereoAiff", 1, 2, true},
                                          FrameShape{"LayerTwoMonoAiff", 2, 1, true});

class OutputFrames : public Output, public testing::WithParamInterface<FrameShape> {
 protected:
  void SetUp() override {
    Output::SetUp();
    use(GetParam().layer, GetParam().channels);
    if (GetParam().aiff) {
      // AIFF output is big-endian, and its samples start at byte 28, behind room left for the
      // headers. data_start() skips the same 28 bytes.
      out_fifo_setup(true, "out.aiff");
      ASSERT_EQ(aiff_seek_to_sound_data(file), 0);
    }
  }
  std::size_t data_start() const { return GetParam().aiff ? 28 : 0; }
  std::uint32_t frame_length() const { return header.layer == 1 ? 384U : 1152U; }
  Samples output() { return to_samples(contents(file), data_start(), GetParam().aiff); }
  void conceal() { recover_CRC_error(pcm, 1, setup, file, sample_frames); }
};

TEST_P(OutputFrames, OneFrameAdvancesSampleFramesByItsLength) {
  queue_frame(0);
  // Checked before the flush: the count grows when samples are queued, not when they reach the
  // file.
  EXPECT_EQ(sample_frames, frame_length());
  flush();
  EXPECT_EQ(output(), expected(0));
}

// Frame 3 has values of its own, so the test also shows that output continues right behind the
// repeated frame after the file has been read back.
TEST_P(OutputFrames, FailedFrameRepeatsThePreviousFrameThenDecodingGoesOn) {
  queue_frame(0);
  queue_frame(1);
  conceal();  // frame 2
  queue_frame(3);
  flush();
  EXPECT_EQ(output(), join({expected(0), expected(1), expected(1), expected(3)}));
  EXPECT_EQ(sample_frames, 4 * frame_length());
}

TEST_P(OutputFrames, TwoFailedFramesInARowRepeatTheLastGoodFrameTwice) {
  queue_frame(0);
  conceal();
  conceal();
  flush();
  EXPECT_EQ(output(), join({expected(0), expected(0), expected(0)}));
  EXPECT_EQ(sample_frames, 3 * frame_length());
}

TEST_P(OutputFrames, FailedFirstFrameGivesOneFrameOfSilence) {
  // There is no earlier output to repeat, and pcm is still all zero from the fixture.
  conceal();
  flush();
  EXPECT_EQ(output(), Samples(12 * piece(), 0));
  EXPECT_EQ(sample_frames, frame_length());
}

INSTANTIATE_TEST_SUITE_P(Shapes, OutputFrames, frame_shapes, shape_name);

// ---------------------------------------------------------------------------
// Concealment fallbacks

TEST_F(Output, OutputShorterThanTheFrameRepeatsTheLastGranule) {
  use(1, 1);
  queue_frame(0);  // 768 bytes: less than one stereo Layer II frame
  // The shape changes in mid-stream: a frame now takes 1152 * 2 * 2 = 4608 bytes, far more than
  // the 768 written so far. The granule in pcm is then repeated 12 times instead.
  use(2, 2);
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 32; ++j) {
      pcm[0][r][j] = static_cast<std::int16_t>(100 * r + j);
      pcm[1][r][j] = static_cast<std::int16_t>(-100 * r - j - 1);
    }
  recover_CRC_error(pcm, 1, setup, file, sample_frames);
  flush();

  Samples granule;
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 32; ++j) {
      granule.push_back(pcm[0][r][j]);
      granule.push_back(pcm[1][r][j]);
    }
  Samples want = expected(0, 384);
  for (int p = 0; p < 12; ++p) want.insert(want.end(), granule.begin(), granule.end());
  EXPECT_EQ(to_samples(contents(file), 0, false), want);
  EXPECT_EQ(sample_frames, 384U + 1152U);
}

TEST_F(Output, StandardOutputIsNeverReadBackEvenWhenItIsAFile) {
  testing_support::TempDir dir;
  const std::string path = dir.file("stdout.pcm");
  use(1, 1);
  // Text still buffered at the fork would be written twice, by parent and child. The child is
  // needed because reopening stdout would take it away from the test runner.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Readable and seekable, like the output file of any other name.
    if (std::freopen(path.c_str(), "w+b", stdout) == nullptr) _exit(10);
    queue_frame(0);
    out_fifo(pcm, 1, setup, 1, stdout, sample_frames);  // frame 0 reaches the file
    for (int j = 0; j < 32; ++j) pcm[0][0][j] = static_cast<std::int16_t>(7000 + j);
    // Without the stdout rule this would read frame 0 back from the file.
    std::FILE* const out = stdout;
    recover_CRC_error(pcm, 1, setup, out, sample_frames);
    out_fifo(pcm, 1, setup, 1, out, sample_frames);
    // _exit does not flush stdio buffers, so this must be done by hand. _exit keeps the child from
    // running on into the rest of the test program; status 11 reports a wrong sample count.
    std::fflush(out);
    _exit(sample_frames == 2 * 384 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  Samples want = expected(0);
  for (int p = 0; p < 12; ++p)
    for (int j = 0; j < 32; ++j) want.push_back(static_cast<std::int16_t>(7000 + j));
  EXPECT_EQ(to_samples(testing_support::read_file(path), 0, false), want);
}

TEST_F(Output, SilenceModeQueuesOneSilentFrameWithoutFlushing) {
  use(1, 1);
  // 320 samples and the 384 silent ones stay below a block of 1600, so an empty file shows that
  // the call did not flush.
  for (int g = 0; g < 10; ++g) queue_granule(g);
  recover_CRC_error(pcm, 0, setup, file, sample_frames);
  EXPECT_TRUE(contents(file).empty());
  for (const auto& channel : pcm)
    for (const auto& row : channel)
      for (const std::int16_t sample : row) ASSERT_EQ(sample, 0);
  EXPECT_EQ(sample_frames, 320U + 384U);
  flush();
  EXPECT_EQ(to_samples(contents(file), 0, false), join({expected(0, 320), Samples(384, 0)}));
}

// ---------------------------------------------------------------------------
// Write failures

struct FailureCase {
  const char* name;
  bool unbuffered;
};

class OutputWriteFailure : public Output, public testing::WithParamInterface<FailureCase> {};

TEST_P(OutputWriteFailure, EndsWithStatusTwoAndNamesTheOutput) {
  std::FILE* full = std::fopen("/dev/full", "w+b");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  // Unbuffered, the block write itself fails; buffered, the flush does.
  if (GetParam().unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
  // The fixture's file is replaced, so that TearDown closes the device instead. This comes after
  // the skip, which leaves the fixture's own file in place.
  std::fclose(file);
  file = full;
  out_fifo_setup(false, "full.pcm");
  use(1, 2);

  // Ending the process now throws ProcessEnd, which lets the test see the status. It is switched
  // back below, once the captured text has been fetched.
  set_end_process_throws(true);
  testing::internal::CaptureStderr();
  int status = -1;
  int granules = 0;
  try {
    for (; granules < 26; ++granules) queue_granule(granules);
    flush();
  } catch (const ProcessEnd& end) {
    status = end.status;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  set_end_process_throws(false);

  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "Could not write to \"full.pcm\".\n");
  if (GetParam().unbuffered) {
    // The throw in the 26th granule skips the increment, so the counter stops at 25.
    EXPECT_EQ(granules, 25) << "the write of the first 1600 samples must fail";
  }
}

INSTANTIATE_TEST_SUITE_P(Buffering, OutputWriteFailure,
                         testing::Values(FailureCase{"Unbuffered", true}, FailureCase{"Buffered", false}),
                         [](const auto& info) { return std::string(info.param.name); });
