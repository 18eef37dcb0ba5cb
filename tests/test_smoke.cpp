/*
 * Pins memcheck's results for negative bytes, 255 and a zero length.
 */
#include <gtest/gtest.h>

#include "common.h"

TEST(Memory, MemcheckComparesSignedBytes) {
  const char bytes[] = {-1, -1, -1};
  EXPECT_EQ(memcheck(bytes, -1, 3), 1);
  EXPECT_EQ(memcheck(bytes, 255, 3), 0);
  EXPECT_EQ(memcheck(bytes, 7, 0), 1);
}
