// What the build gives every file of the project, checked on code compiled
// with the same options as the decoder.
#include <gtest/gtest.h>

namespace {

// Compiled where a fused multiply-add exists, so that a compiler allowed to
// contract (clang by default, GCC in its GNU modes or with
// -ffp-contract=fast) turns the product and the sum into one instruction.
#if defined(__x86_64__)
#define WITH_FMA __attribute__((target("fma")))
#else
#define WITH_FMA
#endif

[[gnu::noinline]] WITH_FMA double product_plus(double a, double b, double c) { return a * b + c; }
[[gnu::noinline]] WITH_FMA double less_product(double c, double a, double b) { return c - a * b; }

bool fma_present() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
#else
  return true;
#endif
}

TEST(Build, ProductAndSumAreRoundedApart) {
  if (!fma_present()) GTEST_SKIP() << "no fused multiply-add on this processor";
  // (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60 rounds to 1, so the sum is 0; fused,
  // the product is not rounded and the result is -2^-60.
  volatile double a = 1.0 + 0x1p-30, b = 1.0 - 0x1p-30, c = -1.0;
  EXPECT_EQ(product_plus(a, b, c), 0.0);
  EXPECT_EQ(less_product(-c, a, b), 0.0);
}

}  // namespace
