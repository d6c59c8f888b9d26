/* The one table of the sample kinds: a new kind is a new row here (and a name in io_png.h). */
#include "png_samples.h"

static const io_png_sample_kind sample_kinds[] = {
    [IO_PNG_U8] = {IO_PNG_HELD_U8, sizeof(unsigned char), 8, IO_PNG_U8},
    [IO_PNG_F32] = {IO_PNG_HELD_F32, sizeof(float), 8, IO_PNG_U8},
    [IO_PNG_U16] = {IO_PNG_HELD_U16, sizeof(uint16_t), 16, IO_PNG_U16},
    [IO_PNG_F32_16] = {IO_PNG_HELD_F32, sizeof(float), 16, IO_PNG_U16},
};

const io_png_sample_kind *io_png_kind(io_png_sample sample) {
  const unsigned i = (unsigned)sample;
  return i < sizeof sample_kinds / sizeof sample_kinds[0] ? &sample_kinds[i] : NULL;
}

size_t io_png_sample_size(io_png_sample sample) {
  const io_png_sample_kind *const kind = io_png_kind(sample);
  return kind != NULL ? kind->size : 0;
}
