// Every file of the PNG test suite through every io_png reader, compared bit for bit with an independent decode
// (pypng, through png_reference.py): the stored samples and the colours; and the decoder regression files, each
// with the outcome it must have.
#include "io_png.h"
#include "io_png_readers.h"
#include "malloc_owned.h"
#include "test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_files::LowestFreeFd;
using test_files::ReadFile;

using io_png_readers::kReaders;
using io_png_readers::Layout;
using io_png_readers::Reader;

namespace fs = std::filesystem;

// A reader's buffer, of whichever sample type.
using Owned = std::unique_ptr<void, malloc_owned::FreeDeleter>;

// The planes every reader must give for one file, as png_reference.py wrote them.
struct Reference {
  bool loaded = false;
  bool image = false;  // false: every reader must return null
  size_t nx = 0, ny = 0, nc = 0;
  std::string planes, rgb, grey_u8, grey_f32;  // grey_f32 holds little-endian floats
  // The colours: nc planes of 16-bit samples, from a file of colour_bits (8: multiples of 257).
  size_t colour_nc = 0;
  int colour_bits = 0;
  std::vector<uint16_t> colours;
};

// The .colours file of png_reference.py into r; false when it is missing or malformed.
bool LoadColours(const std::string &name, Reference *r) {
  const std::string bytes = ReadFile(fs::path(TVSPLIT_PNG_REFERENCE) / (name + ".colours"));
  const size_t eol = bytes.find('\n');
  if (eol == std::string::npos) return false;
  std::istringstream head(bytes.substr(0, eol));
  std::string kind;
  size_t nx = 0, ny = 0;
  head >> kind;
  if (kind == "null") return !r->image;
  if (kind != "colours" || !(head >> nx >> ny >> r->colour_nc >> r->colour_bits)) return false;
  const size_t count = nx * ny * r->colour_nc;
  if (nx != r->nx || ny != r->ny || bytes.size() != eol + 1 + 2 * count) return false;
  r->colours.resize(count);
  for (size_t i = 0; i < count; i++)
    r->colours[i] = uint16_t(static_cast<unsigned char>(bytes[eol + 1 + 2 * i]) |
                             static_cast<unsigned char>(bytes[eol + 2 + 2 * i]) << 8);
  return true;
}

Reference LoadReference(const std::string &name) {
  Reference r;
  const std::string bytes = ReadFile(fs::path(TVSPLIT_PNG_REFERENCE) / (name + ".ref"));
  const size_t eol = bytes.find('\n');
  if (eol == std::string::npos) return r;
  std::istringstream head(bytes.substr(0, eol));
  std::string kind;
  head >> kind;
  if (kind == "null") {
    r.loaded = LoadColours(name, &r);
    return r;
  }
  if (kind != "image" || !(head >> r.nx >> r.ny >> r.nc)) return r;
  const size_t n = r.nx * r.ny;
  if (bytes.size() != eol + 1 + n * (r.nc + 3 + 1 + 4)) return r;
  size_t at = eol + 1;
  auto take = [&](size_t count) {
    const std::string part = bytes.substr(at, count);
    at += count;
    return part;
  };
  r.planes = take(n * r.nc);
  r.rgb = take(n * 3);
  r.grey_u8 = take(n);
  r.grey_f32 = take(n * 4);
  r.image = true;
  r.loaded = LoadColours(name, &r);
  return r;
}

std::string FloatBytes(const float *samples, size_t count) {
  std::string bytes(count * 4, '\0');
  for (size_t i = 0; i < count; i++) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; b++) bytes[i * 4 + b] = char(bits >> (8 * b));
  }
  return bytes;
}

// 8-bit samples widened to floats, as the float readers must give them.
std::string AsFloatBytes(const std::string &u8) {
  std::vector<float> f(u8.size());
  std::transform(u8.begin(), u8.end(), f.begin(), [](char c) { return float(static_cast<unsigned char>(c)); });
  return FloatBytes(f.data(), f.size());
}

std::string U16Bytes(const uint16_t *samples, size_t count) {
  std::string bytes(count * 2, '\0');
  for (size_t i = 0; i < count; i++) {
    bytes[2 * i] = char(samples[i] & 0xff);
    bytes[2 * i + 1] = char(samples[i] >> 8);
  }
  return bytes;
}

// What a colour reader must give, from the 16-bit colours: planes without alpha when its flags drop it; 8-bit
// samples the high byte (exactly v / 257 for a file of 8 bits or less); floats those bytes, or at full depth
// v / 257 rounded once.
std::string ExpectedColours(const Reader &reader, const Reference &ref, size_t *nc) {
  const bool alpha = ref.colour_nc == 2 || ref.colour_nc == 4;
  *nc = alpha && (reader.flags() & IO_PNG_DROP_ALPHA) ? ref.colour_nc - 1 : ref.colour_nc;
  const std::vector<uint16_t> samples(ref.colours.begin(), ref.colours.begin() + *nc * ref.nx * ref.ny);
  if (reader.u16) return U16Bytes(samples.data(), samples.size());
  std::string bytes(samples.size(), '\0');
  std::transform(samples.begin(), samples.end(), bytes.begin(), [](uint16_t v) { return char(v >> 8); });
  if (!reader.f32) return bytes;
  if (!reader.fullDepth() || ref.colour_bits == 8) return AsFloatBytes(bytes);
  std::vector<float> f(samples.size());
  std::transform(samples.begin(), samples.end(), f.begin(), [](uint16_t v) { return float(v) / 257.0f; });
  return FloatBytes(f.data(), f.size());
}

// One reader's result for a file: its sizes and its samples as bytes (floats little-endian).
struct Result {
  bool null = true;
  size_t nx = 0, ny = 0, nc = 0;
  std::string samples;
};

constexpr size_t kUntouched = 777;

Result Read(const Reader &reader, const std::string &path) {
  Result r;
  r.nx = r.ny = r.nc = kUntouched;
  Owned buf(reader.read(path.c_str(), &r.nx, &r.ny, &r.nc));
  if (buf == nullptr) return r;
  r.null = false;
  const bool ownCount = reader.layout == Layout::kGeneral || reader.layout == Layout::kColours;
  const size_t planes = ownCount ? r.nc : reader.layout == Layout::kRgb ? 3 : 1;
  const size_t count = r.nx * r.ny * planes;
  r.samples = reader.f32   ? FloatBytes(static_cast<const float *>(buf.get()), count)
              : reader.u16 ? U16Bytes(static_cast<const uint16_t *>(buf.get()), count)
                           : std::string(static_cast<const char *>(buf.get()), count);
  return r;
}

std::string Expected(const Reader &reader, const Reference &ref, size_t *nc) {
  *nc = ref.nc;
  switch (reader.layout) {
    case Layout::kColours:
      return ExpectedColours(reader, ref, nc);
    case Layout::kGeneral:
      return reader.f32 ? AsFloatBytes(ref.planes) : ref.planes;
    case Layout::kRgb:
      return reader.f32 ? AsFloatBytes(ref.rgb) : ref.rgb;
    case Layout::kGrey:
      return reader.f32 ? ref.grey_f32 : ref.grey_u8;
  }
  return "";
}

void ExpectEveryReaderMatches(const std::string &path, const Reference &ref) {
  const int fd = LowestFreeFd();
  for (const Reader &reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const Result r = Read(reader, path);
    if (!ref.image) {
      EXPECT_TRUE(r.null) << "a refused file was decoded";
      if (reader.layout == Layout::kGeneral || reader.layout == Layout::kColours) {
        EXPECT_TRUE(r.nx == kUntouched && r.ny == kUntouched && r.nc == kUntouched) << "sizes written on failure";
      }
      continue;
    }
    ASSERT_FALSE(r.null);
    EXPECT_EQ(r.nx, ref.nx);
    EXPECT_EQ(r.ny, ref.ny);
    size_t nc = 0;
    const std::string expected = Expected(reader, ref, &nc);
    if (reader.layout == Layout::kGeneral || reader.layout == Layout::kColours) {
      ASSERT_EQ(r.nc, nc);
    }
    ASSERT_EQ(r.samples.size(), expected.size());
    EXPECT_TRUE(r.samples == expected) << "samples differ from the independent decode";
  }
  EXPECT_EQ(LowestFreeFd(), fd) << "a stream was left open";
}

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(fs::path(TVSPLIT_TEST_DATA) / "pngsuite"))
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PngSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(PngSuite, EveryReaderMatchesTheIndependentDecode) {
  const std::string name = GetParam();
  const Reference ref = LoadReference(name);
  ASSERT_TRUE(ref.loaded) << "no reference decode for " << name;
  // The suite names its corrupt files x*.png: the reference must refuse exactly those.
  EXPECT_EQ(!ref.image, name[0] == 'x') << "the independent decoder disagrees with the suite about " << name;
  ExpectEveryReaderMatches((fs::path(TVSPLIT_TEST_DATA) / "pngsuite" / name).string(), ref);
}

// Test names may hold only letters, digits and underscores.
std::string TestName(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = info.param.substr(0, info.param.find('.'));
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuite, ::testing::ValuesIn(SuiteFiles()), TestName);

TEST(PngSuiteFiles, AreThere) {
  EXPECT_FALSE(SuiteFiles().empty()) << "no test-suite files: the table above checked nothing";
}

// Files that once broke PNG decoders (tests/data/crashers). Every one is refused except where noted; a row
// says why. None may crash, leak or allocate much: the sanitizer pass and the command-line tests watch that.
struct Regression {
  const char *file;
  bool decodes;
  const char *why;
};

const Regression kRegressions[] = {
    {"bad_iCCP.png", false, "IHDR CRC wrong and the file ends inside a chunk"},
    {"badadler.png", false, "zlib checksum of the image data wrong"},
    {"badcrc.png", false, "CRC of IDAT wrong"},
    {"empty_ancillary_chunks.png", true, "empty ancillary chunks are only warnings: a 1x1 palette image, index 0"},
    {"huge_IDAT.png", false, "IDAT claims 1 GiB that the file does not hold"},
    {"huge_bKGD_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_cHRM_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_eXIf_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_gAMA_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_hIST_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_iCCP_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_iTXt_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"huge_juNK_unsafe_to_copy.png", false, "unknown chunk claiming 1 GiB"},
    {"huge_juNk_safe_to_copy.png", false, "unknown chunk claiming 1 GiB"},
    {"huge_pCAL_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"huge_pHYs_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_sCAL_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"huge_sPLT_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"huge_sRGB_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_sTER_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_tEXt_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"huge_tIME_chunk.png", false, "claims 1 GiB that the file does not hold"},
    {"huge_zTXt_chunk.png", false, "claims 1 GiB that the file does not hold; libpng would allocate it"},
    {"invalid_gray_alpha_sbit.png", false, "sBIT CRC wrong, and the file ends early"},
    {"missing_plte.png", false, "a palette image without PLTE"},
    {"zero_gama.png", false, "gAMA of 0, and IDAT claims more than the file holds"},
    {"zero_width.png", false, "width 0"},
};

TEST(DecoderRegressions, EachFileHasItsOutcome) {
  const fs::path dir = fs::path(TVSPLIT_TEST_DATA) / "crashers";
  std::vector<std::string> files;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".png") files.push_back(entry.path().filename().string());
  ASSERT_FALSE(files.empty());
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const auto row = std::find_if(std::begin(kRegressions), std::end(kRegressions),
                                  [&](const Regression &r) { return file == r.file; });
    ASSERT_NE(row, std::end(kRegressions)) << "a regression file without its expected outcome";
    SCOPED_TRACE(row->why);
    Reference expected;
    expected.loaded = true;
    if (row->decodes) {
      // The one decodable file, worked by hand: 1x1, 1-bit palette, image data inflating to {filter 0, 0x00};
      // palette entry 0 is (128, 0, 128).
      expected.image = true;
      expected.nx = expected.ny = expected.nc = 1;
      expected.planes = expected.grey_u8 = std::string(1, '\0');
      expected.rgb = std::string(3, '\0');
      expected.grey_f32 = std::string(4, '\0');
      expected.colour_nc = 3;
      expected.colour_bits = 8;
      expected.colours = {128 * 257, 0, 128 * 257};
    }
    ExpectEveryReaderMatches((dir / file).string(), expected);
  }
}

}  // namespace
