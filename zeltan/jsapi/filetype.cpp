// filetype.cpp — the file-type detector of FileType: formats recognised by their published magic
// numbers in the first 261 bytes, tried in a fixed order (containers such as zip after the
// formats built on them).
#include <array>
#include <initializer_list>

#include "zeltan/jsapi/files.h"

namespace vorn::jsapi {
namespace {

// Recognises a file's format from its opening bytes and answers a MIME type. Head wraps a view of
// those bytes and offers byte, text and brand tests on it; each row of kKinds pairs a MIME type
// with a check built from these tests. FileTypeOf walks the rows from the top and returns the type
// of the first check that holds, so the order of the rows is part of the result. Nothing is copied
// or changed, and the bytes must outlive the call.
struct Head {
  std::string_view b;
  // The length test comes first, so a signature that would run past the end is a plain miss. A
  // negative entry in sig lets its byte have any value.
  [[nodiscard]] bool at(size_t off, std::initializer_list<int> sig) const {
    if (off + sig.size() > b.size()) return false;
    size_t i = off;
    for (int c : sig) {
      // The cast is needed where char is signed: a stored 0xFF would otherwise read as -1 and
      // never equal 255.
      if (c >= 0 && static_cast<unsigned char>(b[i]) != c) return false;
      ++i;
    }
    return true;
  }
  // substr throws when off lies beyond the end, so the view must reach at least to off; the
  // 261-byte head covers the largest offset used without a size check of its own, 257. When fewer
  // than s.size() bytes remain, the comparison is false.
  [[nodiscard]] bool text(size_t off, std::string_view s) const { return b.substr(off, s.size()) == s; }
  [[nodiscard]] bool contains(std::string_view s) const { return b.find(s) != std::string_view::npos; }
  // Such files open with a four-byte box size, then "ftyp", then the main brand at byte 8. Only
  // that brand is compared, not the compatible ones after it. A three-letter entry works as a
  // prefix: "M4V" accepts both "M4V " and "M4VH".
  [[nodiscard]] bool ftyp(std::initializer_list<std::string_view> brands) const {
    if (!text(4, "ftyp")) return false;
    for (auto br : brands)
      if (text(8, br)) return true;
    return false;
  }
};

using Check = bool (*)(const Head&);
struct Kind {
  const char* mime;
  Check match;
};

// The two byte orders of TIFF: "II" with 42 stored low byte first, "MM" with it stored high byte
// first.
bool isTiff(const Head& h) { return h.at(0, {0x49, 0x49, 0x2A, 0x00}) || h.at(0, {0x4D, 0x4D, 0x00, 0x2A}); }
// After "PK", 3 4 opens a normal archive, 5 6 an empty one and 7 8 a spanned one.
bool isZip(const Head& h) { return h.at(0, {0x50, 0x4B}) && (h.at(2, {3, 4}) || h.at(2, {5, 6}) || h.at(2, {7, 8})); }
// The first entry of an office document's zip names its part folder.
bool zipEntry(const Head& h, std::string_view prefix) {
  // A zip local header has 30 fixed bytes, so the first entry's name starts at byte 30, as in
  // "word/document.xml". When a general part comes first, the prefix is searched for in the whole
  // head; if it lies further on, the file falls through to the plain zip row.
  return h.at(0, {0x50, 0x4B, 3, 4}) &&
         (h.text(30, prefix) || (h.text(30, "[Content_Types].xml") && h.contains(prefix)) ||
          (h.text(30, "_rels/") && h.contains(prefix)));
}

// A special format must stand above the general one it is built on: CR2 above TIFF, office
// documents and EPUB above zip, the Debian package above the Unix archive. With a pair swapped,
// the special row would never be reached.
const Kind kKinds[] = {
    // images
    {"image/jpeg",
     [](const Head& h) {
       return h.at(0, {0xFF, 0xD8, 0xFF});
     }},
    {"image/jp2",
     [](const Head& h) {
       return h.at(0, {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A});
     }},
    {"image/png",
     [](const Head& h) {
       return h.at(0, {0x89, 0x50, 0x4E, 0x47});
     }},
    {"image/gif",
     [](const Head& h) {
       return h.at(0, {0x47, 0x49, 0x46});
     }},
    {"image/webp", [](const Head& h) { return h.text(8, "WEBP"); }},
    {"image/x-canon-cr2",
     [](const Head& h) {
       // A CR2 file is a valid TIFF with "CR" at byte 8, so this check adds to isTiff and has to
       // run before the TIFF row.
       return isTiff(h) && h.at(8, {0x43, 0x52});
     }},
    {"image/tiff", isTiff},
    {"image/bmp",
     [](const Head& h) {
       return h.at(0, {0x42, 0x4D});
     }},
    {"image/vnd.ms-photo",
     [](const Head& h) {
       return h.at(0, {0x49, 0x49, 0xBC});
     }},
    {"image/vnd.adobe.photoshop", [](const Head& h) { return h.text(0, "8BPS"); }},
    {"image/vnd.microsoft.icon",
     [](const Head& h) {
       return h.at(0, {0, 0, 1, 0});
     }},
    {"image/heif",
     [](const Head& h) {
       return h.ftyp({"heic", "heix", "hevc", "hevx", "mif1", "msf1"});
     }},
    {"image/vnd.dwg", [](const Head& h) { return h.text(0, "AC10"); }},
    // video
    {"video/mp4",
     [](const Head& h) {
       return h.ftyp({"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4",
                      "mp41", "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NDSH", "NDSM",
                      "NDSP", "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "});
     }},
    {"video/x-m4v", [](const Head& h) { return h.ftyp({"M4V"}); }},
    {"video/x-matroska",
     [](const Head& h) {
       // Matroska and WebM share these four bytes and differ in the document type named shortly
       // after. Its position varies, so the text is searched for rather than read at a fixed
       // offset.
       return h.at(0, {0x1A, 0x45, 0xDF, 0xA3}) && h.contains("matroska");
     }},
    {"video/webm",
     [](const Head& h) {
       return h.at(0, {0x1A, 0x45, 0xDF, 0xA3}) && h.contains("webm");
     }},
    {"video/quicktime", [](const Head& h) { return h.ftyp({"qt  "}) || h.text(4, "moov") || h.text(4, "mdat"); }},
    {"video/x-msvideo", [](const Head& h) { return h.text(0, "RIFF") && h.text(8, "AVI "); }},
    {"video/x-ms-wmv",
     [](const Head& h) {
       return h.at(0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9});
     }},
    {"video/mpeg",
     [](const Head& h) {
       // The mask keeps the high half of the fourth byte, so B0 to BF pass: 0xBA & 0xF0 gives
       // 0xB0, while 0xC0 fails. b[3] is read directly, hence the size test before it.
       return h.at(0, {0, 0, 1}) && h.b.size() > 3 && (static_cast<unsigned char>(h.b[3]) & 0xF0) == 0xB0;
     }},
    {"video/x-flv",
     [](const Head& h) {
       return h.at(0, {0x46, 0x4C, 0x56, 0x01});
     }},
    {"video/3gpp", [](const Head& h) { return h.text(4, "ftyp3g"); }},
    // audio
    {"audio/midi", [](const Head& h) { return h.text(0, "MThd"); }},
    {"audio/mpeg",
     [](const Head& h) {
       // An MP3 starts either with an ID3 tag or straight with an audio frame; the FF pairs are
       // frame starts.
       return h.text(0, "ID3") || h.at(0, {0xFF, 0xFB}) || h.at(0, {0xFF, 0xF3}) || h.at(0, {0xFF, 0xF2});
     }},
    {"audio/m4a", [](const Head& h) { return h.ftyp({"M4A "}) || h.text(4, "ftypM4A"); }},
    {"audio/ogg", [](const Head& h) { return h.text(0, "OggS"); }},
    {"audio/x-flac", [](const Head& h) { return h.text(0, "fLaC"); }},
    {"audio/x-wav", [](const Head& h) { return h.text(0, "RIFF") && h.text(8, "WAVE"); }},
    {"audio/amr", [](const Head& h) { return h.text(0, "#!AMR\n"); }},
    {"audio/aac",
     [](const Head& h) {
       return h.at(0, {0xFF, 0xF1}) || h.at(0, {0xFF, 0xF9});
     }},
    {"audio/x-aiff", [](const Head& h) { return h.text(0, "FORM") && h.text(8, "AIFF"); }},
    // fonts
    {"application/font-woff",
     [](const Head& h) {
       // A first-version WOFF must also name its inner font kind at byte 4, TrueType or "OTTO";
       // for the second version the signature is enough.
       return (h.text(0, "wOFF") && (h.at(4, {0, 1, 0, 0}) || h.text(4, "OTTO"))) || h.text(0, "wOF2");
     }},
    {"application/font-sfnt",
     [](const Head& h) {
       return h.at(0, {0, 1, 0, 0, 0}) || h.text(0, "OTTO");
     }},
    // documents
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](const Head& h) { return zipEntry(h, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](const Head& h) { return zipEntry(h, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](const Head& h) { return zipEntry(h, "ppt/"); }},
    // Compound files carry no sign of their application in their first bytes: Word is assumed.
    {"application/msword",
     [](const Head& h) {
       return h.at(0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
     }},
    {"application/vnd.ms-excel",
     [](const Head& h) {
       // Only a file without the compound signature gets this far, since the row above takes all
       // files that carry it.
       return h.at(0, {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00});
     }},
    {"application/vnd.ms-powerpoint",
     [](const Head& h) {
       return h.at(0, {0xA0, 0x46, 0x1D, 0xF0});
     }},
    // applications and archives
    {"application/wasm",
     [](const Head& h) {
       return h.at(0, {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00});
     }},
    {"application/vnd.android.dex", [](const Head& h) { return h.text(0, "dex\n") && h.at(7, {0}); }},
    {"application/vnd.android.dey", [](const Head& h) { return h.text(0, "dey\n") && h.at(7, {0}); }},
    {"application/epub+zip",
     [](const Head& h) {
       // This works because EPUB wants "mimetype" as the first entry, stored uncompressed and
       // without an extra field: the name fills bytes 30 to 37 and its content follows directly at
       // 38.
       return h.at(0, {0x50, 0x4B, 3, 4}) && h.text(30, "mimetypeapplication/epub+zip");
     }},
    {"application/zip", isZip},
    // "ustar" at 257: its last letter lies beyond the 261 bytes read.
    {"application/x-tar", [](const Head& h) { return h.text(257, "usta"); }},
    {"application/vnd.rar",
     [](const Head& h) { return h.text(0, "Rar!\x1A\x07") && h.b.size() > 6 && (h.b[6] == 0 || h.b[6] == 1); }},
    {"application/gzip",
     [](const Head& h) {
       return h.at(0, {0x1F, 0x8B, 0x08});
     }},
    {"application/x-bzip2", [](const Head& h) { return h.text(0, "BZh"); }},
    {"application/x-7z-compressed",
     [](const Head& h) {
       return h.at(0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
     }},
    {"application/x-xz",
     [](const Head& h) {
       return h.at(0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00});
     }},
    {"application/zstd",
     [](const Head& h) {
       return h.at(0, {0x28, 0xB5, 0x2F, 0xFD});
     }},
    {"application/pdf", [](const Head& h) { return h.text(0, "%PDF"); }},
    {"application/vnd.microsoft.portable-executable", [](const Head& h) { return h.text(0, "MZ"); }},
    {"application/x-shockwave-flash", [](const Head& h) { return (h.text(0, "CWS") || h.text(0, "FWS")); }},
    {"application/rtf", [](const Head& h) { return h.text(0, "{\\rtf"); }},
    {"application/octet-stream",
     [](const Head& h) {
       return h.at(34, {0x4C, 0x50}) && (h.at(8, {0, 0, 1}) || h.at(8, {1, 0, 2}) || h.at(8, {2, 0, 2}));
     }},
    {"application/postscript", [](const Head& h) { return h.text(0, "%!"); }},
    {"application/vnd.sqlite3", [](const Head& h) { return h.text(0, "SQLi"); }},
    {"application/x-nintendo-nes-rom", [](const Head& h) { return h.text(0, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](const Head& h) { return h.text(0, "Cr24"); }},
    {"application/vnd.ms-cab-compressed", [](const Head& h) { return h.text(0, "MSCF") || h.text(0, "ISc("); }},
    {"application/vnd.debian.binary-package", [](const Head& h) { return h.text(0, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](const Head& h) { return h.text(0, "!<arch>\n"); }},
    {"application/x-compress",
     [](const Head& h) {
       return h.at(0, {0x1F, 0xA0}) || h.at(0, {0x1F, 0x9D});
     }},
    {"application/x-lzip", [](const Head& h) { return h.text(0, "LZIP"); }},
    {"application/x-rpm",
     [](const Head& h) {
       return h.at(0, {0xED, 0xAB, 0xEE, 0xDB});
     }},
    {"application/x-executable",
     [](const Head& h) {
       return h.at(0, {0x7F, 0x45, 0x4C, 0x46});
     }},
    {"application/dicom", [](const Head& h) { return h.text(128, "DICM"); }},
    // An ISO 9660 image shows its mark only at byte 32769, beyond the bytes read: never detected here.
    {"application/x-iso9660-image", [](const Head& h) { return h.b.size() > 32773 && h.text(32769, "CD001"); }},
    {"application/x-mach-binary",
     [](const Head& h) {
       // The first two values are the 32-bit and 64-bit headers, the next two the same with their
       // bytes swapped, and the last one opens a universal binary holding several architectures.
       return h.at(0, {0xFE, 0xED, 0xFA, 0xCE}) || h.at(0, {0xFE, 0xED, 0xFA, 0xCF}) ||
              h.at(0, {0xCE, 0xFA, 0xED, 0xFE}) || h.at(0, {0xCF, 0xFA, 0xED, 0xFE}) ||
              h.at(0, {0xCA, 0xFE, 0xBA, 0xBE});
     }},
};

}  // namespace

// An empty file arrives as 261 zero bytes, which no row accepts, so it gives the empty text like
// any unknown format.
std::string FileTypeOf(std::string_view head) {
  Head h{head};
  for (const auto& k : kKinds)
    if (k.match(h)) return k.mime;
  return "";
}

}  // namespace vorn::jsapi
