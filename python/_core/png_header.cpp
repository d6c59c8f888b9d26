// _core.png_header: io_png_read_header on a file's first bytes, for the Python side's look at a PNG before
// decoding it.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"
#include "io_png_header.h"

namespace py = pybind11;

namespace {

const char *StatusName(io_png_header_status status) {
  switch (status) {
    case IO_PNG_HEADER_OK:
      return "ok";
    case IO_PNG_HEADER_NOT_PNG:
      return "not-png";
    case IO_PNG_HEADER_SHORT:
      return "short";
    case IO_PNG_HEADER_NO_IHDR:
      return "no-ihdr";
    case IO_PNG_HEADER_INVALID:
      break;
  }
  return "invalid";
}

// (status, width, height, bit depth, colour type, interlace); the fields are 0 unless the status is "ok" or
// "invalid".
py::tuple PngHeader(const py::bytes &head) {
  const std::string bytes = head;
  io_png_header header;
  const io_png_header_status status =
      io_png_read_header(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &header);
  return py::make_tuple(StatusName(status), header.width, header.height, header.bit_depth, header.colour_type,
                        header.interlace);
}

}  // namespace

void tvsplit_core::DefinePngHeader(py::module_ &m) {
  m.attr("png_signature_bytes") = IO_PNG_SIGNATURE_BYTES;
  m.attr("png_header_bytes") = IO_PNG_HEADER_BYTES;
  m.def("png_header", &PngHeader, py::arg("head"),
        "(status, width, height, bit depth, colour type, interlace) of a PNG's signature and IHDR at the start "
        "of head; status is 'ok', 'not-png', 'short', 'no-ihdr' or 'invalid'.");
}
