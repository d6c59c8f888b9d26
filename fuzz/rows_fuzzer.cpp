// Fuzz target for the row reader (io_png_rows.h): on any input, as given and with every chunk's CRC made right
// (so that mutated image data reaches the decode), the rows read in chunks of 1 to 16 (as the input's last byte
// says) in the tool's formats at 8 and 16 bits are io_png_read's planes, or the row reader fails (at its open or
// at a read, and every read after) where io_png_read gives null.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "fuzz_file.h"
#include "io_png.h"
#include "io_png_rows.h"

namespace {

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::vector<uint8_t> WithSoundCrcs(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = Be32(data + at);
    if (length > size - at - 12) break;
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data + at + 4, uInt(length) + 4));
    for (int i = 0; i < 4; i++) out[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + size_t(length);
  }
  return out;
}

void CheckRows(const char *path, io_png_format format, size_t chunk) {
  size_t nx = 0, ny = 0, nc = 0;
  void *const whole = io_png_read(path, format, &nx, &ny, &nc);
  size_t rx = 0, ry = 0, rc = 0;
  io_png_row_reader *const r = io_png_row_reader_open(path, format, &rx, &ry, &rc);
  if (r == nullptr) {
    FUZZ_CHECK(whole == nullptr);
    return;
  }
  const size_t size = io_png_sample_size(format.sample), plane = rx * ry;
  if (whole != nullptr) FUZZ_CHECK(rx == nx && ry == ny && rc == nc);
  std::vector<unsigned char> block(chunk * rx * rc * size);
  size_t done = 0, read = 0;
  int status = 0;
  while ((status = io_png_row_reader_read(r, chunk, block.data(), &read)) == 0 && read > 0) {
    FUZZ_CHECK(read <= chunk && done + read <= ry);
    if (whole != nullptr)
      for (size_t i = 0; i < read * rx; i++)
        for (size_t k = 0; k < rc; k++)
          FUZZ_CHECK(std::memcmp(&block[(i * rc + k) * size],
                                 static_cast<unsigned char *>(whole) + (k * plane + done * rx + i) * size, size) == 0);
    done += read;
  }
  if (status != 0) FUZZ_CHECK(read == 0 && io_png_row_reader_read(r, chunk, block.data(), &read) == -1);
  FUZZ_CHECK((status == 0) == (whole != nullptr));
  if (status == 0) FUZZ_CHECK(done == ry);
  io_png_row_reader_close(r);
  std::free(whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const FuzzFile file;
  const size_t chunk = size > 0 ? 1 + data[size - 1] % 16 : 1;
  const std::vector<uint8_t> sound = WithSoundCrcs(data, size);
  for (const std::vector<uint8_t> *bytes : {&sound, static_cast<const std::vector<uint8_t> *>(nullptr)}) {
    if (bytes != nullptr)
      file.Fill(bytes->data(), bytes->size());
    else
      file.Fill(data, size);
    for (const io_png_format format : {io_png_format{IO_PNG_F32, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA},
                                       io_png_format{IO_PNG_F32_16, IO_PNG_COLOURS, IO_PNG_DROP_ALPHA}})
      CheckRows(file.path(), format, chunk);
  }
  return 0;
}
