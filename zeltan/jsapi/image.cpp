// image.cpp — decoding and encoding through stb, the Lanczos-3 resampler, EXIF through libexif.
#include "zeltan/jsapi/image.h"

#include <libexif/exif-data.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "zeltan/jsapi/outfile.h"

namespace vorn::jsapi {
namespace {

// Shrinks JPEG and PNG files in place and reads their size and EXIF tags. imageResample opens a
// temporary output beside the source, resampleFile decodes, fits, resamples, encodes and writes
// into it, and the commit at the end replaces the source. The two metadata functions leave the
// pixels undecoded: they check the signature and take the size from the picture's header, and for
// JPEG they go on to libexif. Failures are logged through the RunLog and show up as false or as an
// ImageMeta whose Valid is unset.
constexpr double kPi = 3.14159265358979323846;

// The sinc function under a window of three lobes. It is 1 at 0 and 0 at the other whole numbers,
// so a line resampled to its own length keeps its samples. Between them it dips below zero, for
// example about -0.135 at 1.5, which is why results can leave the range 0 to 255.
double lanczos(double x) {
  x = std::fabs(x);
  // The formula below is 0/0 at zero; its limit there is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = kPi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One pass along a line: out has n output samples taken from in's m samples with a stride.
struct Weights {
  // Index of the first input sample for each output sample; w[o][i] is then the weight of input
  // sample first[o] + i.
  std::vector<int> first;
  std::vector<std::vector<float>> w;
};

// Computes the weights once per line length, so the rows or columns of a pass can share them. For
// 4 samples to 2, scale and step are 2 and support is 6; output 0 has its centre at 1.0, its range
// -5 to 7 is cut to 0 to 3, and those samples lie at distances -0.25, 0.25, 0.75 and 1.25.
Weights weightsFor(int inLen, int outLen) {
  Weights ws;
  double scale = static_cast<double>(inLen) / outLen;
  double support = 3.0 * std::max(1.0, scale);  // widen the filter when shrinking
  // Distances are divided by the scale when shrinking, which averages over more input and avoids
  // aliasing. When enlarging it stays 1, so the kernel keeps its normal width.
  double step = std::max(1.0, scale);
  ws.first.resize(static_cast<size_t>(outLen));
  ws.w.resize(static_cast<size_t>(outLen));
  for (int o = 0; o < outLen; ++o) {
    // Sample i covers i to i + 1 with its middle at i + 0.5. Leaving out the halves would shift
    // the picture towards one corner.
    double center = (o + 0.5) * scale;
    int lo = static_cast<int>(std::floor(center - support)), hi = static_cast<int>(std::ceil(center + support));
    // Samples beyond the border are dropped, not repeated; the division by the sum below makes up
    // for the missing weight.
    lo = std::max(lo, 0);
    hi = std::min(hi, inLen - 1);
    std::vector<float> w;
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      double v = lanczos((i + 0.5 - center) / step);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    // With weights summing to 1 a flat area keeps its brightness, at the borders too. The test
    // avoids a division by zero.
    if (sum != 0)
      for (float& v : w) v = static_cast<float>(v / sum);
    ws.first[static_cast<size_t>(o)] = lo;
    ws.w[static_cast<size_t>(o)] = std::move(w);
  }
  return ws;
}

// An empty file and a failed read both give an empty string, so callers have to look at err.
std::string readAll(const std::string& path, Error& err) {
  auto data = platform::ReadFile(path);
  if (!data) {
    err = data.error();
    return {};
  }
  return std::move(*data);
}

// The casts matter where char is signed: the byte 0xFF would otherwise compare as -1.
bool isJPEG(const std::string& d) {
  return d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8 &&
         static_cast<unsigned char>(d[2]) == 0xFF;
}
bool isPNG(const std::string& d) { return d.size() >= 8 && d.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

// header reads the size of a picture of the kind; an error text when it is no such picture.
std::string header(ImageKind kind, const std::string& data, int& w, int& h) {
  // stb detects the format by itself and would accept a PNG where a JPEG was asked for, so the
  // signature is checked first.
  if (kind == ImageKind::JPEG && !isJPEG(data)) return "invalid JPEG format: missing SOI marker";
  if (kind == ImageKind::PNG && !isPNG(data)) return "png: invalid format: not a PNG file";
  int comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w, &h,
                             &comp))
    return kind == ImageKind::JPEG ? "invalid JPEG format: " + std::string(stbi_failure_reason())
                                   : "png: invalid format: " + std::string(stbi_failure_reason());
  return {};
}

// stb hands over the encoded picture in pieces, in order; ctx is the string that collects them.
void writeTo(void* ctx, void* data, int size) {
  auto* out = static_cast<std::string*>(ctx);
  out->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// resampleFile: source to destination under the limits; false when not done.
bool resampleFile(ImageKind kind, const std::string& src, OutFile& dst, uint64_t maxW, uint64_t maxH, int64_t quality) {
  Error err;
  std::string data = readAll(src, err);
  // stb takes the length as an int, so a larger file is refused before the casts below.
  if (err || data.size() > static_cast<size_t>(INT32_MAX)) return false;
  if ((kind == ImageKind::JPEG && !isJPEG(data)) || (kind == ImageKind::PNG && !isPNG(data))) return false;
  Picture pic;
  int comp = 0;
  // JPEG is decoded to three channels even when it is grey; 0 lets a PNG keep its own count, which
  // stb reports in comp.
  int want = kind == ImageKind::JPEG ? 3 : 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()),
                                      &pic.width, &pic.height, &comp, want);
  if (!px) return false;
  pic.channels = want ? want : comp;
  pic.pixels.assign(px, px + static_cast<size_t>(pic.width) * pic.height * pic.channels);
  stbi_image_free(px);
  int w = 0, h = 0;
  if (!header(kind, data, w, h).empty()) return false;
  int tw = 0, th = 0;
  // A picture already below both limits ends here with false, so nothing is written and the source
  // stays as it is.
  if (!FitSize(w, h, maxW, maxH, tw, th)) return false;
  // At an unchanged size the resampling is skipped, but the picture is still encoded again and
  // written.
  if (tw != w || th != h) pic = Lanczos3(pic, tw, th);
  std::string encoded;
  int ok = 0;
  if (kind == ImageKind::JPEG) {
    // Qualities outside 1 to 100 fall back to 75, so 0 and 101 both give 75.
    int q = quality >= 1 && quality <= 100 ? static_cast<int>(quality) : 75;
    ok = stbi_write_jpg_to_func(writeTo, &encoded, pic.width, pic.height, pic.channels, pic.pixels.data(), q);
  } else {
    // The last argument is the length of a row in bytes; the rows are packed without padding.
    ok = stbi_write_png_to_func(writeTo, &encoded, pic.width, pic.height, pic.channels, pic.pixels.data(),
                                pic.width * pic.channels);
  }
  return ok && !dst.Write(encoded);
}

}  // namespace

// The filter is separable, so rows are resized first and columns second, which costs far less than
// a two-dimensional kernel. For 4000x3000 to 400x300 the intermediate picture is 400x3000.
Picture Lanczos3(const Picture& in, int width, int height) {
  const int c = in.channels;
  // Horizontal pass into floats, then vertical into bytes.
  Weights wx = weightsFor(in.width, width), wy = weightsFor(in.height, height);
  // Floats keep fractions and values outside 0 to 255 between the passes; rounding here would add
  // a second error.
  std::vector<float> mid(static_cast<size_t>(width) * in.height * c);
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* row = in.pixels.data() + static_cast<size_t>(y) * in.width * c;
    for (int x = 0; x < width; ++x) {
      const auto& w = wx.w[static_cast<size_t>(x)];
      int f = wx.first[static_cast<size_t>(x)];
      for (int k = 0; k < c; ++k) {
        float s = 0;
        for (size_t i = 0; i < w.size(); ++i) s += w[i] * row[(static_cast<size_t>(f) + i) * c + k];
        mid[(static_cast<size_t>(y) * width + x) * c + k] = s;
      }
    }
  }
  Picture out;
  out.width = width, out.height = height, out.channels = c;
  out.pixels.resize(static_cast<size_t>(width) * height * c);
  for (int y = 0; y < height; ++y) {
    const auto& w = wy.w[static_cast<size_t>(y)];
    int f = wy.first[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < c; ++k) {
        float s = 0;
        for (size_t i = 0; i < w.size(); ++i) s += w[i] * mid[((static_cast<size_t>(f) + i) * width + x) * c + k];
        // Overshoot at sharp edges is cut here: 258.4 becomes 255 and -3.2 becomes 0, where a bare
        // cast would wrap around.
        out.pixels[(static_cast<size_t>(y) * width + x) * c + k] =
            static_cast<uint8_t>(std::clamp(std::lround(s), 0L, 255L));
      }
  }
  return out;
}

// The side that exceeds its limit by the larger ratio takes the limit, and the other follows in
// proportion. With limits of 800x800, 4000x3000 has ratios 5 and 3.75 and becomes 800x600, while
// 400x1000 has 0.5 and 1.25 and becomes 320x800.
bool FitSize(int w, int h, uint64_t maxW, uint64_t maxH, int& outW, int& outH) {
  // A missing limit counts as ratio 1, which keeps the early return below from being taken.
  double rw = maxW == 0 ? 1.0 : static_cast<double>(w) / static_cast<double>(maxW);
  double rh = maxH == 0 ? 1.0 : static_cast<double>(h) / static_cast<double>(maxH);
  if (rw < 1 && rh < 1) return false;
  uint64_t tw = 0, th = 0;
  if (rw >= rh)
    tw = maxW;
  else
    th = maxH;
  // The side that won has no limit, which means the other side is within its own, so the size is
  // kept.
  if (tw == 0 && th == 0) {
    outW = w, outH = h;
  } else if (tw != 0) {
    outW = static_cast<int>(tw);
    // A very flat picture would round to nothing: 5000x2 at width 100 gives 0.04, raised to 1
    // because Lanczos3 needs sides above 0.
    outH = std::max(1, static_cast<int>(std::lround(static_cast<double>(h) * static_cast<double>(tw) / w)));
  } else {
    outH = static_cast<int>(th);
    outW = std::max(1, static_cast<int>(std::lround(static_cast<double>(w) * static_cast<double>(th) / h)));
  }
  return true;
}

bool imageResample(const RunLog& log, ImageKind kind, const std::string& path, uint64_t maxW, uint64_t maxH,
                   int64_t quality) {
  const bool jpeg = kind == ImageKind::JPEG;
  const std::string_view fn = jpeg ? "JPEGResample" : "PNGResample";
  const char* name = jpeg ? "JPEG" : "PNG";
  if (jpeg)
    log.logTrace(fn, Sprintf("resampling JPEG (%s, %d, %d, %d)", path, maxW, maxH, quality));
  else
    log.logTrace(fn, Sprintf("resampling PNG (%s, %d, %d)", path, maxW, maxH));
  // Logs the closing trace on each return. It is declared before out, so it runs after the OutFile
  // has been destroyed.
  struct Done {
    const RunLog& log;
    std::string_view fn;
    const char* name;
    ~Done() { log.logTrace(fn, Sprintf("%s resampling func [done]", name)); }
  } done{log, fn, name};
  // The new picture is written under a temporary name in the source's folder and renamed over
  // the source only when complete; a picture that failed leaves no temporary file behind.
  OutFile out;
  // When the temporary file cannot be opened, the source is not even read.
  bool ok = !out.Open(path) && resampleFile(kind, path, out, maxW, maxH, quality);
  if (!ok) {
    log.logError(fn, Sprintf("failed to resample %s image: %s", name, path));
    return false;
  }
  if (Error e = out.Commit()) {
    log.logError(fn, Sprintf("failed to resample %s image: %s [%s]", name, path, ErrorText(e)));
    return false;
  }
  log.logDebug(fn, Sprintf("%s image resampled: %s", name, path));
  return true;
}

namespace {

void collectExif(ExifData* ed, ImageMeta& m) {
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) {
    ExifContent* content = ed->ifd[ifd];
    if (!content) continue;
    for (unsigned i = 0; i < content->count; ++i) {
      ExifEntry* e = content->entries[i];
      char buf[1024];
      // The same tag number can mean different things in different directories, so the name is
      // looked up per directory; tags unknown to libexif are skipped.
      const char* name = exif_tag_get_name_in_ifd(e->tag, static_cast<ExifIfd>(ifd));
      if (!name) continue;
      exif_entry_get_value(e, buf, sizeof buf);
      m.exifTags.emplace_back(name, buf);
    }
  }
  if (ExifMnoteData* mn = exif_data_get_mnote_data(ed)) {
    unsigned n = exif_mnote_data_count(mn);
    for (unsigned i = 0; i < n; ++i) {
      const char* name = exif_mnote_data_get_name(mn, i);
      char buf[1024];
      if (!name || !exif_mnote_data_get_value(mn, i, buf, sizeof buf)) continue;
      // The prefix keeps a maker's tag apart from a standard tag of the same name.
      m.exifTags.emplace_back(std::string("MakerNote.") + name, buf);
    }
  }
  unsigned char* raw = nullptr;
  unsigned int rawLen = 0;
  // libexif builds this block anew from the parsed data and allocates it, so it has to be freed
  // here.
  exif_data_save_data(ed, &raw, &rawLen);
  if (raw) {
    m.exifRaw.assign(reinterpret_cast<char*>(raw), rawLen);
    free(raw);
  }
}

}  // namespace

// Valid tells that the size was read; a JPEG without EXIF is still Valid, with hasExif false.
ImageMeta jpegMetadata(const RunLog& log, const std::string& path) {
  constexpr std::string_view fn = "JPEGMetadata";
  log.logTrace(fn, Sprintf("extracting EXIF from JPEG: %s", path));
  struct Done {
    const RunLog& log;
    ~Done() { log.logTrace("JPEGMetadata", "EXIF extraction func [done]"); }
  } done{log};
  ImageMeta m;
  Error err;
  std::string data = readAll(path, err);
  int w = 0, h = 0;
  std::string why = err ? ErrorText(err) : header(ImageKind::JPEG, data, w, h);
  if (!why.empty()) {
    log.logError(fn, Sprintf("failed to extract EXIF from JPEG: %s [%s]", path, why));
    return m;
  }
  m.Valid = true, m.Width = w, m.Height = h;
  // The EXIF reader applies the makers' note readers (Canon, Nikon among them) by itself.
  if (ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(data.data()),
                                             static_cast<unsigned>(data.size()))) {
    bool any = false;
    // libexif can return an object for a file without EXIF data, so the entries are counted before
    // hasExif is set.
    for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) any = any || (ed->ifd[ifd] && ed->ifd[ifd]->count > 0);
    if (any) {
      m.hasExif = true;
      collectExif(ed, m);
    }
    exif_data_unref(ed);
  }
  log.logDebug(fn, Sprintf("EXIF extracted from JPEG: %s ", path));
  return m;
}

ImageMeta pngMetadata(const RunLog& log, const std::string& path) {
  constexpr std::string_view fn = "PNGMetadata";
  log.logTrace(fn, Sprintf("extracting metadata from PNG: %s", path));
  struct Done {
    const RunLog& log;
    ~Done() { log.logTrace("PNGMetadata", "Metadata extraction func [done]"); }
  } done{log};
  ImageMeta m;
  Error err;
  // Only the head of the file is needed for the size.
  std::string data;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f)
      err = platform::SysError("open", path, errno);
    else {
      // A PNG carries its size in its first chunk, so 64 KiB is plenty. A shorter file makes the
      // read stop early, and gcount then trims the buffer to what was read.
      data.resize(64 * 1024);
      f.read(data.data(), static_cast<std::streamsize>(data.size()));
      data.resize(static_cast<size_t>(f.gcount()));
    }
  }
  int w = 0, h = 0;
  std::string why = err ? ErrorText(err) : header(ImageKind::PNG, data, w, h);
  if (!why.empty()) {
    log.logError(fn, Sprintf("failed to extract metadata from PNG: %s [%s]", path, why));
    return m;
  }
  log.logDebug(fn, Sprintf("Metadata extracted from PNG: %s ", path));
  m.Valid = true, m.Width = w, m.Height = h;
  return m;
}

}  // namespace vorn::jsapi
