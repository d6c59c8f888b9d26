// Worked values of the float writers' quantisers: the nearest whole number, halves up, clamped to 0..255, NaN
// to 0 (and the same at 16 bits, of v * 257). Shared by the tests of io_png_write_f32, of io_png_quantise and of
// the driver's conversion to 8-bit samples, and of their 16-bit forms.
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
    {0x1.fefffep+7f, 255, "just below 255.5 rounds down to the top"},
    {0x1.fffffep+7f, 255, "just below 256 rounds to 256, clamped"},
    {-0x1.000002p-1f, 0, "just below -0.5: the sum is just below 0, clamped"},
    {0x1p-149f, 0, "the least subnormal"},
};

// Worked values of the 16-bit float writer: v * 257 (exact in double), the nearest whole number, halves up,
// clamped to 0..65535, NaN to 0.
struct Case16 {
  float in;
  unsigned out;
  const char *why;
};

inline const Case16 kCases16[] = {
    {0.0f, 0, "zero"},
    {1.0f, 257, "one step of 8 bits is 257 of 16"},
    {255.0f, 65535, "the top of 8 bits is the top of 16"},
    {0.5f, 129, "128.5 goes up"},
    {1.5f, 386, "385.5 goes up"},
    {127.5f, 32768, "the texture of no difference: 32767.5 goes up"},
    {0x1.fffffep-2f, 128, "0.5 - 2^-25 gives 128.499992..., down"},
    {0x1.f20df2p+1f, 1000, "the float nearest 1000 / 257 (3.8910505...) times 257 is 999.9999983"},
    {0x1.fdfe02p+7f, 65534, "the float nearest 65534 / 257 (254.996109...) times 257 is 65534.0000152"},
    {3.4f, 874, "873.8 goes up"},
    {-0.001f, 0, "-0.257 rounds to 0"},
    {-0.7f, 0, "negative clamps to 0"},
    {0x1.fe00fep+7f, 65535, "65535.498 rounds down to the top"},
    {0x1.fe01p+7f, 65535, "65535.502, the least float that rounds to 65536: clamped, not wrapped to 0"},
    {0x1.fe01fep+7f, 65535, "65535.99998, the greatest float below 65536 / 257: rounds to 65536, clamped"},
    {255.4f, 65535, "65637.8 clamped"},
    {300.0f, 65535, "clamped"},
    {1e30f, 65535, "far beyond, clamped"},
    {kNaN, 0, "NaN gives 0"},
    {kInf, 65535, "+inf clamped"},
    {-kInf, 0, "-inf clamped"},
};

}  // namespace quantise_cases

#endif  // TVSPLIT_TESTS_QUANTISE_CASES_H
