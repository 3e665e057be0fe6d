// image.h — the image globals as plain C++: JPEG and PNG pictures shrunk in place with a Lanczos-3
// resampler (decoded and encoded by stb), their sizes, and the EXIF data of JPEG files (libexif,
// whose Canon and Nikon maker-note readers decode the makers' own tags as well).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

enum class ImageKind { JPEG, PNG };

// Pixels: 8-bit channels, interleaved, row after row.
struct Picture {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

// Lanczos3 resizes to width x height (both above 0).
[[nodiscard]] Picture Lanczos3(const Picture& in, int width, int height);

// FitSize gives the size to resize to under the limits (0: no limit), or false when the picture
// is already smaller than both limits. A side of the result may stay as it is.
[[nodiscard]] bool FitSize(int w, int h, uint64_t maxW, uint64_t maxH, int& outW, int& outH);

struct ImageMeta {
  bool Valid = false;
  int64_t Width = 0, Height = 0;
  bool hasExif = false;
  std::vector<std::pair<std::string, std::string>> exifTags;  // tag name, value text
  std::string exifRaw;                                        // the EXIF block
};

bool imageResample(const RunLog& log, ImageKind kind, const std::string& path, uint64_t maxW, uint64_t maxH,
                   int64_t quality);
ImageMeta jpegMetadata(const RunLog& log, const std::string& path);
ImageMeta pngMetadata(const RunLog& log, const std::string& path);

}  // namespace vorn::jsapi
