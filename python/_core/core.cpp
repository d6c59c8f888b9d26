// tvsplit._core: the split, the solver and io_png on numpy arrays, with the GIL released while they run, on
// the module's team thread. The Python layer (python/tvsplit/__init__.py) checks every argument and turns failures into
// exceptions; this module trusts what it is given: a non-empty array of one of the sample types below, an
// interleaved image (rows, columns[, channels]) with any strides, sizes that fit the solver's int.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "cartoon.h"
#include "io_png.h"
#include "io_png_output.h"
#include "split.h"
#include "team_thread.h"
#include "worker_threads.h"

namespace py = pybind11;

namespace {

// An interleaved image as numpy holds it: sample (y, x, c) at data + y*rowStride + x*columnStride +
// c*channelStride, strides in bytes (negative, zero or unaligned ones included). A 2-D array has one channel.
struct Interleaved {
  const char *data;
  std::ptrdiff_t ny, nx, nc;
  std::ptrdiff_t rowStride, columnStride, channelStride;
};

Interleaved Describe(const py::array &a) {
  const bool threeD = a.ndim() == 3;
  return Interleaved{static_cast<const char *>(a.data()),
                     a.shape(0),
                     a.shape(1),
                     threeD ? a.shape(2) : 1,
                     a.strides(0),
                     a.strides(1),
                     threeD ? a.strides(2) : 0};
}

// The channels of an image the split is given: all of them, 1 or 3 (the solver splits at most three).
int ProcessedCount(const Interleaved &a) {
  if (a.nc != 1 && a.nc != 3) throw std::invalid_argument("tvsplit._core: split takes 1 or 3 channels");
  return static_cast<int>(a.nc);
}

// planes[c*nx*ny + y*nx + x] = To(sample (y, x, c)) for the first `channels` channels; one rounding for a
// conversion to float, none for the exact ones.
template <typename From, typename To>
void GatherPlanes(const Interleaved &a, std::ptrdiff_t channels, To *planes) {
  const std::ptrdiff_t plane = a.nx * a.ny;
#pragma omp parallel for collapse(2) schedule(static) num_threads(tvsplit_threads_for(channels *a.ny))
  for (std::ptrdiff_t c = 0; c < channels; ++c) {
    for (std::ptrdiff_t y = 0; y < a.ny; ++y) {
      const char *in = a.data + c * a.channelStride + y * a.rowStride;
      To *out = planes + c * plane + y * a.nx;
      for (std::ptrdiff_t x = 0; x < a.nx; ++x) {
        From v;
        std::memcpy(&v, in + x * a.columnStride, sizeof v);  // numpy arrays need not be aligned
        out[x] = static_cast<To>(v);
      }
    }
  }
}

// The sample types the Python layer passes on unconverted; it converts any other real type to float32.
enum class SampleType { kU8, kU16, kF32, kF64 };

// Needs the GIL, as every look at a Python object does.
SampleType SampleTypeOf(const py::array &array) {
  if (py::isinstance<py::array_t<std::uint8_t>>(array)) return SampleType::kU8;
  if (py::isinstance<py::array_t<std::uint16_t>>(array)) return SampleType::kU16;
  if (py::isinstance<py::array_t<float>>(array)) return SampleType::kF32;
  if (py::isinstance<py::array_t<double>>(array)) return SampleType::kF64;
  throw std::invalid_argument("tvsplit._core: unsupported sample type");
}

template <typename To>
void GatherAnyPlanes(SampleType type, const Interleaved &a, std::ptrdiff_t channels, To *planes) {
  switch (type) {
    case SampleType::kU8:
      return GatherPlanes<std::uint8_t>(a, channels, planes);
    case SampleType::kU16:
      return GatherPlanes<std::uint16_t>(a, channels, planes);
    case SampleType::kF32:
      return GatherPlanes<float>(a, channels, planes);
    case SampleType::kF64:
      return GatherPlanes<double>(a, channels, planes);
  }
}

// A numpy array of planes (channels, rows, columns) that owns the buffer a solver (new[]) or io_png reader
// (malloc) returned, without copying it.
template <typename T, typename Release>
py::array_t<T> AdoptPlanes(T *planes, std::ptrdiff_t nc, std::ptrdiff_t ny, std::ptrdiff_t nx, Release release) {
  std::unique_ptr<T, Release> owned(planes, release);
  py::capsule owner(planes, [](void *p) { Release()(static_cast<T *>(p)); });
  owned.release();
  return py::array_t<T>({nc, ny, nx}, planes, owner);
}

struct DeleteArray {
  void operator()(float *p) const { delete[] p; }
};

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// The tool's split of an image's processed channels (1 or 3: the Python layer picks them with
// processed_channels, the tool's rule). Returns the cartoon and the texture (before the writer's quantising) as
// planes, and each channel's iteration count.
py::tuple Split(const py::array &image, float lambda, int iterations, int threads) {
  const Interleaved a = Describe(image);
  const SampleType type = SampleTypeOf(image);
  const int k = ProcessedCount(a);
  const std::ptrdiff_t plane = a.nx * a.ny;
  py::array_t<float> cartoon({static_cast<std::ptrdiff_t>(k), a.ny, a.nx});
  py::array_t<float> texture({static_cast<std::ptrdiff_t>(k), a.ny, a.nx});
  float *const cartoonOut = cartoon.mutable_data();
  float *const textureOut = texture.mutable_data();
  tvsplit::SplitReport report;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(threads, [&] {
      std::unique_ptr<float[]> input(new float[static_cast<std::size_t>(k * plane)]);
      GatherAnyPlanes(type, a, k, input.get());
      report = tvsplit::SplitPlanes(input.get(), static_cast<std::size_t>(a.nx), static_cast<std::size_t>(a.ny), k,
                                    lambda, iterations, cartoonOut, textureOut);
    });
  }
  const std::vector<int> ran(report.iterations, report.iterations + k);
  return py::make_tuple(cartoon, texture, ran);
}

// The split as the tool makes it from stored samples, through tvsplit::SplitStored: an image's processed channels
// of uint8 samples (depth 8 or 16; taken times 257 at 16, as the 16-bit reader gives 8-bit ones) or uint16 ones
// (depth 16) in; the cartoon's and the texture's samples as the tool's files of that depth hold them out, as
// planes, and each channel's iteration count. Besides the results, only the solver's planes of one channel.
template <typename Out>
py::tuple SplitStoredSamples(const py::array &image, float lambda, int iterations, int threads) {
  const Interleaved a = Describe(image);
  const SampleType type = SampleTypeOf(image);
  const int k = ProcessedCount(a);
  constexpr io_png_sample sample = sizeof(Out) == 1 ? IO_PNG_U8 : IO_PNG_U16;
  if (type != SampleType::kU8 && (sample == IO_PNG_U8 || type != SampleType::kU16))
    throw std::invalid_argument("tvsplit._core: stored samples of another kind");
  py::array_t<Out> cartoon({static_cast<std::ptrdiff_t>(k), a.ny, a.nx});
  py::array_t<Out> texture({static_cast<std::ptrdiff_t>(k), a.ny, a.nx});
  Out *const cartoonOut = cartoon.mutable_data();
  Out *const textureOut = texture.mutable_data();
  tvsplit::SplitReport report;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(threads, [&] {
      // The input's planes go into the texture's buffer, which SplitStored replaces channel by channel.
      if (type == SampleType::kU8 && sample == IO_PNG_U16) {
        GatherPlanes<std::uint8_t>(a, k, textureOut);
        const auto count = static_cast<std::ptrdiff_t>(k * a.nx * a.ny);
        const int scaling = tvsplit_threads_for(static_cast<std::size_t>(count) >> 16);  // a thread per 64 Ki
#pragma omp parallel for schedule(static) num_threads(scaling)
        for (std::ptrdiff_t i = 0; i < count; ++i) textureOut[i] = static_cast<Out>(textureOut[i] * 257);
      } else {
        GatherPlanes<Out>(a, k, textureOut);
      }
      report = tvsplit::SplitStored(textureOut, sample, static_cast<std::size_t>(a.nx), static_cast<std::size_t>(a.ny),
                                    k, lambda, iterations, cartoonOut, textureOut);
    });
  }
  const std::vector<int> ran(report.iterations, report.iterations + k);
  return py::make_tuple(cartoon, texture, ran);
}

// Chambolle_TV_L1 on one 2-D plane.
py::array_t<float> Cartoon(const py::array &plane, int iterations, float tau, float sigma, float lambda, float theta,
                           int threads) {
  const Interleaved a = Describe(plane);
  const SampleType type = SampleTypeOf(plane);
  const bool packed = py::isinstance<py::array_t<float, py::array::c_style>>(plane) &&
                      reinterpret_cast<std::uintptr_t>(a.data) % alignof(float) == 0;
  std::unique_ptr<float[]> result;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(threads, [&] {
      std::unique_ptr<float[]> copy;
      const float *f = reinterpret_cast<const float *>(a.data);
      if (!packed) {
        copy.reset(new float[static_cast<std::size_t>(a.nx * a.ny)]);
        GatherAnyPlanes(type, a, 1, copy.get());
        f = copy.get();
      }
      result.reset(
          Chambolle_TV_L1(f, iterations, tau, sigma, lambda, theta, static_cast<int>(a.nx), static_cast<int>(a.ny)));
    });
  }
  return AdoptPlanes(result.release(), 1, a.ny, a.nx, DeleteArray());
}

// The stored sample kind of a depth of read_png: 16-bit samples at 16, 8-bit ones otherwise.
io_png_sample StoredSampleOf(int depth) { return depth == 16 ? IO_PNG_U16 : IO_PNG_U8; }

// The colours of a PNG as planes (channels, rows, columns), as io_png_read gives them in the stored sample kind of
// the depth, the file's alpha channel kept; (None, errno) when it fails.
py::tuple ReadPng(const std::string &path, int depth) {
  const io_png_sample sample = StoredSampleOf(depth);
  std::size_t nx = 0, ny = 0, nc = 0;
  void *planes = nullptr;
  int error = 0;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(0, [&] {
      errno = 0;
      planes = io_png_read(path.c_str(), {sample, IO_PNG_COLOURS, 0}, &nx, &ny, &nc);
      error = errno;
    });
  }
  if (planes == nullptr) return py::make_tuple(py::none(), error);
  const auto c = static_cast<std::ptrdiff_t>(nc), y = static_cast<std::ptrdiff_t>(ny),
             x = static_cast<std::ptrdiff_t>(nx);
  if (sample == IO_PNG_U16)
    return py::make_tuple(AdoptPlanes(static_cast<std::uint16_t *>(planes), c, y, x, FreeDeleter()), 0);
  return py::make_tuple(AdoptPlanes(static_cast<unsigned char *>(planes), c, y, x, FreeDeleter()), 0);
}

// Gathers an image's planes of T and writes them as io_png_write does with the sample kind and compression given;
// the status and errno.
template <typename T>
void GatherAndWrite(const Interleaved &a, std::size_t count, const std::string &path, io_png_sample sample,
                    io_png_compression compression, int *status, int *error) {
  std::unique_ptr<T[]> planes(new T[count]);
  GatherPlanes<T>(a, a.nc, planes.get());
  errno = 0;
  *status = io_png_write(path.c_str(), planes.get(), sample, static_cast<std::uint32_t>(a.nx),
                         static_cast<std::uint32_t>(a.ny), static_cast<std::uint8_t>(a.nc), compression);
  *error = errno;
}

// A uint8 image as 8-bit samples (IO_PNG_U8), a uint16 one as a 16-bit PNG (IO_PNG_U16), a float32 one rounded to
// 8 bits (IO_PNG_F32), encoded with the compression given; returns (status, errno).
py::tuple WritePng(const std::string &path, const py::array &image, int compression) {
  const Interleaved a = Describe(image);
  const SampleType type = SampleTypeOf(image);
  if (type == SampleType::kF64) throw std::invalid_argument("tvsplit._core: write_png takes uint8, uint16 or float32");
  const auto count = static_cast<std::size_t>(a.nx * a.ny * a.nc);
  const auto how = static_cast<io_png_compression>(compression);
  int status = 0, error = 0;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(0, [&] {
      switch (type) {
        case SampleType::kU8:
          return GatherAndWrite<std::uint8_t>(a, count, path, IO_PNG_U8, how, &status, &error);
        case SampleType::kU16:
          return GatherAndWrite<std::uint16_t>(a, count, path, IO_PNG_U16, how, &status, &error);
        default:
          return GatherAndWrite<float>(a, count, path, IO_PNG_F32, how, &status, &error);
      }
    });
  }
  return py::make_tuple(status, error);
}

// The samples io_png_write stores for float32 samples on 0..255, in an array of the same shape: io_png_quantise to
// `sample`, IO_PNG_U8 (the 8-bit writer's bytes) or IO_PNG_U16 (the 16-bit writer's samples).
template <typename Out, io_png_sample sample>
py::array_t<Out> Quantised(const py::array_t<float, py::array::c_style | py::array::forcecast> &samples) {
  py::array_t<Out> stored(std::vector<py::ssize_t>(samples.shape(), samples.shape() + samples.ndim()));
  const float *in = samples.data();
  Out *out = stored.mutable_data();
  const auto count = static_cast<std::size_t>(samples.size());
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(0, [&] { io_png_quantise(in, count, sample, out); });
  }
  return stored;
}

// The texture of planes of input and cartoon on the 0..255 scale (float32 arrays of one shape), as the split makes
// it: tvsplit::ComputeTexture, in an array of that shape.
py::array_t<float> Texture(const py::array_t<float, py::array::c_style> &input,
                           const py::array_t<float, py::array::c_style> &cartoon) {
  if (input.ndim() != cartoon.ndim() || !std::equal(input.shape(), input.shape() + input.ndim(), cartoon.shape()))
    throw std::invalid_argument("tvsplit._core: texture takes an input and a cartoon of one shape");
  py::array_t<float> texture(std::vector<py::ssize_t>(input.shape(), input.shape() + input.ndim()));
  const float *in = input.data();
  const float *u = cartoon.data();
  float *out = texture.mutable_data();
  const auto count = static_cast<std::size_t>(input.size());
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(0, [&] { tvsplit::ComputeTexture(in, u, count, out); });
  }
  return texture;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled half of tvsplit; use the functions of the tvsplit package.";
  tvsplit_core::StartTeams();
  m.attr("__version__") = TVSPLIT_VERSION;
  m.attr("io_png_info") = io_png_info();
  m.def("processor_count", &omp_get_num_procs, "Processors this process may run on.");
  m.def("split", &Split, py::arg("image"), py::arg("lam"), py::arg("iterations"), py::arg("threads"));
  m.def("processed_channels", &tvsplit::ProcessedChannels, py::arg("channels"),
        "The channels of an image with this many that the split processes (alpha never is).");
  m.def("split_stored_8", &SplitStoredSamples<std::uint8_t>, py::arg("image"), py::arg("lam"), py::arg("iterations"),
        py::arg("threads"));
  m.def("split_stored_16", &SplitStoredSamples<std::uint16_t>, py::arg("image"), py::arg("lam"), py::arg("iterations"),
        py::arg("threads"));
  m.def("cartoon", &Cartoon, py::arg("plane"), py::arg("iterations"), py::arg("tau"), py::arg("sigma"), py::arg("lam"),
        py::arg("theta"), py::arg("threads"));
  m.def("read_png", &ReadPng, py::arg("path"), py::arg("depth"));
  m.def("write_png", &WritePng, py::arg("path"), py::arg("image"), py::arg("compression"));
  m.def("quantise", &Quantised<std::uint8_t, IO_PNG_U8>, py::arg("samples"));
  m.def("quantise_16", &Quantised<std::uint16_t, IO_PNG_U16>, py::arg("samples"));
  m.def("texture", &Texture, py::arg("input"), py::arg("cartoon"));
  tvsplit_core::DefineTool(m);
  tvsplit_core::DefinePngHeader(m);
  tvsplit_core::DefineBands(m);
  tvsplit_core::DefinePngRows(m);
}
