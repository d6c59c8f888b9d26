// _core.PngRowReader and _core.write_png_rows: io_png's row reader and row-pulling encoder (io_png_rows.h), for
// images read and written a band of rows at a time. The reader gives the tool's input, the processed channels as
// float32 on the 0..255 scale; the writer's rows come from a Python callable, which is called with the GIL while
// the encoder waits, the GIL being released for the encoding itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "io_png_rows.h"
#include "team_thread.h"

namespace py = pybind11;

namespace {

// depth as read_png and write_png take it: 8 or 16, not a bool.
int CheckedDepth(const py::object &depth) {
  if (!py::isinstance<py::bool_>(depth) && py::isinstance<py::int_>(depth)) {
    const int d = depth.cast<int>();
    if (d == 8 || d == 16) return d;
  }
  throw py::value_error("depth must be 8 or 16, not " + py::repr(depth).cast<std::string>());
}

// The path as the package passes paths to io_png (tvsplit._checks.encoded_path: bytes, no null byte).
std::string EncodedPath(const py::object &path) {
  return py::module_::import("tvsplit._checks").attr("encoded_path")(path).cast<std::string>();
}

// Raises what read_png and write_png raise for a failed read or write of path.
[[noreturn]] void RaiseForFile(int error, const py::object &path, const char *failure) {
  py::module_::import("tvsplit._checks").attr("raise_for_file")(error, path, failure);
  throw std::logic_error("tvsplit._checks.raise_for_file returned");
}

constexpr const char *kReadFailure = "not a PNG image that can be read";

// A PNG read a band of rows at a time, as the tool reads its input: the colours, alpha dropped, float32 samples
// (depth 16: 16-bit samples v / 257).
class PngRowReader {
 public:
  PngRowReader(const py::object &path, const py::object &depth) : path_(path) {
    const io_png_format format{CheckedDepth(depth) == 16 ? IO_PNG_F32_16 : IO_PNG_F32, IO_PNG_COLOURS,
                               IO_PNG_DROP_ALPHA};
    const std::string encoded = EncodedPath(path);
    int error = 0;
    {
      py::gil_scoped_release release;
      // An interlaced file is decoded whole, on the team, when it opens.
      tvsplit_core::RunOnTeam(0, [&] {
        errno = 0;
        reader_ = io_png_row_reader_open(encoded.c_str(), format, &width_, &height_, &channels_);
        error = errno;
      });
    }
    if (reader_ == nullptr) RaiseForFile(error, path_, kReadFailure);
  }
  PngRowReader(const PngRowReader &) = delete;
  PngRowReader &operator=(const PngRowReader &) = delete;
  ~PngRowReader() { io_png_row_reader_close(reader_); }

  std::size_t Width() const { return width_; }
  std::size_t Height() const { return height_; }
  std::size_t Channels() const { return channels_; }

  // The next rows (at most `rows`) as a (n, width, channels) float32 array; n is 0 once every row was read.
  py::array_t<float> Read(py::ssize_t rows) {
    if (rows < 0) throw py::value_error("rows must be >= 0, not " + std::to_string(rows));
    const std::lock_guard<std::mutex> lock(mutex_);
    if (reader_ == nullptr) throw py::value_error("read of a closed PngRowReader");
    const std::size_t left = height_ - next_;
    const std::size_t n = static_cast<std::size_t>(rows) < left ? static_cast<std::size_t>(rows) : left;
    py::array_t<float> out(
        {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width_), static_cast<py::ssize_t>(channels_)});
    float *const samples = out.mutable_data();
    int status = 0, error = 0;
    std::size_t read = 0;
    {
      // libpng's row decode: no OpenMP region, so not the team's work.
      py::gil_scoped_release release;
      errno = 0;
      status = io_png_row_reader_read(reader_, n, samples, &read);
      error = errno;
    }
    if (status != 0) RaiseForFile(error, path_, kReadFailure);
    next_ += read;
    return out;
  }

  void Close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    io_png_row_reader_close(reader_);
    reader_ = nullptr;
  }

 private:
  py::object path_;
  io_png_row_reader *reader_ = nullptr;
  std::size_t width_ = 0, height_ = 0, channels_ = 0, next_ = 0;
  std::mutex mutex_;  // one read at a time, the GIL being released during it
};

// The source of write_png_rows: the Python fetch, called with the GIL; the first exception it raised (or a bad
// array it returned) is kept and ends the encoding.
struct Fetch {
  py::object fetch;
  std::uint32_t width;
  std::uint8_t channels;
  bool sixteen;
  std::exception_ptr error;
};

// Copies fetch's array for rows [first, end) by step into samples, after checking its type and shape.
void CopyFetched(Fetch &f, std::uint32_t first, std::uint32_t end, std::uint32_t step, void *samples) {
  const py::ssize_t n = (end - first + step - 1) / step;
  py::object result = f.fetch(first, end, step);
  if (!py::isinstance<py::array>(result)) throw py::type_error("fetch must return a numpy array");
  auto array = py::reinterpret_borrow<py::array>(result);
  const bool typed =
      f.sixteen ? py::isinstance<py::array_t<std::uint16_t>>(array) : py::isinstance<py::array_t<std::uint8_t>>(array);
  if (!typed) throw py::type_error(std::string("fetch must return a ") + (f.sixteen ? "uint16" : "uint8") + " array");
  if (array.ndim() != 3 || array.shape(0) != n || array.shape(1) != py::ssize_t(f.width) ||
      array.shape(2) != py::ssize_t(f.channels))
    throw py::value_error("fetch(" + std::to_string(first) + ", " + std::to_string(end) + ", " + std::to_string(step) +
                          ") must return an array of shape (" + std::to_string(n) + ", " + std::to_string(f.width) +
                          ", " + std::to_string(f.channels) + ")");
  array = py::module_::import("numpy").attr("ascontiguousarray")(array);
  std::memcpy(samples, array.data(), static_cast<std::size_t>(array.nbytes()));
}

int CallFetch(void *user, std::uint32_t first, std::uint32_t end, std::uint32_t step, void *samples) {
  Fetch &f = *static_cast<Fetch *>(user);
  const py::gil_scoped_acquire gil;
  try {
    CopyFetched(f, first, end, step, samples);
    return 0;
  } catch (...) {
    f.error = std::current_exception();
    return 1;
  }
}

io_png_compression CompressionOf(const std::string &name) {
  if (name == "default") return IO_PNG_COMPRESSION_DEFAULT;
  if (name == "fast") return IO_PNG_COMPRESSION_FAST;
  if (name == "small") return IO_PNG_COMPRESSION_SMALL;
  throw py::value_error("compression must be 'fast', 'default' or 'small', not '" + name + "'");
}

// A whole count in [1, most], for the argument `name`.
std::uint32_t CheckedCount(const py::object &value, const char *name, long long most) {
  if (!py::isinstance<py::bool_>(value) && py::isinstance<py::int_>(value)) {
    const long long v = value.cast<long long>();
    if (v >= 1 && v <= most) return static_cast<std::uint32_t>(v);
  }
  throw py::value_error(std::string(name) + " must be a whole number from 1 to " + std::to_string(most) + ", not " +
                        py::repr(value).cast<std::string>());
}

// Writes the PNG whose rows fetch gives, with the bytes write_png writes for the same samples; fetch's exception,
// after the write was abandoned (the target untouched, no temporary left).
void WritePngRows(const py::object &path, const py::object &width, const py::object &height, const py::object &channels,
                  const py::object &depth, const py::object &fetch, const std::string &compression) {
  Fetch f{fetch, CheckedCount(width, "width", 1000000),
          static_cast<std::uint8_t>(CheckedCount(channels, "channels", 4)), CheckedDepth(depth) == 16, nullptr};
  const std::uint32_t rows = CheckedCount(height, "height", 1000000);
  const io_png_compression how = CompressionOf(compression);
  if (!PyCallable_Check(fetch.ptr())) throw py::type_error("fetch must be callable");
  const std::string encoded = EncodedPath(path);
  // The PNG bytes of "-" go through C's standard output: whatever Python printed must come first.
  if (encoded == "-") py::module_::import("sys").attr("stdout").attr("flush")();
  int status = 0, error = 0;
  {
    py::gil_scoped_release release;
    tvsplit_core::RunOnTeam(0, [&] {
      errno = 0;
      status = io_png_write_rows(encoded.c_str(), f.sixteen ? IO_PNG_U16 : IO_PNG_U8, f.width, rows, f.channels, how,
                                 CallFetch, &f);
      error = errno;
    });
  }
  if (f.error) std::rethrow_exception(f.error);
  if (status != 0) RaiseForFile(error, path, "could not write the PNG image");
}

}  // namespace

void tvsplit_core::DefinePngRows(py::module_ &m) {
  py::class_<PngRowReader>(m, "PngRowReader",
                           "A PNG read a band of rows at a time, as the tvsplit tool reads its input: the colours the "
                           "file shows, alpha dropped (1 or 3 channels), float32 on 0..255 (depth 16: 16-bit samples "
                           "v / 257). A plain file is decoded row by row; an interlaced one whole, when it opens.")
      .def(py::init<const py::object &, const py::object &>(), py::arg("path"), py::arg("depth") = 8)
      .def_property_readonly("width", &PngRowReader::Width)
      .def_property_readonly("height", &PngRowReader::Height)
      .def_property_readonly("channels", &PngRowReader::Channels)
      .def("read", &PngRowReader::Read, py::arg("rows"),
           "The next rows, at most `rows`, as a (n, width, channels) float32 array; n < rows at the end, 0 when "
           "every row was read. Raises as read_png does for a broken file.")
      .def("close", &PngRowReader::Close, "Closes the file; a later read raises ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PngRowReader &r, const py::args &) { r.Close(); });
  m.def("write_png_rows", &WritePngRows, py::arg("path"), py::arg("width"), py::arg("height"), py::arg("channels"),
        py::arg("depth"), py::arg("fetch"), py::arg("compression") = "default",
        "Writes an Adam7-interlaced PNG of depth 8 or 16 whose rows fetch(first_row, end_row, step) returns, as a "
        "(n, width, channels) uint8 (depth 8) or uint16 (depth 16) array of rows first_row, first_row + step, ... "
        "< end_row: the bytes write_png writes for the same samples, the file replaced whole or not at all. fetch is "
        "asked for rows pass after pass, some rows more than once, and must give the same samples every time; it "
        "runs while this module's work is reserved to this call, so it must not wait for other threads that call "
        "tvsplit (its own calls run on one thread). An exception from fetch propagates, the write abandoned.");
}
