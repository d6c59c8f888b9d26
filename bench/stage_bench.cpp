// stage_bench image.png lambda outdir runs [fast|default|small]: tvsplit's steps in this process: read, solve (per
// colour channel), texture, write (cartoon then texture). Built in this tree (TVSPLIT_DRIVER_STEPS), the steps are
// the driver's: the 8-bit colours read, split one channel at a time by SplitStored (which makes the texture with
// each channel, so that column is 0), the outputs created before the solve and written by WriteInOrder. Otherwise
// it uses the public functions only (io_png_read_f32, Chambolle_TV_L1 and a copy per channel, two io_png_write_f32
// calls), so that the same source builds against an older io_png and cartoon. Prints one line: the medians of the runs
// in seconds, "read solve texture write total".
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cartoon.h"
#include "io_png.h"
#ifdef TVSPLIT_DRIVER_STEPS
#include "huge_pages.h"
#include "output_files.h"
#include "split.h"
#endif

namespace {

using bench_timing::Clock;
using bench_timing::Median;
using bench_timing::Since;

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: stage_bench image.png lambda outdir runs [fast|default|small]\n");
    return 2;
  }
  const float lambda = static_cast<float>(std::atof(argv[2]));
  const std::string cartoonPath = std::string(argv[3]) + "/cartoon.png",
                    texturePath = std::string(argv[3]) + "/texture.png";
  const int runs = std::atoi(argv[4]);
  omp_set_num_threads(omp_get_num_procs());
  std::vector<double> read, solve, texture, write, total;
  for (int r = 0; r < runs; ++r) {
    Clock::time_point start = Clock::now();
    std::size_t nx = 0, ny = 0, nc = 0;
#ifdef TVSPLIT_DRIVER_STEPS
    void *const image = io_png_read(argv[1], {IO_PNG_U8, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}, &nx, &ny, &nc);
#else
    float *const image = io_png_read_f32(argv[1], &nx, &ny, &nc);
#endif
    if (image == nullptr) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    read.push_back(Since(start));

    start = Clock::now();
    const int k = nc <= 2 ? 1 : 3;
    const std::size_t plane = nx * ny, count = plane * k;
    const auto w = static_cast<std::uint32_t>(nx), h = static_cast<std::uint32_t>(ny);
#ifdef TVSPLIT_DRIVER_STEPS
    // As the tool does: one channel at a time from the 8-bit samples, the texture made with each channel's
    // cartoon (its column stays 0) and stored over the input.
    tvsplit::OutputFile cartoonFile(cartoonPath.c_str()), textureFile(texturePath.c_str());
    std::unique_ptr<unsigned char[]> cartoon(new unsigned char[count]);
    tvsplit_advise_huge_pages(cartoon.get(), count);
    tvsplit::SplitStored(image, IO_PNG_U8, nx, ny, k, lambda, tvsplit::kIterations, cartoon.get(), image);
    solve.push_back(Since(start));
    texture.push_back(0.0);

    start = Clock::now();
    tvsplit::Encoding encoding;
    if (argc == 6) {
      const std::string how = argv[5];
      encoding.compression = how == "fast"    ? IO_PNG_COMPRESSION_FAST
                             : how == "small" ? IO_PNG_COMPRESSION_SMALL
                                              : IO_PNG_COMPRESSION_DEFAULT;
    }
    tvsplit::WriteInOrder(cartoonFile, tvsplit::Samples(cartoon.get(), IO_PNG_U8), textureFile,
                          tvsplit::Samples(image, IO_PNG_U8), w, h, std::uint8_t(k), encoding);
    const bool failed = cartoonFile.error() != 0 || textureFile.error() != 0;
#else
    std::unique_ptr<float[]> cartoon(new float[count]);
    for (int c = 0; c < k; ++c) {
      std::unique_ptr<float[]> u(
          Chambolle_TV_L1(image + c * plane, 1000, 0.35f, 0.35f, lambda, 1.0f, int(nx), int(ny)));
      std::memcpy(cartoon.get() + c * plane, u.get(), plane * sizeof(float));
    }
    solve.push_back(Since(start));

    start = Clock::now();
    std::unique_ptr<float[]> tex(new float[count]);
    const auto n = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t i = 0; i < n; ++i)
      tex[i] = std::min(std::max(((image[i] + 20.0f) - cartoon[i]) * 6.375f, 0.0f), 255.0f);
    texture.push_back(Since(start));

    start = Clock::now();
    const bool failed = io_png_write_f32(cartoonPath.c_str(), cartoon.get(), w, h, std::uint8_t(k)) != 0 ||
                        io_png_write_f32(texturePath.c_str(), tex.get(), w, h, std::uint8_t(k)) != 0;
#endif
    if (failed) {
      std::fprintf(stderr, "cannot write to %s\n", argv[3]);
      return 1;
    }
    write.push_back(Since(start));
    total.push_back(read.back() + solve.back() + texture.back() + write.back());
    std::free(image);
  }
  std::printf("%.3f %.3f %.3f %.3f %.3f\n", Median(read), Median(solve), Median(texture), Median(write), Median(total));
  return 0;
}
