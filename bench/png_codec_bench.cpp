// png_codec_bench photo.png...: for each RGB photograph, side by side in one run,
//  - the encoding time of the image as one tvsplit output (io_png_encode_u8, to memory) at 1 thread and at all,
//    against libpng's default writer (the same header, its default filters and compression, to memory);
//  - both files' sizes;
//  - the read of the photograph by io_png_read_u8 and io_png_read_f32 against libpng's bare png_read_png.
// Medians of repeated runs, each contender run once per round.
#include <omp.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "libpng_write.h"
#include "io_png.h"
#include "io_png_output.h"

namespace {

using bench_timing::Median;
using bench_timing::TimeOnce;

int Append(void *user, const unsigned char *bytes, std::size_t size) {
  auto *out = static_cast<std::vector<unsigned char> *>(user);
  out->insert(out->end(), bytes, bytes + size);
  return 0;
}

// libpng's bare decode of a file, with the transforms io_png asks for; returns the sample count.
std::size_t LibpngRead(const char *path) {
  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) std::exit(1);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "libpng failed to read %s\n", path);
    std::exit(1);
  }
  png_init_io(png, fp);
  png_read_png(png, info, PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING, nullptr);
  const std::size_t count = std::size_t(png_get_image_width(png, info)) * png_get_image_height(png, info) *
                            png_get_channels(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  return count;
}

void Bench(const char *path, int all) {
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *planes = io_png_read_u8(path, &nx, &ny, &nc);
  if (planes == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  const std::size_t plane = nx * ny;
  std::vector<unsigned char> interleaved(plane * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < plane; ++i) interleaved[i * nc + c] = planes[c * plane + i];

  const bool large = plane > 3000u * 3000u;
  const int rounds = large ? 3 : 7;
  std::vector<double> libpng, one, many, bare, read8, read32;
  std::vector<unsigned char> reference, ours1, oursN;
  for (int r = 0; r < rounds; ++r) {
    if (r == 0 || !large) libpng.push_back(TimeOnce([&] { reference = libpng_write::LibpngDefault(interleaved, nx, ny, nc); }));
    for (int threads : {1, all}) {
      omp_set_num_threads(threads);
      std::vector<unsigned char> &out = threads == 1 ? ours1 : oursN;
      if (threads == 1 && large && r > 0) continue;
      const double t = TimeOnce([&] {
        out.clear();
        if (io_png_encode_u8(planes, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc), Append, &out) != 0)
          std::exit(1);
      });
      (threads == 1 ? one : many).push_back(t);
    }
  }
  // The reads take a fraction of a second and vary by a tenth from run to run: three times the rounds, the
  // three readers in turn.
  for (int r = 0; r < 3 * rounds; ++r) {
    bare.push_back(TimeOnce([&] { LibpngRead(path); }));
    read8.push_back(TimeOnce([&] {
      std::size_t x, y, c;
      std::free(io_png_read_u8(path, &x, &y, &c));
    }));
    read32.push_back(TimeOnce([&] {
      std::size_t x, y, c;
      std::free(io_png_read_f32(path, &x, &y, &c));
    }));
  }
  std::free(planes);
  if (ours1 != oursN) {
    std::fprintf(stderr, "%s: the bytes differ between 1 and %d threads\n", path, all);
    std::exit(1);
  }
  const double lib = Median(libpng), o1 = Median(one), oN = Median(many);
  std::printf("| %s | %zu×%zu×%zu | %.3f | %.3f | %.3f | %.1f× | %.1f× | %zu | %zu | %+.2f%% | %.3f | %.3f (%.2f×) "
              "| %.3f (%.2f×) |\n",
              std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, nx, ny, nc, lib, o1, oN, lib / o1,
              lib / oN, reference.size(), oursN.size(),
              100.0 * (double(oursN.size()) / double(reference.size()) - 1.0), Median(bare), Median(read8),
              Median(read8) / Median(bare), Median(read32), Median(read32) / Median(bare));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  const int all = omp_get_num_procs();
  std::printf("png_codec_bench: %d processors; seconds, medians (libpng's writer and 1 thread: one run on the "
              "large images)\n\n",
              all);
  std::printf("| photo | size | libpng write | encode, 1 thread | encode, %d threads | speed-up, 1 | speed-up, %d "
              "| libpng bytes | our bytes | size change | png_read_png | io_png_read_u8 | io_png_read_f32 |\n",
              all, all);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 1; i < argc; ++i) Bench(argv[i], all);
  return 0;
}
