// image_funcs.cpp — the image family (step 4 of the install order).
#include <algorithm>

#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/image.h"

namespace vorn::zeltan::internal {
namespace {

Value metaValue(const jsapi::ImageMeta& m, bool jpeg) {
  Map out{{"Valid", m.Valid}, {"Width", m.Width}, {"Height", m.Height}};
  if (!jpeg) return out;
  // A file without EXIF data (or one that failed) gives the record with nothing in it, so scripts
  // read Exif.Tags and Exif.Raw alike for every file.
  Map tags;
  if (m.hasExif) {
    for (const auto& [k, v] : m.exifTags) {
      // A tag met twice (in two folders of the data) keeps its first value.
      if (std::none_of(tags.begin(), tags.end(), [&](auto& p) { return p.first == k; })) tags.emplace_back(k, v);
    }
  }
  out.emplace_back("Exif", Map{{"Tags", std::move(tags)}, {"Raw", Bytes{m.hasExif ? m.exifRaw : std::string()}}});
  return out;
}

}  // namespace

void initImageFuncs(jsEngine& e, Runtime& rt) {
  const jsapi::RunLog& log = e.log;
  // Limits are taken as unsigned: a negative one never asks for shrinking.
  rt.SetFunction("JPEGResample", [&log](Args& a) -> Value {
    return jsapi::imageResample(log, jsapi::ImageKind::JPEG, a.Text(0), static_cast<uint64_t>(a.Int(1)),
                                static_cast<uint64_t>(a.Int(2)), a.Int(3));
  });
  rt.SetFunction("JPEGMetadata",
                 [&log](Args& a) -> Value { return metaValue(jsapi::jpegMetadata(log, a.Text(0)), true); });
  rt.SetFunction("PNGResample", [&log](Args& a) -> Value {
    return jsapi::imageResample(log, jsapi::ImageKind::PNG, a.Text(0), static_cast<uint64_t>(a.Int(1)),
                                static_cast<uint64_t>(a.Int(2)), 0);
  });
  rt.SetFunction("PNGMetadata",
                 [&log](Args& a) -> Value { return metaValue(jsapi::pngMetadata(log, a.Text(0)), false); });
}

}  // namespace vorn::zeltan::internal
