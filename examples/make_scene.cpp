// Draws the bundled example: flat shapes (what the cartoon keeps) carrying fine patterns (what the texture
// takes). Deterministic, so the committed examples/scene.png can be regenerated exactly.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "io_png.h"

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 192;

struct Rgb {
  int r, g, b;
};

// xorshift32: a fixed, platform-independent noise source.
uint32_t NextNoise(uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

Rgb Pixel(int x, int y, uint32_t &noise) {
  const int n = static_cast<int>(NextNoise(noise) % 33) - 16;  // fine grain, -16..16
  // Sun: a flat disc, no texture.
  const int dx = x - 200, dy = y - 45;
  if (dx * dx + dy * dy < 26 * 26) return {250, 210, 60};
  // House wall with a brick pattern of one-pixel mortar lines.
  if (x >= 40 && x < 130 && y >= 90 && y < 170) {
    const bool window = x >= 60 && x < 85 && y >= 105 && y < 130;
    if (window) return {60, 90, 160};
    const int row = (y - 90) / 8;
    const bool mortar = (y - 90) % 8 == 0 || (x - 40 + (row % 2) * 8) % 16 == 0;
    return mortar ? Rgb{200, 190, 180} : Rgb{170, 70, 50};
  }
  // Roof: a flat triangle.
  if (y >= 55 && y < 90 && std::abs(x - 85) < (y - 55) * 55 / 35) return {90, 50, 40};
  // Grass: noisy green with thin vertical blades every third column.
  if (y >= 150) return {Clamp(60 + n), Clamp((x % 3 == 0 ? 170 : 140) + n), Clamp(50 + n / 2)};
  // Field in the distance: fine diagonal stripes.
  if (y >= 120) return ((x + y) / 2) % 2 ? Rgb{150, 160, 80} : Rgb{120, 135, 60};
  // Sky: a smooth vertical gradient.
  return {110 + y / 3, 160 + y / 4, 235};
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "scene.png";
  const std::size_t plane = static_cast<std::size_t>(kWidth) * kHeight;
  std::vector<unsigned char> image(plane * 3);
  uint32_t noise = 2463534242u;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgb p = Pixel(x, y, noise);
      const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
      image[i] = static_cast<unsigned char>(p.r);
      image[plane + i] = static_cast<unsigned char>(p.g);
      image[2 * plane + i] = static_cast<unsigned char>(p.b);
    }
  if (io_png_write_u8(path, image.data(), kWidth, kHeight, 3) != 0) {
    std::fprintf(stderr, "make_scene: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
