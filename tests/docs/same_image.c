/* same_image a.png b.png: exit status 0 when both files decode to the same sizes, channels and samples. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "io_png.h"

/* Decodes both files to 8-bit samples before comparing, so each unreadable one is reported; exits
   1 on a difference or failed read, 2 on a wrong argument count. */
int main(int argc, char **argv) {
  size_t nx[2] = {0, 0}, ny[2] = {0, 0}, nc[2] = {0, 0};
  unsigned char *image[2] = {NULL, NULL};
  int same, i;
  if (argc != 3) {
    fprintf(stderr, "usage: same_image a.png b.png\n");
    return 2;
  }
  for (i = 0; i < 2; ++i) {
    image[i] = io_png_read_u8(argv[1 + i], &nx[i], &ny[i], &nc[i]);
    if (image[i] == NULL) fprintf(stderr, "same_image: cannot read %s\n", argv[1 + i]);
  }
  /* The sizes are checked before memcmp runs, so the first image's byte count fits both buffers. */
  same = image[0] != NULL && image[1] != NULL && nx[0] == nx[1] && ny[0] == ny[1] && nc[0] == nc[1] &&
         memcmp(image[0], image[1], nx[0] * ny[0] * nc[0]) == 0;
  if (!same) fprintf(stderr, "same_image: %s and %s differ\n", argv[1], argv[2]);
  /* A failed read leaves null here, which free ignores. */
  free(image[0]);
  free(image[1]);
  return same ? 0 : 1;
}
