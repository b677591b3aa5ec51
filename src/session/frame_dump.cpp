/*
 * Turns RGB pictures into BMP or PNG files and runs the numbered dumps of a session in play. PNG
 * encoding has one path, encode_png24_into, which lays the rows out in one buffer and builds the
 * finished file in another. encode_png24 and write_png24 call it with fresh buffers, while
 * FrameDumpSeries::on_frame passes its own members, so their capacity carries over from frame to
 * frame. The one-shot file writers report failure through their result; the series drops a failed
 * picture, still counts it as an attempt and goes on.
 */
#include "session/frame_dump.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "machine/rom_identification.h"

namespace tessel {
namespace {

// The length field counts the data alone, but the CRC covers type and data, so crc_from is taken
// after the length has been appended. With size 0, as for IEND, the CRC runs over the four type
// bytes.
void push_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  base::append_be32(out, static_cast<uint32_t>(size));
  const size_t crc_from = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  base::append_be32(out, gba::crc32(out.data() + crc_from, size + 4));
}

// Frame dumps compress on the frame path: the fastest level, and one compressor per thread
// made on first use, so that a series allocates nothing once its buffers have grown.
constexpr int kPngCompressionLevel = 1;

libdeflate_compressor* png_compressor() {
  struct Owner {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kPngCompressionLevel);
    ~Owner() { libdeflate_free_compressor(compressor); }
  };
  // The owner frees its compressor when the thread ends, so callers must neither free the pointer
  // nor hand it to another thread.
  thread_local Owner owner;
  TESSEL_PROCESS_LIFETIME_THREAD(owner,
      "the thread's compressor, made once; it keeps nothing from one picture to the next");
  // A failed allocation is not tried again: the null stays in owner, and later calls on this
  // thread throw too.
  if (owner.compressor == nullptr) throw std::bad_alloc();
  return owner.compressor;
}

// Parses an unsigned value with C base rules over the whole text.
bool parse_unsigned(const char* text, int base, uint64_t& out) {
  // strtoull accepts "-1" and wraps it to the largest value, so a leading minus is refused first.
  if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, base);
  // Overflow, text without digits and trailing characters are all refused, and out is then left
  // untouched.
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

bool write_bmp24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // BMP rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes of pixels and a
  // stride of 12, a width of 240 gives exactly 720.
  const uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
  const uint64_t image = stride * height;
  // The header holds the file size in 32 bits and the dimensions as signed values. The refusal
  // comes before the open, so an existing file is not truncated for it.
  if (54 + image > 0xFFFFFFFFull || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  uint8_t h[54] = {};
  h[0] = 'B';
  h[1] = 'M';
  base::store_le32(h + 2, static_cast<uint32_t>(54 + image));
  base::store_le32(h + 10, 54);
  base::store_le32(h + 14, 40);
  base::store_le32(h + 18, width);
  // A positive height means that rows are stored from the bottom up, which is why the loop below
  // starts with the last row.
  base::store_le32(h + 22, height);
  base::store_le16(h + 26, 1);
  base::store_le16(h + 28, 24);
  base::store_le32(h + 34, static_cast<uint32_t>(image));
  base::store_le32(h + 38, 2835);
  base::store_le32(h + 42, 2835);
  out.write(reinterpret_cast<const char*>(h), sizeof h);
  // Only the first width * 3 bytes are overwritten per row, so the padding stays zero.
  std::vector<uint8_t> row(stride, 0);
  for (uint32_t y = height; y-- > 0;) {
    const uint8_t* src = rgb + static_cast<size_t>(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      // BMP wants blue first, so red and blue change places.
      row[x * 3 + 0] = src[x * 3 + 2];
      row[x * 3 + 1] = src[x * 3 + 1];
      row[x * 3 + 2] = src[x * 3 + 0];
    }
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(stride));
  }
  out.close();  // a failed final flush is a failed write
  return static_cast<bool>(out);
}

void encode_png24_into(std::vector<uint8_t>& png, std::vector<uint8_t>& filtered, const uint8_t* rgb, uint32_t width,
                       uint32_t height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  filtered.clear();
  filtered.reserve((row_bytes + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    // PNG puts a filter type before every row; 0 means unfiltered. A 240 x 160 picture therefore
    // takes 721 * 160 = 115360 bytes here.
    filtered.push_back(0);
    const uint8_t* src = rgb + static_cast<size_t>(y) * row_bytes;
    filtered.insert(filtered.end(), src, src + row_bytes);
  }

  libdeflate_compressor* compressor = png_compressor();
  const size_t bound = libdeflate_zlib_compress_bound(compressor, filtered.size());
  png.clear();
  // Signature 8, IHDR 25 (13 of data and 12 of framing), IDAT framing 12 plus the worst-case
  // stream, IEND 12: the later resizes and appends do not reallocate.
  png.reserve(8 + 25 + 12 + bound + 12);
  png.insert(png.end(), kSignature, kSignature + 8);
  uint8_t ihdr[13] = {};
  base::store_be32(ihdr, width);
  base::store_be32(ihdr + 4, height);
  // Eight bits per sample and colour type 2 (RGB); the three bytes after them stay 0 for the
  // standard compression and filter methods and no interlacing.
  ihdr[8] = 8;
  ihdr[9] = 2;
  push_chunk(png, "IHDR", ihdr, sizeof ihdr);

  // IDAT: the zlib stream compressed in place after the chunk's length and type.
  const size_t idat = png.size();
  // The length is not known until compression ends, so its four bytes are left open here and
  // filled in afterwards.
  png.resize(idat + 8 + bound);
  std::memcpy(png.data() + idat + 4, "IDAT", 4);
  const size_t zlib_size =
      libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), png.data() + idat + 8, bound);
  // libdeflate returns 0 when the output does not fit.
  if (zlib_size == 0) throw std::runtime_error("png: compression failed");
  png.resize(idat + 8 + zlib_size);
  base::store_be32(png.data() + idat, static_cast<uint32_t>(zlib_size));
  base::append_be32(png, gba::crc32(png.data() + idat + 4, zlib_size + 4));
  push_chunk(png, "IEND", nullptr, 0);
}

std::vector<uint8_t> encode_png24(const uint8_t* rgb, uint32_t width, uint32_t height) {
  std::vector<uint8_t> png, scratch;
  encode_png24_into(png, scratch, rgb, width, height);
  return png;
}

namespace {

// Raw POSIX write: no stream buffers on the per-frame path.
bool write_whole_file(const char* path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
  // repeated; another error ends the loop with done short, which makes the result false.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close stands first in the condition so that the descriptor is released after a short write as
  // well.
  return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace

bool write_png24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height) {
  std::vector<uint8_t> png;
  try {
    // Encoding is finished before the file is opened, so a failure here leaves an existing file as
    // it was.
    png = encode_png24(rgb, width, height);
  } catch (...) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();  // a failed final flush is a failed write
  return static_cast<bool>(out);
}

FrameDumpSeries::FrameDumpSeries() {
  const char* dir = std::getenv("TESSEL_FRAMEDUMP_DIR");
  if (dir == nullptr || dir[0] == '\0') return;
  uint64_t start = 0, count = 200;
  // Base 0 lets the start be written as 0x10 (16), while the count is plain decimal.
  if (!parse_unsigned(std::getenv("TESSEL_FRAMEDUMP_START"), 0, start)) start = 0;
  if (!parse_unsigned(std::getenv("TESSEL_FRAMEDUMP_COUNT"), 10, count)) count = 200;
  *this = FrameDumpSeries(dir, start, count);
}

// Members are initialised in declaration order, so enabled_ looks at dir before dir_ moves it
// away; keep enabled_ declared first.
FrameDumpSeries::FrameDumpSeries(std::string dir, uint64_t start, uint64_t count)
    : enabled_(!dir.empty()), dir_(std::move(dir)), start_(start), count_(count) {}

bool FrameDumpSeries::on_frame(uint64_t frame, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // The limit is announced once, by the call that makes the last attempt: with start 100 and count
  // 2, frame 100 gives false, 101 true and 102 false again. A count of 0 never gives true.
  if (!enabled_ || frame < start_ || attempts_ >= count_) return false;
  std::snprintf(name_, sizeof name_, "%s/f_%06llu.png", dir_.c_str(), static_cast<unsigned long long>(frame));
  ++attempts_;
  try {
    encode_png24_into(png_, scratch_, rgb, width, height);
    write_whole_file(name_, png_);
  } catch (const std::exception&) {
  }
  return attempts_ >= count_;
}

}  // namespace tessel
