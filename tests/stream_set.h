// The streams that the end-to-end tests decode (stream_set.cpp).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "streamgen.h"

// Streams are built when a test runs, not when the tests are listed: Layer II
// frames need the table files.
struct DecoderTestStream {
  std::string name;
  std::function<std::vector<streamgen::Piece>()> pieces;
  std::vector<std::string> options;  // musicout's options for the stream ("-A", "-s N")
};

inline void PrintTo(const DecoderTestStream& stream, std::ostream* out) { *out << stream.name; }

std::vector<DecoderTestStream> decoder_test_streams();
