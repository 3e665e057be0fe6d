/*
 * Compresses a whole buffer in a single encoder call, Brotli or zlib, into a string sized
 * beforehand for the worst case and then cut to the bytes written. Empty input, a failed encoder
 * and a result no smaller than the input all give an empty string.
 */
#include "vornd/server/web/encoded_forms.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <climits>

namespace vorn::web {

std::string BrotliForm(std::string_view data) {
  if (data.empty()) return {};
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t n = out.size();
  // The size bound is 0 when it would overflow, hence the check for an empty out.
  if (out.empty() ||
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                            reinterpret_cast<const uint8_t*>(data.data()), &n,
                            reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE ||
      n >= data.size())
    return {};
  out.resize(n);
  return out;
}

std::string GzipForm(std::string_view data) {
  // avail_in is an unsigned int, so a longer input would be cut short.
  if (data.empty() || data.size() > UINT_MAX) return {};
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || n >= data.size()) return {};
  out.resize(n);
  return out;
}

}  // namespace vorn::web
