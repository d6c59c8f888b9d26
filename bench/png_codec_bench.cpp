// png_codec_bench photo.png...: for each RGB photograph, side by side in one run,
//  - the encoding time of the image as one tvsplit output (io_png_encode of IO_PNG_U8, to memory) at 1 thread and at
//  all,
//    against libpng's default writer (the same header, its default filters and compression, to memory);
//  - both files' sizes;
//  - the read of the photograph by io_png_read_u8 and io_png_read_f32 against libpng's bare png_read_png;
//  - at all threads, the photograph as a 16-bit image against the 8-bit one: its encoding (io_png_encode of
//    IO_PNG_U16 against IO_PNG_U8) and its reads (io_png_read of the colours as IO_PNG_U16 and as IO_PNG_F32_16
//    against io_png_read_u8 and io_png_read_f32), the same pixels. The 16-bit image is photo_16.png beside
//    photo.png when there is one (the original upscaled in floats), and always the 8-bit samples times 257 with
//    a dither of -128..128, which fills every low byte with noise.
//  - with --writes first, only the writes of each PNG (a tool's cartoon or texture, say): its stored samples, 8- or
//    16-bit as in the file, encoded by io_png_encode at all threads with each compression: the time and the size
//    (the command of the write's figures).
//  - with --levels first, each PNG's filtered stream (its IDAT data inflated) cut into the encoder's pieces and
//    deflated on one thread at each of the encoder's levels: the bytes and the time of each level.
//  - with --reads first, only the reads of each photograph: png_read_png, io_png_read_u8 and its libpng path (the
//    fast path off), io_png_read of the colours as IO_PNG_U8 and io_png_read_f32 (the command of the README's read
//    figures).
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

#include <zlib.h>

#include "bench_timing.h"
#include "io_png.h"
#include "io_png_output.h"
#include "libpng_write.h"
#include "png_encode.h"
#include "png_read.h"

namespace {

using bench_timing::Median;
using bench_timing::TimeOnce;

int Append(void *user, const unsigned char *bytes, std::size_t size) {
  auto *out = static_cast<std::vector<unsigned char> *>(user);
  out->insert(out->end(), bytes, bytes + size);
  return 0;
}

// libpng's bare decode of a file, with the transforms io_png asks for (16-bit samples cut to 8 bits unless
// whole); returns the sample count.
std::size_t LibpngRead(const char *path, bool whole = false) {
  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) std::exit(1);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "libpng failed to read %s\n", path);
    std::exit(1);
  }
  png_init_io(png, fp);
  png_read_png(png, info, (whole ? 0 : PNG_TRANSFORM_STRIP_16) | PNG_TRANSFORM_PACKING, nullptr);
  const std::size_t count =
      std::size_t(png_get_image_width(png, info)) * png_get_image_height(png, info) * png_get_channels(png, info);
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
    if (r == 0 || !large)
      libpng.push_back(TimeOnce([&] { reference = libpng_write::LibpngDefault(interleaved, nx, ny, nc); }));
    for (int threads : {1, all}) {
      omp_set_num_threads(threads);
      std::vector<unsigned char> &out = threads == 1 ? ours1 : oursN;
      if (threads == 1 && large && r > 0) continue;
      const double t = TimeOnce([&] {
        out.clear();
        if (io_png_encode(planes, IO_PNG_U8, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc),
                          IO_PNG_COMPRESSION_DEFAULT, Append, &out) != 0)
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
  std::printf(
      "| %s | %zu×%zu×%zu | %.3f | %.3f | %.3f | %.1f× | %.1f× | %zu | %zu | %+.2f%% | %.3f | %.3f (%.2f×) "
      "| %.3f (%.2f×) |\n",
      std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, nx, ny, nc, lib, o1, oN, lib / o1, lib / oN,
      reference.size(), oursN.size(), 100.0 * (double(oursN.size()) / double(reference.size()) - 1.0), Median(bare),
      Median(read8), Median(read8) / Median(bare), Median(read32), Median(read32) / Median(bare));
  std::fflush(stdout);
}

// The 8-bit planes as 16-bit samples: v * 257 with a dither of -128..128 from a fixed hash, clamped.
std::vector<std::uint16_t> SixteenBitPlanes(const unsigned char *planes, std::size_t count) {
  std::vector<std::uint16_t> wide(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t hash = std::uint32_t(i) * 2654435761u;
    const long v = long(planes[i]) * 257 + long(hash >> 24) - 128;
    wide[i] = std::uint16_t(std::min(65535L, std::max(0L, v)));
  }
  return wide;
}

// The 16-bit form of photo.png that io_bench.sh writes beside it, photo_16.png (the original upscaled in floats, so
// that the low bytes hold the interpolation's detail); empty when there is none or its size differs.
std::vector<std::uint16_t> InterpolatedPlanes(const char *path, std::size_t nx, std::size_t ny, std::size_t nc) {
  std::string wide_path(path);
  wide_path.insert(wide_path.size() - 4, "_16");
  std::size_t x = 0, y = 0, c = 0;
  auto *planes =
      static_cast<std::uint16_t *>(io_png_read(wide_path.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, &x, &y, &c));
  std::vector<std::uint16_t> wide;
  if (planes != nullptr && x == nx && y == ny && c == nc) wide.assign(planes, planes + nx * ny * nc);
  std::free(planes);
  return wide;
}

// One row of the 16-bit table: the photograph's 8-bit planes against a 16-bit image of the same pixels.
void Bench16(const char *path, const char *kind, const unsigned char *planes, const std::vector<std::uint16_t> &wide,
             std::size_t nx, std::size_t ny, std::size_t nc, const char *scratch) {
  const std::string file16 = std::string(scratch) + "/photo16.png";
  if (io_png_write(file16.c_str(), wide.data(), IO_PNG_U16, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc),
                   IO_PNG_COMPRESSION_DEFAULT) != 0)
    std::exit(1);
  const int rounds = nx * ny > 3000u * 3000u ? 3 : 7;
  std::vector<double> enc8, enc16, bare8, bare16, read8, read16, f32, f32_16;
  std::vector<unsigned char> out8, out16;
  for (int r = 0; r < rounds; ++r) {
    enc8.push_back(TimeOnce([&] {
      out8.clear();
      if (io_png_encode(planes, IO_PNG_U8, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc),
                        IO_PNG_COMPRESSION_DEFAULT, Append, &out8) != 0)
        std::exit(1);
    }));
    enc16.push_back(TimeOnce([&] {
      out16.clear();
      if (io_png_encode(wide.data(), IO_PNG_U16, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc),
                        IO_PNG_COMPRESSION_DEFAULT, Append, &out16) != 0)
        std::exit(1);
    }));
  }
  for (int r = 0; r < 3 * rounds; ++r) {
    std::size_t x, y, c;
    bare8.push_back(TimeOnce([&] { LibpngRead(path); }));
    bare16.push_back(TimeOnce([&] { LibpngRead(file16.c_str(), true); }));
    read8.push_back(TimeOnce([&] { std::free(io_png_read_u8(path, &x, &y, &c)); }));
    read16.push_back(TimeOnce([&] {
      std::free(io_png_read(file16.c_str(), {IO_PNG_U16, IO_PNG_COLOURS, 0}, &x, &y, &c));
    }));
    f32.push_back(TimeOnce([&] { std::free(io_png_read_f32(path, &x, &y, &c)); }));
    f32_16.push_back(TimeOnce([&] {
      std::free(io_png_read(file16.c_str(), {IO_PNG_F32_16, IO_PNG_COLOURS, 0}, &x, &y, &c));
    }));
  }
  std::remove(file16.c_str());
  auto ratio = [](const std::vector<double> &a, const std::vector<double> &b) { return Median(a) / Median(b); };
  std::printf(
      "| %s | %s | %.3f | %.3f (%.2f×) | %zu | %zu | %.3f | %.3f (%.2f×) | %.3f | %.3f (%.2f×) | %.3f | "
      "%.3f (%.2f×) |\n",
      std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, kind, Median(enc8), Median(enc16),
      ratio(enc16, enc8), out8.size(), out16.size(), Median(bare8), Median(bare16), ratio(bare16, bare8), Median(read8),
      Median(read16), ratio(read16, read8), Median(f32), Median(f32_16), ratio(f32_16, f32));
  std::fflush(stdout);
}

// The 16-bit rows of a photograph: its interpolated 16-bit form where there is one, and always the 8-bit samples
// dithered to 16 bits (noise in every low byte, the hardest case for deflate).
void Bench16(const char *path, const char *scratch, int all) {
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *planes = io_png_read_u8(path, &nx, &ny, &nc);
  if (planes == nullptr) std::exit(1);
  omp_set_num_threads(all);
  const std::vector<std::uint16_t> interpolated = InterpolatedPlanes(path, nx, ny, nc);
  if (!interpolated.empty()) Bench16(path, "interpolated", planes, interpolated, nx, ny, nc, scratch);
  Bench16(path, "dithered", planes, SixteenBitPlanes(planes, nx * ny * nc), nx, ny, nc, scratch);
  std::free(planes);
}

// The reads alone, side by side: libpng's bare decode, io_png_read_u8 with and without its fast path.
void BenchReads(const char *path) {
  std::vector<double> bare, fast, slow, colours, f32;
  std::size_t x = 0, y = 0, c = 0;
  for (int r = 0; r < 9; ++r) {
    bare.push_back(TimeOnce([&] { LibpngRead(path); }));
    fast.push_back(TimeOnce([&] { std::free(io_png_read_u8(path, &x, &y, &c)); }));
    slow.push_back(TimeOnce([&] {
      std::free(io_png_read_using(path, {IO_PNG_U8, IO_PNG_STORED, 0}, IO_PNG_DECODE_LIBPNG, nullptr, &x, &y, &c));
    }));
    colours.push_back(TimeOnce([&] { std::free(io_png_read(path, {IO_PNG_U8, IO_PNG_COLOURS, 0}, &x, &y, &c)); }));
    f32.push_back(TimeOnce([&] { std::free(io_png_read_f32(path, &x, &y, &c)); }));
  }
  const double b = Median(bare);
  std::printf("| %s | %zu×%zu×%zu | %.3f | %.3f (%.2f×) | %.3f (%.2f×) | %.3f (%.2f×) | %.3f (%.2f×) |\n",
              std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, x, y, c, b, Median(fast), Median(fast) / b,
              Median(slow), Median(slow) / b, Median(colours), Median(colours) / b, Median(f32), Median(f32) / b);
  std::fflush(stdout);
}

// The bit depth in a PNG's header, 0 when the file cannot be read.
int BitDepthOf(const char *path) {
  unsigned char head[25] = {0};
  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) return 0;
  const std::size_t got = std::fread(head, 1, sizeof head, fp);
  std::fclose(fp);
  return got == sizeof head ? head[24] : 0;
}

// The writes alone: a file's stored samples encoded with each compression, at all threads.
void BenchWrites(const char *path) {
  const int bits = BitDepthOf(path) == 16 ? 16 : 8;
  const io_png_sample sample = bits == 16 ? IO_PNG_U16 : IO_PNG_U8;
  std::size_t nx = 0, ny = 0, nc = 0;
  void *planes = io_png_read(path, {sample, IO_PNG_STORED, 0}, &nx, &ny, &nc);
  if (planes == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  const int rounds = nx * ny > 3000u * 3000u ? 5 : 9;
  std::printf("| %s | %zu×%zu×%zu, %d bits |", std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, nx, ny, nc,
              bits);
  for (const io_png_compression compression :
       {IO_PNG_COMPRESSION_DEFAULT, IO_PNG_COMPRESSION_FAST, IO_PNG_COMPRESSION_SMALL}) {
    std::vector<double> times;
    std::vector<unsigned char> out;
    for (int r = 0; r < rounds; ++r)
      times.push_back(TimeOnce([&] {
        out.clear();
        if (io_png_encode(planes, sample, std::uint32_t(nx), std::uint32_t(ny), std::uint8_t(nc), compression, Append,
                          &out) != 0)
          std::exit(1);
      }));
    std::printf(" %.3f | %zu |", Median(times), out.size());
  }
  std::printf("\n");
  std::fflush(stdout);
  std::free(planes);
}

// A PNG's filtered stream: its IDAT data inflated (empty when the file cannot be read).
std::vector<unsigned char> FilteredStream(const char *path) {
  std::vector<unsigned char> file, idat;
  if (FILE *fp = std::fopen(path, "rb")) {
    unsigned char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, fp)) > 0;)
      file.insert(file.end(), buffer, buffer + n);
    std::fclose(fp);
  }
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t n = std::size_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (n > file.size() - at - 12) break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[at + 8], &file[at + 8 + n]);
    at += 12 + n;
  }
  z_stream z{};
  std::vector<unsigned char> stream;
  if (idat.empty() || inflateInit(&z) != Z_OK) return stream;
  z.next_in = idat.data();
  z.avail_in = uInt(idat.size());
  int status = Z_OK;
  while (status == Z_OK) {
    unsigned char buffer[1 << 16];
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    stream.insert(stream.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) stream.clear();
  return stream;
}

// Each level of the encoder on every piece of a PNG's filtered stream, on one thread.
void BenchLevels(const char *path) {
  std::vector<unsigned char> stream = FilteredStream(path);
  if (stream.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  const std::size_t count = (stream.size() + IO_PNG_PIECE_BYTES - 1) / IO_PNG_PIECE_BYTES;
  const std::size_t size = count == 1 ? stream.size() : IO_PNG_PIECE_BYTES, room = io_png_piece_room(size);
  std::vector<unsigned char> out(count * room), scratch(room);
  std::vector<piece> pieces(count);
  std::vector<std::size_t> indices(count);
  for (std::size_t k = 0; k < count; ++k) indices[k] = k;
  std::vector<libdeflate_compressor *> of_thread(LIBDEFLATE_LEVELS, nullptr);
  compressors cs{of_thread.data(), 1, 0};
  std::printf("| %s | %zu pieces |", std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, count);
  for (int level = 0; level < LEVELS; ++level) {
    for (std::size_t k = 0; k < count; ++k) {
      pieces[k] = piece{};
      pieces[k].in = &stream[k * size];
      pieces[k].size = std::min(size, stream.size() - k * size);
      pieces[k].last = k == count - 1;
      pieces[k].only = count == 1;
      pieces[k].out = &out[k * room];
    }
    std::size_t bytes = 0;
    const double seconds = TimeOnce([&] {
      if (!io_png_deflate_listed(&cs, level, 1, pieces.data(), indices.data(), count, scratch.data(), room))
        std::exit(1);
    });
    for (const piece &pc : pieces) bytes += pc.out_size;
    std::printf(" %zu | %.1f |", bytes, seconds * 1e3);
  }
  io_png_release_compressors(&cs);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  const int all = omp_get_num_procs();
  if (argc > 1 && std::strcmp(argv[1], "--levels") == 0) {
    std::printf("png_codec_bench --levels: the filtered streams in pieces, each level on one thread; bytes, ms\n\n");
    std::printf(
        "| file | pieces | libdeflate 1 | ms | libdeflate 6 | ms | libdeflate 9 | ms | zlib, brief search | ms | "
        "zlib, run-length | ms |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int i = 2; i < argc; ++i) BenchLevels(argv[i]);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--writes") == 0) {
    std::printf("png_codec_bench --writes: %d threads; seconds, medians of 9 runs (5 above 3000×3000)\n\n", all);
    std::printf(
        "| file | size | default | bytes | fast | bytes | small | bytes |\n|---|---|---|---|---|---|---|---|\n");
    for (int i = 2; i < argc; ++i) BenchWrites(argv[i]);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--reads") == 0) {
    std::printf("png_codec_bench --reads: %d processors; seconds, medians of 9 runs (ratios: over png_read_png)\n\n",
                all);
    std::printf(
        "| photo | size | png_read_png | io_png_read_u8 | io_png_read_u8, libpng path | "
        "io_png_read, colours u8 | io_png_read_f32 |\n|---|---|---|---|---|---|---|\n");
    for (int i = 2; i < argc; ++i) BenchReads(argv[i]);
    return 0;
  }
  std::printf(
      "png_codec_bench: %d processors; seconds, medians (libpng's writer and 1 thread: one run on the "
      "large images)\n\n",
      all);
  std::printf(
      "| photo | size | libpng write | encode, 1 thread | encode, %d threads | speed-up, 1 | speed-up, %d "
      "| libpng bytes | our bytes | size change | png_read_png | io_png_read_u8 | io_png_read_f32 |\n",
      all, all);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 1; i < argc; ++i) Bench(argv[i], all);
  const char *const scratch = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  std::printf("\n16-bit against 8-bit, %d threads, the same pixels (ratios: 16-bit time over 8-bit time)\n\n", all);
  std::printf(
      "| photo | 16 bits | encode_u8 | encode_u16 | 8-bit bytes | 16-bit bytes | png_read_png, 8 bits "
      "| png_read_png, 16 bits | read_u8 | read_u16_colours | read_f32 | read_f32_colours, full depth |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 1; i < argc; ++i) Bench16(argv[i], scratch, all);
  return 0;
}
