// embedded_ui.h — the web application's files carried inside the program ("ui/dist" of its
// build), by their path below that folder ("index.html", "assets/app.js"), with the Brotli and
// gzip forms of the text files made when the program was built.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorn::web {

struct EmbeddedFile {
  std::string_view data;  // the file's bytes
  std::string_view br;    // its Brotli form; empty when it has none
  std::string_view gzip;  // its gzip form; empty when it has none
};

[[nodiscard]] const std::map<std::string, EmbeddedFile, std::less<>>& embeddedUI();

}  // namespace vorn::web
