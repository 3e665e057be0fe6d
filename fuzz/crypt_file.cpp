// crypt_file.cpp — feeds the encrypted folder's file reader (the 36-byte header and the DARE 1.0
// and 2.0 streams) with mutated stored files. The seeds are real stored files of the pass phrase
// "fuzz" whose plain byte i is plainByte(i). A read either fails with an error or gives a true
// prefix of those plain bytes, from the start and from positioned offsets; never other bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "vfsz/localfs/crypt_format.h"

using namespace vorn;
using namespace vorn::localfs;
using vorn::fuzz::Check;

namespace {

const Error kEOF = Error::Sentinel("EOF");

char plainByte(int64_t i) { return static_cast<char>((i * 31 + 7) & 0xFF); }

void checkPrefix(const std::string& got, int64_t from, const char* what) {
  for (size_t k = 0; k < got.size(); ++k)
    Check(got[k] == plainByte(from + static_cast<int64_t>(k)), what, "offset " + std::to_string(from + k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stored(reinterpret_cast<const char*>(data), size);
  StringReader src(stored);
  StringWriter dst;
  const std::string& out = dst.out;
  int64_t written = 0;
  Error err = DecryptStoredFile("fuzz", src, dst, kEOF, &written);
  checkPrefix(out, 0, "a whole-file read gives other bytes");
  Check(written == static_cast<int64_t>(out.size()), "the reported plain size differs from what was written");
  // The size map knows the 64 KiB packages of DARE 2.0 (1.0 streams may use other package sizes).
  if (err.ok() && stored.size() > static_cast<size_t>(kCryptHeaderSize) && stored[kCryptHeaderSize] == 0x20)
    Check(PlainSize(static_cast<int64_t>(stored.size())) == static_cast<int64_t>(out.size()),
          "PlainSize disagrees with a whole read", std::to_string(stored.size()));

  // Positioned reads over the same stored bytes.
  StringReader again(stored);
  auto h = cryptHeader::read(again, kEOF);
  if (!h) return 0;
  const DareKey key = DeriveFileKey("fuzz", h->nonce);
  DareReadAtFn at = [&](char* buf, size_t n, int64_t off) -> Result<size_t> {
    size_t p = static_cast<size_t>(off) + static_cast<size_t>(kCryptHeaderSize);
    if (off < 0 || p >= stored.size()) return size_t{0};
    size_t take = std::min(n, stored.size() - p);
    std::copy_n(stored.data() + p, take, buf);
    return take;
  };
  for (int64_t off : {int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{2500}, int64_t{65535}, int64_t{65536}}) {
    auto dec = NewDareDecryptorAt(key, at, off);
    if (!dec) continue;
    std::string part, buf(4096, '\0');
    for (int guard = 0; guard < 100000; ++guard) {
      IOResult r = (*dec)->Read(buf);
      Check(r.n >= 0 && static_cast<size_t>(r.n) <= buf.size(), "a read reports more bytes than asked");
      part.append(buf.data(), static_cast<size_t>(std::max<int64_t>(r.n, 0)));
      if (r.err || r.n == 0) break;
    }
    checkPrefix(part, off, "a positioned read gives other bytes");
  }
  return 0;
}
