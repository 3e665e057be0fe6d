// embed_ui.cpp — the build step that carries the built web application inside the program:
//   vorn_embed_ui ROOT OUT
// writes OUT, a C++ source holding every file below ROOT as a byte array under its path relative
// to ROOT, and for the text files (markup, style, script, JSON, SVG) their Brotli and gzip forms,
// so that the web server never compresses them while it answers.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vornd/server/web/encoded_forms.h"

namespace {

namespace fs = std::filesystem;

// The extensions of the files that are sent compressed when the browser accepts it.
bool textFile(const fs::path& p) {
  static const std::set<std::string> kinds = {".html", ".htm", ".css", ".js",  ".mjs",
                                              ".json", ".map", ".svg", ".txt", ".xml"};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kinds.count(ext) > 0;
}

void writeArray(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "const unsigned char " << name << "[] = {";
  char num[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(num, sizeof num, "%u,", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    out << num;
    if (i % 64 == 63) out << '\n';
  }
  out << "0};\n";
}

std::string view(const std::string& name, size_t n) {
  if (n == 0) return "{}";
  return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + std::to_string(n) + ")";
}

// cppString quotes a path for a C++ string literal.
std::string cppString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      o += esc;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorn_embed_ui ROOT OUT\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string out = argv[2];
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(root).generic_string());
  if (ec) {
    std::cerr << "vorn_embed_ui: cannot read " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::ostringstream body, table;
  body << "// Generated from the web application's build output; do not edit.\n"
          "#include \"vornd/server/web/embedded_ui.h\"\n\nnamespace vorn::web {\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(root / files[i], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) {
      std::cerr << "vorn_embed_ui: cannot read " << files[i] << "\n";
      return 1;
    }
    const std::string data = ss.str();
    const std::string br = textFile(files[i]) ? vorn::web::BrotliForm(data) : "";
    const std::string gz = textFile(files[i]) ? vorn::web::GzipForm(data) : "";
    const std::string n = std::to_string(i);
    writeArray(body, "f" + n, data);
    if (!br.empty()) writeArray(body, "b" + n, br);
    if (!gz.empty()) writeArray(body, "g" + n, gz);
    table << "      {" << cppString(files[i]) << ", {" << view("f" + n, data.size()) << ", " << view("b" + n, br.size())
          << ", " << view("g" + n, gz.size()) << "}},\n";
  }
  body << "}  // namespace\n\nconst std::map<std::string, EmbeddedFile, std::less<>>& embeddedUI() {\n"
          "  static const std::map<std::string, EmbeddedFile, std::less<>> files{\n"
       << table.str() << "  };\n  return files;\n}\n\n}  // namespace vorn::web\n";
  const std::string tmp = out + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << body.str();
    if (!o.flush()) {
      std::cerr << "vorn_embed_ui: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "vorn_embed_ui: cannot write " << out << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
