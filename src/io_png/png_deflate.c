/* Pieces of one deflate stream from libdeflate (png_deflate.h). libdeflate writes no block that is not final and
 * says nothing of where its blocks begin, so the final block of a piece is found by walking the piece's blocks:
 * each block's codes are read and its symbols decoded, without producing any output, up to its end-of-block code. */
#include "png_deflate.h"

#include <libdeflate.h>
#include <stdint.h>
#include <string.h>

/* The bits of a deflate stream, least significant first; zeros are loaded past its end, so that a stream cut short
 * is caught by comparing the bits used with its size. */
typedef struct {
  const unsigned char *in;
  size_t size;
  size_t next;    /* the next byte to load */
  uint64_t bits;  /* loaded and not yet used */
  unsigned count; /* of bits */
} bit_reader;

static size_t used_bits(const bit_reader *r) { return r->next * 8 - r->count; }

/* The next n (at most 32) bits, without using them. */
static uint32_t peek_bits(bit_reader *r, unsigned n) {
  while (r->count <= 56) {
    const uint64_t byte = r->next < r->size ? r->in[r->next] : 0;
    r->bits |= byte << r->count;
    r->count += 8;
    r->next++;
  }
  return (uint32_t)(r->bits & (((uint64_t)1 << n) - 1));
}

static void drop_bits(bit_reader *r, unsigned n) {
  r->bits >>= n;
  r->count -= n;
}

static uint32_t take_bits(bit_reader *r, unsigned n) {
  const uint32_t v = peek_bits(r, n);
  drop_bits(r, n);
  return v;
}

/* A Huffman code of deflate: codes of at most FAST_BITS bits are looked up in one step, longer ones are decoded
 * bit by bit from the counts of codes of each length (the canonical order). */
#define FAST_BITS 10
#define MAX_CODE_BITS 15
#define MAX_SYMBOLS 288
typedef struct {
  uint16_t fast[1 << FAST_BITS]; /* symbol << 4 | code length for the codes it holds, 0 elsewhere */
  uint16_t count[MAX_CODE_BITS + 1];
  uint16_t symbol[MAX_SYMBOLS]; /* in canonical order */
} huffman;

static unsigned reverse_bits(unsigned code, unsigned n) {
  unsigned r = 0;
  for (unsigned i = 0; i < n; i++) r |= ((code >> i) & 1u) << (n - 1 - i);
  return r;
}

/* The code of n symbols with the given code lengths (0: symbol unused); 0 for lengths that give more codes than
 * there are bit patterns. An incomplete code is accepted, as deflate allows one distance code of one bit. */
static int build_code(huffman *h, const unsigned char *lengths, unsigned n) {
  memset(h->count, 0, sizeof h->count);
  for (unsigned i = 0; i < n; i++) h->count[lengths[i]]++;
  h->count[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
    left = 2 * left - h->count[len];
    if (left < 0) return 0;
  }
  uint16_t offset[MAX_CODE_BITS + 2] = {0};
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) offset[len + 1] = (uint16_t)(offset[len] + h->count[len]);
  for (unsigned i = 0; i < n; i++)
    if (lengths[i] != 0) h->symbol[offset[lengths[i]]++] = (uint16_t)i;
  memset(h->fast, 0, sizeof h->fast);
  unsigned code = 0, k = 0;
  for (unsigned len = 1; len <= FAST_BITS; len++, code <<= 1)
    for (unsigned j = 0; j < h->count[len]; j++, k++, code++)
      for (unsigned at = reverse_bits(code, len); at < (1u << FAST_BITS); at += 1u << len)
        h->fast[at] = (uint16_t)(h->symbol[k] << 4 | len);
  return 1;
}

/* The next symbol of code h, or -1 for bits that are no code of it. */
static int decode_symbol(bit_reader *r, const huffman *h) {
  const uint32_t bits = peek_bits(r, MAX_CODE_BITS);
  const unsigned entry = h->fast[bits & ((1u << FAST_BITS) - 1)];
  if (entry != 0) {
    drop_bits(r, entry & 15);
    return (int)(entry >> 4);
  }
  /* The codes of each length follow those of the shorter lengths, shifted: first is the first code of len bits. */
  unsigned code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
    code |= (bits >> (len - 1)) & 1u;
    if (code < first + h->count[len]) {
      drop_bits(r, len);
      return h->symbol[index + code - first];
    }
    index += h->count[len];
    first = (first + h->count[len]) << 1;
    code <<= 1;
  }
  return -1;
}

/* Extra bits of the length symbols 257..285 and of the distance symbols 0..29. */
static const unsigned char length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const unsigned char distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

/* Reads a compressed block's symbols up to its end-of-block code; 0 for an invalid symbol or a block that runs
 * past the stream. */
static int skip_symbols(bit_reader *r, const huffman *literals, const huffman *distances) {
  for (;;) {
    if (used_bits(r) > 8 * r->size) return 0;
    const int symbol = decode_symbol(r, literals);
    if (symbol < 256) {
      if (symbol < 0) return 0;
      continue;
    }
    if (symbol == 256) return 1;
    if (symbol > 285) return 0;
    take_bits(r, length_extra[symbol - 257]);
    const int distance = decode_symbol(r, distances);
    if (distance < 0 || distance > 29) return 0;
    take_bits(r, distance_extra[distance]);
  }
}

/* The codes of a block compressed with its own codes: their lengths, themselves coded. */
static int read_dynamic_codes(bit_reader *r, huffman *literals, huffman *distances) {
  static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const unsigned literal_count = take_bits(r, 5) + 257, distance_count = take_bits(r, 5) + 1;
  const unsigned length_code_count = take_bits(r, 4) + 4;
  if (literal_count > 286 || distance_count > 30) return 0;
  unsigned char code_lengths[19] = {0}, lengths[286 + 30];
  for (unsigned i = 0; i < length_code_count; i++) code_lengths[order[i]] = (unsigned char)take_bits(r, 3);
  huffman length_code;
  if (!build_code(&length_code, code_lengths, 19)) return 0;
  const unsigned total = literal_count + distance_count;
  for (unsigned i = 0; i < total;) {
    const int symbol = decode_symbol(r, &length_code);
    if (symbol < 0) return 0;
    if (symbol < 16) {
      lengths[i++] = (unsigned char)symbol;
      continue;
    }
    /* 16 repeats the previous length 3 to 6 times, 17 and 18 give 3 to 10 and 11 to 138 zeros. */
    if (symbol == 16 && i == 0) return 0;
    const unsigned char length = symbol == 16 ? lengths[i - 1] : 0;
    const unsigned repeat = symbol == 16   ? 3 + take_bits(r, 2)
                            : symbol == 17 ? 3 + take_bits(r, 3)
                                           : 11 + take_bits(r, 7);
    if (repeat > total - i) return 0;
    memset(lengths + i, length, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return 0;
  return build_code(literals, lengths, literal_count) && build_code(distances, lengths + literal_count, distance_count);
}

/* The codes of a block compressed with deflate's fixed codes. */
static void fixed_codes(huffman *literals, huffman *distances) {
  unsigned char lengths[MAX_SYMBOLS];
  memset(lengths, 8, 144);
  memset(lengths + 144, 9, 112);
  memset(lengths + 256, 7, 24);
  memset(lengths + 280, 8, 8);
  build_code(literals, lengths, MAX_SYMBOLS);
  memset(lengths, 5, 30);
  build_code(distances, lengths, 30);
}

int io_png_find_final_block(const unsigned char *in, size_t size, size_t *header, size_t *end) {
  bit_reader r = {in, size, 0, 0, 0};
  huffman literals, distances;
  for (;;) {
    const size_t at = used_bits(&r);
    const unsigned final = take_bits(&r, 1), type = take_bits(&r, 2);
    if (type == 0) {
      /* Stored: from the next byte boundary, a length, its complement and that many bytes. */
      drop_bits(&r, r.count % 8);
      const unsigned length = take_bits(&r, 16), complement = take_bits(&r, 16);
      const size_t after = used_bits(&r) / 8 + length;
      if ((length ^ complement) != 0xffffu || after > size) return 0;
      r.next = after;
      r.bits = 0;
      r.count = 0;
    } else if (type == 1) {
      fixed_codes(&literals, &distances);
      if (!skip_symbols(&r, &literals, &distances)) return 0;
    } else if (type == 2) {
      if (!read_dynamic_codes(&r, &literals, &distances) || !skip_symbols(&r, &literals, &distances)) return 0;
    } else {
      return 0;
    }
    if (used_bits(&r) > 8 * size) return 0;
    if (final) {
      *header = at;
      *end = used_bits(&r);
      return 1;
    }
  }
}

size_t io_png_deflate_piece_bound(size_t size) {
  /* The empty stored block: up to one byte for its header and the padding, and its four bytes of lengths. */
  return libdeflate_deflate_compress_bound(NULL, size) + 5;
}

size_t io_png_deflate_piece(struct libdeflate_compressor *c, const unsigned char *in, size_t size, unsigned char *out,
                            size_t room, int last) {
  if (room < io_png_deflate_piece_bound(size)) return 0;
  const size_t deflated = libdeflate_deflate_compress(c, in, size, out, room);
  if (deflated == 0 || last) return deflated;
  size_t header, end;
  if (!io_png_find_final_block(out, deflated, &header, &end) || (end + 7) / 8 != deflated) return 0;
  out[header / 8] &= (unsigned char)~(1u << (header % 8));
  /* The empty stored block: three zero bits (not final, stored) from the end, zeros up to the byte boundary, then
   * a length of 0 and its complement. */
  const size_t aligned = (end + 3 + 7) / 8;
  if (end % 8 != 0) out[end / 8] &= (unsigned char)((1u << (end % 8)) - 1);
  memset(out + (end + 7) / 8, 0, aligned - (end + 7) / 8);
  static const unsigned char empty_lengths[4] = {0, 0, 0xff, 0xff};
  memcpy(out + aligned, empty_lengths, 4);
  return aligned + 4;
}
