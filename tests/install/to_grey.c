/* to_grey in.png out.png: writes the grey version of a PNG; a consumer of io_png written in C. */
#include <stdio.h>
#include <stdlib.h>

#include "io_png.h"

int main(int argc, char **argv) {
  size_t nx = 0, ny = 0;
  unsigned char *grey;
  int status;
  if (argc != 3) return 2;
  grey = io_png_read_u8_gray(argv[1], &nx, &ny);
  if (grey == NULL) {
    fprintf(stderr, "to_grey: cannot read %s (%s)\n", argv[1], io_png_info());
    return 1;
  }
  status = io_png_write_u8(argv[2], grey, (uint32_t)nx, (uint32_t)ny, 1);
  free(grey);
  return status == 0 ? 0 : 1;
}
