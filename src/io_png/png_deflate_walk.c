/* A walk over the blocks of a deflate stream (png_deflate_walk.h): block headers and every code decoded, no byte
 * written. It serves zlib's verdict on the read's stream and the search for the final block of libdeflate's.
 *
 * libdeflate inflates some streams that zlib refuses: length symbols 286 and 287 and distance symbols 30 and 31
 * of the fixed codes, more than 286 literal/length or 30 distance codes, code lengths that leave part of the
 * code space unused (zlib takes only one code of one bit, or no distance codes at all, and refuses the unused
 * half when it is met), and back-references further than the window that the zlib header declares. zlib's own
 * inflate takes two to four times libdeflate's time; this pass, which decodes the codes and writes nothing, a
 * little more than libdeflate's. On a stream it takes, both decoders give the same bytes, so the check value that
 * libdeflate checks is zlib's too.
 *
 * A back-reference beyond the declared window is refused by zlib or not depending on how much output it is
 * given at a time (libpng: a row), so such a stream is not taken here: libpng itself then decides. */
#include "png_deflate_walk.h"

#include <stdint.h>
#include <string.h>

/* The stream's bits, least significant first, from a 64-bit buffer; past the end, zero bytes, counted. The bits
 * above `count` are those of the bytes at `next`, which a refill puts there again. */
typedef struct {
  const unsigned char *start, *next, *end;
  uint64_t bits;
  unsigned count;
  size_t past_end;
} bit_reader;

static inline uint64_t little_endian64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

/* At least 56 bits held afterwards. */
static inline void refill(bit_reader *r) {
  if (r->end - r->next >= 8) {
    r->bits |= little_endian64(r->next) << r->count;
    r->next += (63 - r->count) >> 3;
    r->count |= 56;
    return;
  }
  while (r->count <= 56) {
    if (r->next < r->end)
      r->bits |= (uint64_t)*r->next++ << r->count;
    else
      r->past_end++;
    r->count += 8;
  }
}

static inline void drop(bit_reader *r, unsigned n) {
  r->bits >>= n;
  r->count -= n;
}

/* The next n bits, n <= 32, of the bits held. */
static inline unsigned take_held(bit_reader *r, unsigned n) {
  const unsigned v = (unsigned)(r->bits & ((UINT64_C(1) << n) - 1));
  drop(r, n);
  return v;
}

static inline unsigned take(bit_reader *r, unsigned n) {
  if (r->count < n) refill(r);
  return take_held(r, n);
}

/* The byte where the next whole byte of the stream starts, counting the zero bytes taken past its end. */
static size_t byte_position(const bit_reader *r) { return (size_t)(r->next - r->start) + r->past_end - r->count / 8; }

/* The bit where the next bit of the stream starts, counted likewise. */
static size_t bit_position(const bit_reader *r) { return 8 * ((size_t)(r->next - r->start) + r->past_end) - r->count; }

enum { ROOT_BITS = 10, MAX_BITS = 15, MAX_SYMBOLS = 288 };

/* A prefix code: a table of the codes of up to ROOT_BITS bits, indexed by the next bits (symbol << 4 | length,
 * 0 where a longer code or none starts), and the counts and symbols by which the longer ones are found. */
typedef struct {
  uint16_t root[1u << ROOT_BITS];
  uint16_t count[MAX_BITS + 1];
  uint16_t symbol[MAX_SYMBOLS];
} prefix_code;

typedef enum { CODE_LENGTH_CODE, LITERAL_CODE, DISTANCE_CODE } code_kind;

static unsigned reversed(unsigned code, unsigned bits) {
  unsigned r = 0;
  for (unsigned i = 0; i < bits; i++, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

/* The code of n symbols of these lengths (0: unused), or 0 when zlib refuses them: more codes than fit, or
 * fewer than fill the code space, which it allows only for a single code of one bit, or no distance code. */
static int build_code(prefix_code *c, const unsigned char *lengths, unsigned n, code_kind kind) {
  memset(c->count, 0, sizeof c->count);
  for (unsigned s = 0; s < n; s++) c->count[lengths[s]]++;
  c->count[0] = 0;
  long left = 1;
  unsigned longest = 0;
  for (unsigned len = 1; len <= MAX_BITS; len++) {
    left = 2 * left - c->count[len];
    if (left < 0) return 0;
    if (c->count[len] != 0) longest = len;
  }
  if (left > 0 && (kind == CODE_LENGTH_CODE || longest > 1 || (longest == 0 && kind != DISTANCE_CODE))) return 0;
  uint16_t offset[MAX_BITS + 2];
  offset[1] = 0;
  for (unsigned len = 1; len <= MAX_BITS; len++) offset[len + 1] = (uint16_t)(offset[len] + c->count[len]);
  for (unsigned s = 0; s < n; s++)
    if (lengths[s] != 0) c->symbol[offset[lengths[s]]++] = (uint16_t)s;
  memset(c->root, 0, sizeof c->root);
  unsigned code = 0, index = 0;
  for (unsigned len = 1; len <= ROOT_BITS; len++, code <<= 1)
    for (unsigned k = 0; k < c->count[len]; k++, code++) {
      const uint16_t entry = (uint16_t)(c->symbol[index++] << 4 | len);
      for (unsigned i = reversed(code, len); i < (1u << ROOT_BITS); i += 1u << len) c->root[i] = entry;
    }
  return 1;
}

/* A code longer than ROOT_BITS, or none (-1), found length by length among the canonical codes of the next bits;
 * its length in *length. */
static int decode_long(uint64_t bits, const prefix_code *c, unsigned *length) {
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= MAX_BITS; len++) {
    code |= (int)(bits >> (len - 1)) & 1;
    const int count = c->count[len];
    if (code - first < count) {
      *length = len;
      return c->symbol[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  *length = 0;
  return -1;
}

/* The next symbol of code c, from the bits held (MAX_BITS of them at least), or -1 where c has no code. */
static inline int decode_held(bit_reader *r, const prefix_code *c) {
  const unsigned entry = c->root[r->bits & ((1u << ROOT_BITS) - 1)];
  if (entry != 0) {
    drop(r, entry & 15);
    return (int)(entry >> 4);
  }
  unsigned length;
  const int s = decode_long(r->bits, c, &length);
  drop(r, length);
  return s;
}

static inline int decode(bit_reader *r, const prefix_code *c) {
  if (r->count < MAX_BITS) refill(r);
  return decode_held(r, c);
}

static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const unsigned char length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                           33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const unsigned char distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

/* The bits that a symbol and what follows it take at most: a length code and its extra bits, a distance code and
 * its extra bits. */
enum { SYMBOL_BITS = MAX_BITS + 5 + MAX_BITS + 13 };

static inline int code_symbols(bit_reader *r, const prefix_code *literals, const prefix_code *distances, size_t *made,
                               size_t size, size_t window) {
  size_t at = *made;
  for (;;) {
    if (r->count < SYMBOL_BITS) {
      refill(r);
      if (r->past_end > 8) return 0; /* more than the lookahead: the stream has run out */
    }
    const int s = decode_held(r, literals);
    if (s < 256) {
      if (s < 0) return 0;
      at++; /* at most a byte a bit: the size is checked at the next match or the block's end */
      continue;
    }
    if (s == 256) break;
    if (s > 285) return 0;
    const size_t length = length_base[s - 257] + take_held(r, length_extra[s - 257]);
    const int d = decode_held(r, distances);
    if (d < 0 || d > 29) return 0;
    const size_t distance = distance_base[d] + take_held(r, distance_extra[d]);
    if (at > size || distance > at || distance > window || length > size - at) return 0;
    at += length;
  }
  if (at > size) return 0;
  *made = at;
  return 1;
}

/* The symbols of a block up to its end: 0 on a code zlib refuses, a back-reference before the first byte or
 * beyond the window, more than `size` bytes in all, or a stream that runs out. */
static int code_block(bit_reader *r, const prefix_code *literals, const prefix_code *distances, size_t *made,
                      size_t size, size_t window) {
  bit_reader b = *r; /* a copy of its own, which the compiler keeps in registers */
  const int sound = code_symbols(&b, literals, distances, made, size, window);
  *r = b;
  return sound;
}

/* The codes of a dynamic block, from its header. */
static int dynamic_codes(bit_reader *r, prefix_code *literals, prefix_code *distances) {
  static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const unsigned literal_count = take(r, 5) + 257, distance_count = take(r, 5) + 1, length_count = take(r, 4) + 4;
  if (literal_count > 286 || distance_count > 30) return 0;
  unsigned char lengths[286 + 30] = {0};
  for (unsigned i = 0; i < length_count; i++) lengths[order[i]] = (unsigned char)take(r, 3);
  prefix_code *const length_code = literals; /* built again from the lengths it gives */
  if (!build_code(length_code, lengths, 19, CODE_LENGTH_CODE)) return 0;
  const unsigned total = literal_count + distance_count;
  for (unsigned have = 0; have < total;) {
    const int s = decode(r, length_code);
    if (s < 0) return 0;
    if (s < 16) {
      lengths[have++] = (unsigned char)s;
      continue;
    }
    unsigned char value = 0;
    unsigned repeat;
    if (s == 16) {
      if (have == 0) return 0;
      value = lengths[have - 1];
      repeat = 3 + take(r, 2);
    } else {
      repeat = s == 17 ? 3 + take(r, 3) : 11 + take(r, 7);
    }
    if (repeat > total - have) return 0;
    memset(lengths + have, value, repeat);
    have += repeat;
  }
  if (r->past_end > 8 || lengths[256] == 0) return 0; /* a block that cannot end */
  return build_code(literals, lengths, literal_count, LITERAL_CODE) &&
         build_code(distances, lengths + literal_count, distance_count, DISTANCE_CODE);
}

static void fixed_codes(prefix_code *literals, prefix_code *distances) {
  unsigned char lengths[MAX_SYMBOLS];
  memset(lengths, 8, 144);
  memset(lengths + 144, 9, 112);
  memset(lengths + 256, 7, 24);
  memset(lengths + 280, 8, 8);
  build_code(literals, lengths, 288, LITERAL_CODE);
  memset(lengths, 5, 32); /* 30 and 31 have codes but no meaning: decoding them is refused */
  build_code(distances, lengths, 32, DISTANCE_CODE);
}

static int stored_block(bit_reader *r, size_t *made, size_t size) {
  drop(r, r->count % 8);
  const unsigned length = take(r, 16), complement = take(r, 16);
  const size_t at = byte_position(r), available = (size_t)(r->end - r->start);
  if (length != (~complement & 0xffffu) || at > available || length > available - at || length > size - *made) return 0;
  r->next = r->start + at + length;
  r->bits = 0;
  r->count = 0;
  r->past_end = 0;
  *made += length;
  return 1;
}

/* Where a walk ended: the bytes its blocks inflate to, the bit offsets of the final block's header and of the bit
 * after that block. */
typedef struct {
  size_t made, final_header, end;
} walk_end;

/* Walks the raw deflate stream in[0, size) up to its final block: 1 when every block is well formed as zlib wants
 * it, no back-reference reaches before the first byte or beyond `window`, at most out_size bytes are inflated and
 * no block ends past the bytes; 0 otherwise. */
static int walk_blocks(const unsigned char *in, size_t size, size_t window, size_t out_size, walk_end *walk) {
  bit_reader r = {in, in, in + size, 0, 0, 0};
  prefix_code literals, distances;
  size_t made = 0, header = 0;
  for (int last = 0; !last;) {
    header = bit_position(&r);
    last = (int)take(&r, 1);
    const unsigned type = take(&r, 2);
    int sound = 0;
    if (type == 0) {
      sound = stored_block(&r, &made, out_size);
    } else if (type == 1) {
      fixed_codes(&literals, &distances);
      sound = code_block(&r, &literals, &distances, &made, out_size, window);
    } else if (type == 2) {
      sound =
          dynamic_codes(&r, &literals, &distances) && code_block(&r, &literals, &distances, &made, out_size, window);
    }
    if (!sound || bit_position(&r) > 8 * size) return 0;
  }
  walk->made = made;
  walk->final_header = header;
  walk->end = bit_position(&r);
  return 1;
}

int io_png_zlib_takes(const unsigned char *in, size_t size, size_t out_size) {
  if (size < 2 + 4) return 0;
  const unsigned method = in[0], flags = in[1];
  if ((method << 8 | flags) % 31 != 0 || (method & 15) != 8 || method >> 4 > 7 || (flags & 0x20) != 0) return 0;
  const size_t window = (size_t)1 << ((method >> 4) + 8);
  const size_t deflated = size - 2 - 4; /* after the header, before the check value */
  walk_end walk;
  return walk_blocks(in + 2, deflated, window, out_size, &walk) && walk.made == out_size &&
         (walk.end + 7) / 8 == deflated;
}

int io_png_find_final_block(const unsigned char *in, size_t size, size_t *header, size_t *end) {
  walk_end walk;
  /* libdeflate's matches never reach beyond deflate's 32 KiB window. */
  if (!walk_blocks(in, size, (size_t)1 << 15, SIZE_MAX, &walk)) return 0;
  *header = walk.final_header;
  *end = walk.end;
  return 1;
}
