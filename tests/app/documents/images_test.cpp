// The image lease, the media handler's image route, the editor's flags and the card preview.
#include "core/paths.h"
#include "app/documents/images.h"

#include <gtest/gtest.h>

#include "app/documents/image_copies.h"
#include "core/crypto.h"
#include "core/http_range.h"
#include "core/image_codec.h"
#include "app/documents/documents_fixture.h"
#include "support/image_files.h"
#include "webview/bindings.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Drives the image lease from the moment a study is prepared until its token stops working. A
// grant replaces the token before it; the media route then checks that token, the account and the
// file anew on each request. The dirty flag belongs to the lease and is cleared with it, whereas
// the open flag of the editor outlives it. The card preview needs no lease: it goes by the study's
// key and returns a data URL. Pictures are generated with known sizes and colours, so the expected
// numbers can be worked out by hand.
class Images : public test::DocumentsFixture {
 protected:
  webview::SchemeResponse get(const std::string& path, const std::string& query = {}, std::string method = "GET",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return serve(std::move(method), path, query, std::move(headers));
  }
  // The lease's token; empty on failure.
  std::string grant(const std::string& key) {
    auto r = reply(PrepareStudyImage(*app, key));
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the empty token makes the caller's requests fail.
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    const std::string token = r.data.at("token").get<std::string>();
    EXPECT_EQ(r.data.at("url").get<std::string>(), "/local-image/" + token + "/original");
    return token;
  }
  // A body that is not a PNG gives the default size, so the caller's comparison fails instead of
  // reading an absent value.
  static core::ImageSize pngSize(const std::string& body) {
    auto s = core::ReadPNGSize(body);
    return s ? *s : core::ImageSize{};
  }
  // The lock is let go on return, so the next operation under test can take it.
  bool dirty() {
    std::lock_guard lock(app->image->mu);
    return app->image->dirty;
  }
  bool editorOpen() {
    std::lock_guard lock(app->image->mu);
    return app->image->editorOpen;
  }
};

TEST_F(Images, ImagePathLimits) {
  struct Case {
    std::string bytes;
    std::string error;
    std::string name = "scan.png";
  };
  const std::string limits =
      "Неподдерживаемый снимок: максимум 32 мегапикселя и 16000 пикселей по стороне. Используйте внешнюю программу";
  // A BMP's pixels that no decoder reads are refused here, with the decoder's own sentence, so
  // that the editor never opens on a picture it cannot draw; palettes and bit fields are read.
  const std::string compressed = "Сжатые изображения BMP не поддерживаются";
  const std::string palette = "\x00\x00\xFF\x00\xFF\x00\x00\x00";
  // The limits are met exactly at 16000 by 2000, which is 32,000,000 pixels. 16001 by 10 breaks
  // the side limit alone, and 6000 by 6000, at 36,000,000, breaks the area limit alone. Files with
  // nothing but a header are enough for this, because the size is judged without decoding any
  // pixels.
  const Case cases[] = {
      {test::MakeBMPWith(2, 1, 8, 1, palette, std::string("\x02\x01\x00\x01", 4)), compressed, "rle8.bmp"},
      {test::MakeBMPWith(2, 1, 4, 2, palette, std::string("\x02\x10\x00\x01", 4)), compressed, "rle4.bmp"},
      {test::MakeBMPWith(2, 1, 24, 4, "", std::string("\xFF\xD8\xFF\xD9", 4)), compressed, "jpeg.bmp"},
      {test::MakeBMPWith(2, 1, 8, 0, palette, std::string("\x01\x00\x00\x00", 4)), "", "palette.bmp"},
      {test::MakeBMPWith(2, 1, 16, 3, std::string("\x00\xF8\x00\x00\xE0\x07\x00\x00\x1F\x00\x00\x00", 12),
                         std::string("\xE0\x07\x00\xF8", 4)),
       "", "masks.bmp"},
      {test::MakeBMP(3, 2), "", "plain.bmp"},
      {test::PNGHeaderOnly(16000, 2000), ""},
      {test::PNGHeaderOnly(16001, 10), limits},
      {test::PNGHeaderOnly(6000, 6000), limits},
      {test::PNGHeaderOnly(0, 10), limits},
      {"\x89PNG\r\n\x1A\n", limits},  // no header chunk
      {"", "Снимок слишком большой для встроенного редактора (до 48 МБ)"},  // grown past 48 MiB below
      {"", ""},                                                           // exactly 48 MiB
  };
  int n = 0;
  for (const auto& c : cases) {
    // Empty bytes mark the two cases about file size: they start as a small header and are resized
    // on disk, which avoids building a string of 48 MiB. A fresh key for each case keeps the
    // studies apart.
    const core::Study s = study("k" + std::to_string(n++), c.name, c.bytes.empty() ? test::PNGHeaderOnly(8, 8) : c.bytes);
    // 50,331,648 bytes is 48 MiB and still passes; a single byte more is refused.
    if (c.bytes.empty()) fs::resize_file(core::PathFromUtf8(s.path) / "scan.png", 50'331'648 + (c.error.empty() ? 0 : 1));
    auto got = imagePath(s);
    if (c.error.empty())
      EXPECT_TRUE(got) << c.name << " " << n << ": " << got.error().Detail();
    else
      EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.name << " " << n;
  }
}

TEST_F(Images, LeaseServesTheOriginalRawOrConverted) {
  const std::string png = test::MakePNG(30, 20);
  const std::string jpeg = test::MakeJPEG(30, 20);
  study("png", "scan.png", png);
  // The upper-case extension must be recognised as JPEG too.
  study("jpg", "scan.JPG", jpeg);
  study("bmp", "scan.bmp", test::MakeBMP(30, 20));
  study("tif", "scan.tiff", test::MakeTIFF(30, 20, true));

  std::string token = grant("png");
  auto whole = get("/local-image/" + token + "/original");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, png);
  EXPECT_EQ(whole.contentType, "image/png");
  EXPECT_EQ(header(whole, "Cache-Control"), "no-store");
  EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  // Both ends of a range are included: bytes 1 to 3 of a PNG are the letters after its first
  // signature byte.
  auto part = get("/local-image/" + token + "/original", "", "GET", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");

  token = grant("jpg");
  auto j = get("/local-image/" + token + "/original");
  EXPECT_EQ(j.contentType, "image/jpeg");
  // PNG and JPEG go out as stored; the formats below are converted to PNG first.
  EXPECT_EQ(j.body, jpeg);

  for (const std::string key : {"bmp", "tif"}) {
    token = grant(key);
    auto converted = get("/local-image/" + token + "/original");
    EXPECT_EQ(converted.status, 200) << key;
    EXPECT_EQ(converted.contentType, "image/png") << key;
    auto picture = core::DecodePNG(converted.body);
    ASSERT_TRUE(picture) << key;
    EXPECT_EQ(picture->width, 30u);
    const auto c = test::GradientRGB(4, 7);
    // The pixel at x 4, y 7 starts at byte (7 * 30 + 4) * 4 = 856 of the RGBA data. Neither
    // conversion loses colour, so its red, green and blue, packed into one number, must equal the
    // gradient exactly.
    const auto* px = &picture->rgba[(7 * 30 + 4) * 4];
    EXPECT_EQ(std::uint32_t(px[0]) << 16 | std::uint32_t(px[1]) << 8 | px[2], c) << key;
    // HEAD must report the type of the converted picture, not of the stored file, and send no
    // body.
    auto head = get("/local-image/" + token + "/original", "", "HEAD");
    EXPECT_EQ(head.status, 200) << key;
    EXPECT_EQ(head.contentType, "image/png") << key;
    EXPECT_TRUE(head.body.empty()) << key;
  }
}

TEST_F(Images, ThumbnailsFitTheBoxOnlyWhenAskedExactly) {
  study("small", "a.png", test::MakePNG(100, 50));
  study("wide", "b.bmp", test::MakeBMP(480, 120));
  study("tall", "c.jpg", test::MakeJPEG(400, 1600));
  study("odd", "d.jpg", test::MakeJPEG(1003, 337));  // decoded at a quarter, 251 x 85
  test::TIFFOptions deep;
  deep.sixteenBits = true, deep.grey = true, deep.orientation = 3, deep.rowsPerStrip = 7;
  study("deep", "e.tif", test::MakeTIFF(1000, 700, deep));  // read shrunk by 4, 250 x 175
  // Orientation 6 is a quarter turn, so 800 by 400 is shown as 400 by 800 and fits as 80 by 160.
  // Orientation 3 above is a half turn and leaves the sides as they are.
  study("portrait", "f.jpg", test::MakeExifJPEG(800, 400, 6, true));  // a phone's portrait photo
  struct Case {
    std::string key, query;
    std::uint32_t w, h;
  };
  // The box is 240 by 160, fractions are dropped and nothing is enlarged. For "odd", 337 * 240 /
  // 1003 is 80.6 and gives 80; working from the quarter-size 251 by 85 would give 81, so the full
  // size has to be used. Only the value 1 asks for a thumbnail, after percent-decoding, and of
  // repeated values the first one counts.
  const Case cases[] = {
      {"small", "thumb=1", 100, 50},    {"wide", "thumb=1", 240, 60},  {"tall", "thumb=1", 40, 160},
      {"odd", "thumb=1", 240, 80},      {"deep", "thumb=1", 228, 160}, {"portrait", "thumb=1", 80, 160},
      {"wide", "thumb=true", 480, 120}, {"wide", "thumb=0", 480, 120}, {"wide", "thumb=", 480, 120},
      {"wide", "thumb=1&thumb=0", 240, 60}, {"wide", "thumb=0&thumb=1", 480, 120}, {"wide", "thumb=%31", 240, 60},
  };
  for (const auto& c : cases) {
    const std::string token = grant(c.key);
    auto r = get("/local-image/" + token + "/original", c.query);
    ASSERT_EQ(r.status, 200) << c.key << "?" << c.query;
    if ((c.key == "tall" || c.key == "odd") && c.query != "thumb=1") continue;
    EXPECT_EQ(r.contentType, "image/png") << c.key << "?" << c.query;
    const auto size = pngSize(r.body);
    EXPECT_EQ(size.width, c.w) << c.key << "?" << c.query;
    EXPECT_EQ(size.height, c.h) << c.key << "?" << c.query;
  }
}

TEST_F(Images, RouteRefusals) {
  study("k1", "a.png", test::MakePNG(4, 4));
  study("k2", "b.png", test::MakePNG(4, 4));
  const std::string first = grant("k1");
  const std::string token = grant("k2");
  std::string upper = token;
  // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Apart from the first two, these break the shape of the path or name something that is not
  // there. All get the same refusal, so the answer does not tell which part was wrong.
  const std::string cases[] = {
      "/local-image/" + first + "/original",  // replaced by a newer lease
      "/local-image/" + upper + "/original",
      "/local-image/" + token,
      "/local-image/" + token + "/",
      "/local-image/" + token + "/original/",
      "/local-image/" + token + "/thumb",
      "/local-image/" + token.substr(1) + "/original",
      "/local-image/" + token + "/" + std::string(32, 'a'),  // no such copy (and no folder)
  };
  for (const auto& path : cases) expectRefused(get(path), path);
  // The path is valid, so the method alone is at fault, which earns 405 instead of the usual 404.
  auto post = get("/local-image/" + token + "/original", "", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
  EXPECT_EQ(header(post, "Cache-Control"), "no-store");

  EXPECT_EQ(get("/local-image/" + token + "/original").status, 200);
  signIn("clinic", 3);
  expectRefused(get("/local-image/" + token + "/original"), "another account");
  signIn("doctor", 17);
  // Signing back in makes the same token work again: the account is compared on each request, and
  // a mismatch does not end the lease.
  EXPECT_EQ(get("/local-image/" + token + "/original").status, 200);
  // studies[1] is k2, the second study stored above. Its file is replaced behind the live lease,
  // so what was found at preparation cannot be relied on when serving.
  write(fs::path(app->Store().Snapshot().studies[1].path) / "b.png", "not a picture");
  expectRefused(get("/local-image/" + token + "/original"), "no longer a picture");
  removeStudy("k2");
  expectRefused(get("/local-image/" + token + "/original"), "study gone");
}

TEST_F(Images, PrepareRefusalsKeepTheLiveLease) {
  study("ok", "a.png", test::MakePNG(4, 4));
  study("pdf", "a.pdf", "%PDF-1.4");
  study("big", "b.png", test::PNGHeaderOnly(16001, 10));
  const std::string token = grant("ok");
  // Marks the lease as having unsaved changes. The failed preparations below must leave both the
  // token and this flag alone, or an open editor would lose track of its work.
  ASSERT_TRUE(reply(SetImageEditorDirty(*app, token, true)).ok);
  EXPECT_EQ(reply(PrepareStudyImage(*app, "pdf")).error, "Этот формат нельзя открыть как изображение");
  EXPECT_FALSE(reply(PrepareStudyImage(*app, "big")).ok);
  EXPECT_FALSE(reply(PrepareStudyImage(*app, "missing")).ok);
  {
    auto busy = app->viewerMu.Try();
    ASSERT_TRUE(busy);
    auto r = reply(PrepareStudyImage(*app, "ok"));
    EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r.reason, "local_open_busy");
  }
  EXPECT_EQ(get("/local-image/" + token + "/original").status, 200);
  EXPECT_TRUE(dirty());
  // A new lease starts clean.
  grant("ok");
  EXPECT_FALSE(dirty());
}

TEST_F(Images, FlagsFollowOnlyTheLiveToken) {
  study("k", "a.png", test::MakePNG(4, 4));
  const std::string token = grant("k");
  int remembered = 0;
  ImageOptions options;
  // Counts the calls made when the editor opens; closing it at the end must not add another.
  options.rememberMainWindow = [&](App&) { ++remembered; };
  ASSERT_TRUE(reply(SetImageEditorOpen(*app, true, options)).ok);
  EXPECT_EQ(remembered, 1);
  EXPECT_TRUE(editorOpen());

  EXPECT_TRUE(reply(SetImageEditorDirty(*app, "", true)).ok);
  EXPECT_FALSE(dirty());
  // A token that is not the live one gets an ok answer but changes nothing, so a late call from a
  // closed editor cannot mark the current lease.
  EXPECT_TRUE(reply(SetImageEditorDirty(*app, std::string(32, 'a'), true)).ok);
  EXPECT_FALSE(dirty());
  EXPECT_TRUE(reply(SetImageEditorDirty(*app, token, true)).ok);
  EXPECT_TRUE(dirty());

  EXPECT_TRUE(reply(CloseStudyImage(*app, "stale")).ok);
  EXPECT_TRUE(dirty());
  EXPECT_TRUE(reply(CloseStudyImage(*app, token)).ok);
  EXPECT_FALSE(dirty());
  EXPECT_TRUE(editorOpen());  // only the page closes its editor
  expectRefused(get("/local-image/" + token + "/original"), "closed");
  EXPECT_TRUE(reply(CloseStudyImage(*app, "")).ok);

  ASSERT_TRUE(reply(SetImageEditorOpen(*app, false, options)).ok);
  EXPECT_EQ(remembered, 1);
  EXPECT_FALSE(editorOpen());
}

TEST_F(Images, CardPreview) {
  study("wide", "a.tif", test::MakeTIFF(1280, 720));
  study("small", "b.png", test::MakePNG(10, 5));
  study("portrait", "f.jpg", test::MakeExifJPEG(1600, 1200, 6, false));
  study("broken", "c.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
  // Cut inside their pixels: refused, not shown with grey or black rows.
  const std::string jpeg = test::MakeJPEG(800, 600), tiff = test::MakeTIFF(800, 600);
  // Half of the file keeps the header whole, so the size can still be read and the failure comes
  // from the missing pixels.
  study("cut jpeg", "d.jpg", jpeg.substr(0, jpeg.size() / 2));
  study("cut tiff", "e.tif", tiff.substr(0, tiff.size() / 2));
  struct Case {
    std::string key;
    std::uint32_t w, h;
  };
  // The box is 960 by 540. 1280 by 720 shrinks by three quarters to fill it, and 10 by 5 is not
  // enlarged. The portrait is stored as 1600 by 1200 but shown as 1200 by 1600, so its height sets
  // the scale: 1200 * 540 / 1600 = 405.
  for (const Case& c : {Case{"wide", 960, 540}, Case{"small", 10, 5}, Case{"portrait", 405, 540}}) {
    auto r = reply(StudyImagePreview(*app, c.key));
    ASSERT_TRUE(r.ok) << r.error;
    const std::string url = r.data.get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto png = core::Base64Decode(url.substr(prefix.size()));
    ASSERT_TRUE(png);
    EXPECT_EQ(pngSize(*png).width, c.w) << c.key;
    EXPECT_EQ(pngSize(*png).height, c.h) << c.key;
  }
  EXPECT_FALSE(reply(StudyImagePreview(*app, "broken")).ok);
  EXPECT_EQ(reply(StudyImagePreview(*app, "cut jpeg")).error, "Не удалось прочитать изображение JPEG");
  EXPECT_EQ(reply(StudyImagePreview(*app, "cut tiff")).error, "Не удалось прочитать изображение TIFF");
  EXPECT_EQ(reply(StudyImagePreview(*app, "missing")).error, "Изображение недоступно этому аккаунту");
  // Comes last because the previews above need the account. A signed-out user gets the same
  // sentence as for a study that does not exist.
  signOut();
  EXPECT_EQ(reply(StudyImagePreview(*app, "small")).error, "Изображение недоступно этому аккаунту");
}

TEST_F(Images, AppBindsTheImageOperations) {
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  // The page calls these operations by name, so renaming one here means changing the page with it.
  for (const char* name : {"PrepareStudyImage", "CloseStudyImage", "SetImageEditorOpen", "SetImageEditorDirty",
                           "StudyImagePreview", "ListImageEdits", "SaveImageEdit", "DeleteImageEdit"})
    EXPECT_TRUE(table.Has(name)) << name;
  // The opening of an image with its program now knows which files are images.
  study("pdf", "a.pdf", "%PDF-1.4");
  auto answer = table.Call("OpenStudyImageWith", Json::array({"pdf"}));
  // A refusal is still an answer: the call succeeds and the reason sits in the "error" field, so
  // both have to be checked.
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "Этот формат нельзя открыть как изображение");
  answer = table.Call("OpenStudyImage", Json::array({"pdf"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "Этот формат нельзя открыть как изображение");
}

}  // namespace
}  // namespace kestrova
