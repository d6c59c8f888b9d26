// Worked values of the float writer's quantiser: the nearest whole number, halves up, clamped to 0..255, NaN
// to 0. Shared by the tests of io_png_write_f32, of io_png_quantise and of the driver's conversion to 8-bit
// samples.
#ifndef TVSPLIT_TESTS_QUANTISE_CASES_H
#define TVSPLIT_TESTS_QUANTISE_CASES_H

#include <limits>

namespace quantise_cases {

struct Case {
  float in;
  unsigned char out;
  const char *why;
};

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline const Case kCases[] = {
    {2.5f, 3, "half goes up, not to even"},
    {1.5f, 2, "half goes up"},
    {0.5f, 1, "half goes up from zero"},
    {127.5f, 128, "the texture of no difference"},
    {3.4f, 3, "below half goes down"},
    {0x1.fffffep-2f, 0, "0.5 - 2^-25: the sum is in double, in float it would round to 1"},
    {-0.5f, 0, "floor(-0.5 + 0.5) = 0"},
    {-0.7f, 0, "negative clamps to 0"},
    {-0.0f, 0, "negative zero"},
    {254.5f, 255, "half goes up to the top"},
    {0x1.fcfffep+7f, 254, "just below 254.5"},
    {255.0f, 255, "top"},
    {255.4f, 255, "rounds down to the top"},
    {255.5f, 255, "rounds to 256, clamped"},
    {300.0f, 255, "clamped to 255"},
    {1e30f, 255, "far beyond 2^52 passes floor unchanged, clamped"},
    {-1e30f, 0, "far below, clamped"},
    {kNaN, 0, "NaN gives 0"},
    {-kNaN, 0, "NaN of either sign"},
    {kInf, 255, "+inf clamped"},
    {-kInf, 0, "-inf clamped"},
    {17.0f, 17, "whole numbers unchanged"},
};

}  // namespace quantise_cases

#endif  // TVSPLIT_TESTS_QUANTISE_CASES_H
