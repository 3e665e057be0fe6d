// encoded_forms.h — the compressed forms in which the web server sends the web application's
// text files: Brotli at its best quality and gzip at its best level. Both are slow to make (about
// 2 s of CPU for a 500 KB script in Brotli), so each file is encoded once: the built-in files when
// the program is built, the files of an override folder once per content.
#pragma once

#include <string>
#include <string_view>

namespace vorn::web {

// BrotliForm and GzipForm give the encoded bytes, or an empty text when the form would not be
// smaller than the input (nothing to gain, so the file goes out as it is).
[[nodiscard]] std::string BrotliForm(std::string_view data);
[[nodiscard]] std::string GzipForm(std::string_view data);

}  // namespace vorn::web
