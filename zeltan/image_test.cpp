// The image globals through ZeltanEngine::Run on pictures made by ImageMagick, EXIF written by
// exiftool, and sizes and qualities read back with identify.
#include "zeltan/jsapi/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "loglib/test_util.h"
#include "tests/support/command.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
namespace fs = std::filesystem;

// Gives format, width, height and quality as one string, such as "JPEG 500 375 80". Error output
// is merged in, so when identify fails its message shows up in the failed comparison.
std::string identify(const std::string& file) {
  return testsupport::RunProgram({"identify", "-format", "%m %w %h %Q", file}, {.err = testsupport::Stderr::Merge}).out;
}

TEST(ImageFuncs, ResampleFitsQualityAndFailures) {
  LOGLIB_REQUIRE_TOOL("/usr/bin/convert");
  Tree tree;
  const std::string& d = tree.path();
  // A successful resample writes over its own file, so each case gets a separate copy. This makes
  // eight files, the number counted further down.
  ASSERT_EQ(std::system(
                ("cd " + d +
                 " && convert -size 2000x1500 gradient:red-blue -quality 90 big.jpg && cp big.jpg wide.jpg && "
                 "convert -size 800x600 plasma:fractal -quality 90 small.jpg && cp small.jpg q.jpg && cp small.jpg "
                 "zero.jpg && "
                 "cp small.jpg neg.jpg && convert -size 300x200 gradient:white-black pic.png && cp pic.png notjpeg.png")
                    .c_str()),
            0);
  // The bytes of two pictures that must be refused are kept, to show later that a refusal leaves
  // the file untouched and not merely the same size.
  std::string smallBefore = utilz::testing::ReadFile(tree / "small.jpg");
  std::string pngBefore = utilz::testing::ReadFile(tree / "notjpeg.png");
  Engine t;
  // A limit of 0 means no limit on that side, and with such a side a picture that already fits is
  // still encoded again. So q.jpg, 800x600 with limits 1000 and 0, succeeds, while small.jpg with
  // 1000 and 1000 is refused.
  EXPECT_SCRIPT_OK(t, "const d = '" + d + "';\n" + R"(
    const r = (f, w, h, q) => JPEGResample(d + '/' + f, w, h, q);
    if (r('big.jpg', 500, 500, 80) !== true) throw Error('width fit');
    if (r('wide.jpg', 500, 250, 80) !== true) throw Error('height fit');
    if (r('small.jpg', 1000, 1000, 80) !== false) throw Error('already small');
    if (r('q.jpg', 1000, 0, 0) !== true) throw Error('same size, new quality');
    if (r('zero.jpg', 0, 0, 100) !== true) throw Error('no limits');
    if (r('neg.jpg', -1, -1, 80) !== false) throw Error('negative limits');
    if (r('notjpeg.png', 100, 100, 80) !== false) throw Error('a PNG is no JPEG');
    if (r('missing.jpg', 100, 100, 80) !== false) throw Error('missing');
    if (PNGResample(d + '/pic.png', 150, 0) !== true) throw Error('png');
  )");
  // The side that needs the stronger shrinking decides. For 2000x1500 in 500x500 that is the
  // width, at 1/4, giving 500x375; in 500x250 it is the height, at 1/6, giving 333x250.
  EXPECT_EQ(identify(tree / "big.jpg"), "JPEG 500 375 80");
  EXPECT_EQ(identify(tree / "wide.jpg"), "JPEG 333 250 80");
  EXPECT_EQ(identify(tree / "q.jpg"), "JPEG 800 600 75");
  EXPECT_EQ(identify(tree / "zero.jpg"), "JPEG 800 600 100");
  // Eleven characters cover "PNG 150 100" and drop the quality figure, which is not checked for a
  // PNG.
  EXPECT_EQ(identify(tree / "pic.png").substr(0, 11), "PNG 150 100");
  EXPECT_EQ(utilz::testing::ReadFile(tree / "small.jpg"), smallBefore);
  EXPECT_EQ(utilz::testing::ReadFile(tree / "notjpeg.png"), pngBefore);
  EXPECT_EQ(t.comments("JPEGResample")[0], "resampling JPEG (" + (tree / "big.jpg") + ", 500, 500, 80)");
  // A picture that is already small enough is reported like a real failure: false to the script
  // and a line at error level.
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "failed to resample JPEG image: " + (tree / "small.jpg")}));
  // The limit -1 turns into the largest unsigned 64-bit number. Every picture is smaller than
  // that, so neg.jpg counts as already small and the call returns false.
  EXPECT_TRUE(t.has({"resampling JPEG (" + (tree / "neg.jpg") + ", 18446744073709551615, 18446744073709551615, 80)"}));
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "PNG image resampled: " + (tree / "pic.png")}));
  EXPECT_TRUE(t.has({"\"fn\":\"PNGResample\"", "PNG resampling func [done]"}));
  // No temporary picture is left in the folder.
  size_t files = 0;
  // Has to come before the quality loop below, which adds five more pictures to the same folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree.path())) ++files;
  EXPECT_EQ(files, 8u);

  // Quality rules through the fit of one size.
  for (auto [q, want] : std::initializer_list<std::pair<int, int>>{{0, 75}, {101, 75}, {-3, 75}, {100, 100}, {1, 1}}) {
    std::string f = tree / ("q" + std::to_string(q) + ".jpg");
    ASSERT_EQ(std::system(("convert -size 64x48 plasma:fractal " + f).c_str()), 0);
    // Calls the function under the script layer directly. Without limits the size stays 64x48, so
    // only the quality can change: 1 and 100 are kept as the ends of the range, and 0, 101 and -3
    // fall back to 75.
    ASSERT_TRUE(jsapi::imageResample({}, jsapi::ImageKind::JPEG, f, 0, 0, q));
    EXPECT_EQ(identify(f), "JPEG 64 48 " + std::to_string(want)) << q;
  }
}

TEST(ImageFuncs, LanczosKeepsAFlatPictureFlatAndFitSizes) {
  // Each output pixel is a weighted sum of its neighbours. On a picture of one value the result
  // stays 200 only if the weights add up to one, also at the edges, where part of the filter falls
  // outside. Neither 40 to 13 nor 30 to 7 divides evenly, so the weights vary from pixel to pixel.
  jsapi::Picture flat{40, 30, 3, std::vector<uint8_t>(40 * 30 * 3, 200)};
  auto out = jsapi::Lanczos3(flat, 13, 7);
  ASSERT_EQ(out.pixels.size(), 13u * 7 * 3);
  for (uint8_t v : out.pixels) ASSERT_EQ(v, 200);
  // The source size, the two limits, whether a resample is due, and the resulting size. 4000x3000
  // in 1000x500 shrinks by 6, and 666.67 is rounded up to 667.
  struct Case {
    int w, h;
    uint64_t mw, mh;
    bool ok;
    int ow, oh;
  } cases[] = {{4000, 3000, 1000, 1000, true, 1000, 750}, {4000, 3000, 1000, 500, true, 667, 500},
               {800, 600, 1000, 1000, false, 0, 0},       {800, 600, 1000, 0, true, 800, 600},
               {800, 600, 0, 0, true, 800, 600},          {800, 600, ~0ull, ~0ull, false, 0, 0}};
  for (const auto& c : cases) {
    int ow = 0, oh = 0;
    EXPECT_EQ(jsapi::FitSize(c.w, c.h, c.mw, c.mh, ow, oh), c.ok) << c.w << "x" << c.h << " " << c.mw << "/" << c.mh;
    // The output size is compared only on success; the zeros in the refused rows are fillers and
    // not expected results.
    if (c.ok) {
      EXPECT_EQ(std::make_pair(ow, oh), std::make_pair(c.ow, c.oh)) << c.mw << "/" << c.mh;
    }
  }
}

TEST(ImageFuncs, Metadata) {
  LOGLIB_REQUIRE_TOOL("/usr/bin/exiftool");
  Tree tree;
  const std::string& d = tree.path();
  // Four inputs: a JPEG without camera tags, a copy with three tags, a PNG, and plain text under a
  // .jpg name.
  ASSERT_EQ(
      std::system(("cd " + d +
                   " && convert -size 320x240 xc:gray plain.jpg && cp plain.jpg exif.jpg && "
                   "exiftool -q -overwrite_original -Make=Canon -Model='Canon EOS 5D' -Artist='R. Lens' exif.jpg && "
                   "convert -size 31x17 xc:white p.png && printf 'not a picture' > junk.jpg")
                      .c_str()),
      0);
  Engine t;
  // Failures do not throw; they return an object with Valid false and zero sizes. Even for
  // junk.jpg, Exif is an object with empty Tags, so a script has to look at Valid, not at whether
  // Exif is there.
  EXPECT_SCRIPT_OK(t, "const d = '" + d + "';\n" + R"(
    let m = JPEGMetadata(d + '/plain.jpg');
    if (!m.Valid || m.Width !== 320 || m.Height !== 240 || m.Exif === null || Object.keys(m.Exif.Tags).length !== 0 || m.Exif.Raw.length !== 0) throw Error('plain ' + JSON.stringify(m));
    m = JPEGMetadata(d + '/exif.jpg');
    if (!m.Valid || m.Exif === null) throw Error('exif missing');
    if (m.Exif.Tags.Make !== 'Canon' || m.Exif.Tags.Model !== 'Canon EOS 5D' || m.Exif.Tags.Artist !== 'R. Lens') throw Error(JSON.stringify(m.Exif.Tags));
    if (m.Exif.Raw.length < 20) throw Error('raw');
    m = JPEGMetadata(d + '/junk.jpg');
    if (m.Valid || m.Width !== 0 || Object.keys(m.Exif.Tags).length !== 0) throw Error('junk');
    m = PNGMetadata(d + '/p.png');
    if (!m.Valid || m.Width !== 31 || m.Height !== 17) throw Error('png');
    m = PNGMetadata(d + '/missing.png');
    if (m.Valid || m.Width !== 0 || m.Height !== 0) throw Error('missing png');
    if (PNGMetadata(d + '/plain.jpg').Valid) throw Error('a JPEG is no PNG');
  )");
  // A JPEG without any tags still counts as a successful extraction and is logged at debug level.
  EXPECT_TRUE(t.has({"\"level\":\"debug\"", "EXIF extracted from JPEG: " + (tree / "plain.jpg") + " \""}));
  // A JPEG has to begin with the SOI marker, so the text file fails at its first bytes, and the
  // reason is added in brackets.
  EXPECT_TRUE(t.has({"\"level\":\"error\"", "failed to extract EXIF from JPEG: " + (tree / "junk.jpg") +
                                                " [invalid JPEG format: missing SOI marker]"}));
  // The pattern ends at the opening bracket, so a reason must follow but its wording is left open.
  EXPECT_TRUE(
      t.has({"\"fn\":\"PNGMetadata\"", "failed to extract metadata from PNG: " + (tree / "missing.png") + " ["}));
  EXPECT_TRUE(t.has({"Metadata extracted from PNG: " + (tree / "p.png") + " \""}));
  EXPECT_TRUE(t.has({"\"fn\":\"JPEGMetadata\"", "EXIF extraction func [done]"}));
}

}  // namespace
}  // namespace vorn::zeltan
