// The streams that the end-to-end tests decode: every layer and mode, the
// edge contents, every allocation code, concealment, cuts, mixed layers,
// junk, table reloads and a fatal stop.
#include "stream_set.h"

#include "support.h"

using namespace testing_support;

std::vector<DecoderTestStream> decoder_test_streams() {
  using streamgen::Content;
  std::vector<DecoderTestStream> list;
  int seed = 1;
  for (int layer : {1, 2})
    for (int mode : {0, 1, 2, 3})
      for (Content content : {Content::random, Content::loud, Content::tone}) {
        const int kbps = layer == 1 ? (mode == 3 ? 192 : 384) : (mode == 3 ? 96 : 192);
        const int ext = mode == 1 ? seed % 4 : 0;
        const auto s = settings(layer, mode, ext, kbps, 48000, content, seed % 2 == 0, false,
                                static_cast<std::uint64_t>(seed));
        list.push_back({"layer" + std::to_string(layer) + "_mode" + std::to_string(mode) + "_content" +
                            std::to_string(static_cast<int>(content)),
                        [s] { return generate_pieces(s, 12); }, {}});
        ++seed;
      }
  // Every allocation table, every code.
  for (const auto& [kbps, rate] : std::vector<std::pair<int, int>>{{128, 44100}, {192, 44100}, {64, 48000}, {64, 32000}})
    list.push_back({"all_codes_" + std::to_string(kbps) + "_" + std::to_string(rate),
                    [kbps = kbps, rate = rate] {
                      return generate_pieces(settings(2, 0, 0, kbps, rate, Content::random, false, true, 5), 60);
                    },
                    {}});
  // Streams of several stretches of the threaded decoder (about 32 Layer II
  // or 96 Layer I frames each), so that stretches begin after warm ups of
  // every kind: a long single-channel run between two-channel ones (whose
  // last channel 1 blocks lie far back), switches within a stretch, Layer I
  // and II frames in turn, concealed frames, table reloads, and a fatal stop.
  const auto run_of = [](int layer, int mode, int kbps, int rate, int frames, std::uint64_t seed, bool crc = false) {
    return generate_pieces(settings(layer, mode, 0, kbps, rate, Content::random, crc, false, seed), frames);
  };
  const auto joined = [](std::vector<std::vector<streamgen::Piece>> parts) {
    std::vector<streamgen::Piece> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  list.push_back({"long_stereo", [=] { return run_of(2, 0, 192, 48000, 150, 21); }, {}});
  list.push_back({"long_layer1_joint", [=] { return generate_pieces(settings(1, 1, 2, 384, 44100, Content::random, false, false, 22), 330); }, {}});
  list.push_back({"stereo_long_mono_stereo",
                  [=] { return joined({run_of(2, 0, 192, 48000, 40, 23), run_of(2, 3, 96, 48000, 90, 24), run_of(2, 0, 192, 48000, 60, 25)}); },
                  {}});
  list.push_back({"mono_then_stereo_at_a_stretch_edge",
                  [=] { return joined({run_of(2, 3, 96, 48000, 31, 26), run_of(2, 2, 256, 48000, 70, 27)}); }, {}});
  // Channel 1's places after single-channel frames hold blocks of two
  // stereo frames: the Layer I frame before the last mono one fills 12 of
  // them, and 4 still hold the first frame's blocks, as the mono frames moved
  // the ring on by 36 blocks. The table loads begin new stretches.
  list.push_back({"channel_1_places_from_two_frames",
                  [=] {
                    return joined({run_of(1, 0, 384, 44100, 2, 91), run_of(2, 3, 96, 48000, 1, 92),
                                   run_of(1, 0, 384, 32000, 1, 93), run_of(2, 3, 128, 32000, 1, 94),
                                   run_of(2, 0, 192, 48000, 3, 95)});
                  },
                  {}});
  list.push_back({"layers_in_turn",
                  [=] {
                    std::vector<streamgen::Piece> all;
                    for (int i = 0; i < 12; ++i) {
                      auto part = i % 2 == 0 ? run_of(1, 3, 192, 48000, 7, 30 + i) : run_of(2, 0, 160, 48000, 9, 30 + i);
                      all.insert(all.end(), part.begin(), part.end());
                    }
                    return all;
                  },
                  {}});
  list.push_back({"concealed_across_stretches",
                  [=] {
                    auto frames = run_of(2, 1, 256, 44100, 140, 41, true);
                    for (int i : {0, 31, 32, 33, 64, 65, 100, 139}) std::get<streamgen::Frame>(frames[static_cast<std::size_t>(i)]).check = streamgen::CheckWord::wrong;
                    return frames;
                  },
                  {"-A"}});
  list.push_back({"table_reloads_and_layer3",
                  [=] {
                    std::vector<streamgen::Piece> all;
                    for (int i = 0; i < 10; ++i) {
                      auto part = run_of(2, 0, i % 2 == 0 ? 64 : 192, 48000, 13, 50 + i);
                      all.insert(all.end(), part.begin(), part.end());
                      streamgen::RawFrame layer3;
                      layer3.header.layer = 3;
                      layer3.header.bitrate_index = 9;
                      layer3.header.sampling_frequency = 0;
                      layer3.header.padding = 0;
                      layer3.payload = streamgen::junk_bytes(417 - 4, 60 + i);
                      all.push_back(layer3);
                    }
                    return all;
                  },
                  {}});
  list.push_back({"fatal_stop_after_stretches",
                  [=] {
                    auto all = run_of(2, 0, 192, 48000, 100, 70);
                    all.push_back(streamgen::Junk{{0xFF, 0xF9, 0x90, 0x60, 0, 0, 0, 0}});
                    auto more = run_of(2, 0, 192, 48000, 20, 71);
                    all.insert(all.end(), more.begin(), more.end());
                    return all;
                  },
                  {"-A"}});
  list.push_back({"long_cut_band_truncated_end",
                  [=] {
                    auto all = run_of(1, 0, 448, 32000, 200, 72);
                    std::get<streamgen::Frame>(all.back()).cut_after = 300;
                    return all;
                  },
                  {"-s", "7"}});
  // Concealment, a cut, AIFF, and a stream that mixes layers with junk.
  list.push_back({"concealed_aiff",
                  [] {
                    auto frames = generate_pieces(settings(2, 0, 0, 256, 48000, Content::random, true, false, 9), 8);
                    std::get<streamgen::Frame>(frames[3]).check = streamgen::CheckWord::wrong;
                    return frames;
                  },
                  {"-A"}});
  list.push_back({"cut_band_5",
                  [] { return generate_pieces(settings(2, 0, 0, 256, 48000, Content::random, false, false, 10), 8); },
                  {"-s", "5"}});
  list.push_back({"mixed_layers_and_junk",
                  [] {
                    auto mixed = generate_pieces(settings(1, 0, 0, 384, 44100, Content::loud, false, false, 11), 4);
                    auto more = generate_pieces(settings(2, 1, 2, 224, 44100, Content::random, false, false, 12), 4);
                    mixed.push_back(streamgen::Junk{streamgen::junk_bytes(77, 3)});
                    mixed.insert(mixed.end(), more.begin(), more.end());
                    return mixed;
                  },
                  {}});
  return list;
}

