// Marked-up copies beside a study's image: saving, listing, serving and deleting them.
#include "core/paths.h"
#include "app/documents/image_copies.h"


#include <gtest/gtest.h>

#include "app/documents/images.h"
#include "core/crypto.h"
#include "core/image_codec.h"
#include "app/documents/documents_fixture.h"
#include "support/image_files.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Saves marked-up PNG copies of a study's image and checks what lands on disk, what is listed and
// served, and what a deletion takes away. SetUp stores a 30 by 20 scan and prepares it, which
// yields the token that saving and deleting require, while listing goes by the study's key. A copy
// is a picture plus a JSON record named by its id, kept in a folder beside the scan. A marker file
// in that folder ties it to the attachment, file id and revision, and without a matching marker
// the folder is left alone.
std::string dataURL(const std::string& png) { return "data:image/png;base64," + core::Base64Encode(png); }

// Holds the token of the live lease. Preparing the image again replaces that token, so a test that
// does so must store the new one before it saves or deletes.
class ImageEdits : public test::DocumentsFixture {
 protected:
  void SetUp() override {
    DocumentsFixture::SetUp();
    original = study("img", "scan.png", test::MakePNG(30, 20));
    auto r = reply(PrepareStudyImage(*app, "img"));
    ASSERT_TRUE(r.ok) << r.error;
    token = r.data.at("token").get<std::string>();
    EXPECT_TRUE(r.data.at("items").empty());
  }
  fs::path folder() const { return core::PathFromUtf8(original.path) / "scan.png.edits"; }
  Reply save(const std::string& title, const std::string& png) { return reply(SaveImageEdit(*app, token, title, dataURL(png))); }
  std::vector<std::string> listedIDs() {
    auto r = reply(ListImageEdits(*app, "img"));
    EXPECT_TRUE(r.ok) << r.error;
    std::vector<std::string> ids;
    // EXPECT_TRUE does not stop the function, so the entries of a failed reply are not touched and
    // the list comes back empty.
    if (r.ok)
      for (const auto& e : r.data) ids.push_back(e.at("id").get<std::string>());
    return ids;
  }
  // Keeps the nine permission bits, so that the result compares directly with octal values such as
  // 0600.
  static unsigned mode(const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
  }

  core::Study original;
  std::string token;
};

TEST(ImageCopyFilename, Table) {
  const std::string id(32, 'a');
  struct Case {
    std::string title, file;
  };
  // Dots and spaces are trimmed at both ends, and a title with nothing left becomes Снимок. Each
  // forbidden or control character turns into one underscore: U+0085 takes two bytes in UTF-8 but
  // gives a single one. The limit is 70 code points, so ы and 80 w keep ы and 69 w, which is 71
  // bytes.
  const Case cases[] = {
      {"Разметка", "Разметка"},
      {" .Край. ", "Край"},
      {"...", "Снимок"},
      {"a:b?c<d>e\"f/g\\h|i*j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("x\x01y\x7f", 4) + "z\u0085", "x_y_z_"},
      {std::string(100, 'w'), std::string(70, 'w')},
      {std::string(70, 'w') + "ы", std::string(70, 'w')},
      {"ы" + std::string(80, 'w'), "ы" + std::string(69, 'w')},  // code points, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(imageCopyFilename(c.title, id), c.file + "_" + id + ".png") << c.title;
}

TEST_F(ImageEdits, SaveStoresTheSentBytesAndTheTitle) {
  const std::string png = test::MakePNG(30, 20);
  struct Case {
    std::string title, name, filePrefix;
  };
  // The name keeps the title as typed, apart from the outer blanks, and only the file name is made
  // fit for the disk. For "a:b?" the prefix a_b__ is the cleaned a_b_ plus the underscore before
  // the id. 120 characters is the longest title accepted.
  const Case cases[] = {
      {"  Разметка 1 \t", "Разметка 1", "Разметка 1_"},
      {"...", "...", "Снимок_"},
      {"a:b?", "a:b?", "a_b__"},
      {std::string(120, 'q'), std::string(120, 'q'), std::string(70, 'q') + "_"},
  };
  for (const auto& c : cases) {
    auto r = save(c.title, png);
    ASSERT_TRUE(r.ok) << c.title << ": " << r.error;
    const std::string id = r.data.at("id").get<std::string>();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(r.data.at("name").get<std::string>(), c.name);
    const std::string file = r.data.at("filename").get<std::string>();
    EXPECT_EQ(file, c.filePrefix + id + ".png");
    EXPECT_TRUE(core::Time::Parse(r.data.at("created").get<std::string>())) << r.data.dump();
    // The picture is stored byte for byte as sent, not encoded anew.
    EXPECT_EQ(read(folder() / file), png);
    if (test::HasPosixModes()) { EXPECT_EQ(mode(folder() / file), 0600u); }
    EXPECT_EQ(Json::parse(read(folder() / (id + ".json"))), r.data);
  }
  if (test::HasPosixModes()) { EXPECT_EQ(mode(folder()), 0700u); }
  // Compared as text, so another key order or spacing fails too.
  EXPECT_EQ(read(folder() / ".ks-image.json"), R"({"Attachment":"scan.png","FileID":5,"Revision":"r"})");
  EXPECT_EQ(listedIDs().size(), 4u);
}

TEST_F(ImageEdits, SaveRefusals) {
  const std::string png = test::MakePNG(30, 20);
  std::string cut = png;
  cut.resize(cut.size() - 20);  // the header is whole, the picture data is not
  std::string badHeader = png;
  // Byte 18 lies in the header's width field, bytes 16 to 19. Flipping its lowest bit makes 30
  // read as 286 and leaves the chunk's checksum stale, so the header counts as unreadable and not
  // merely as the wrong size.
  badHeader[18] ^= 1;
  struct Case {
    std::string token, title, data, error;
  };
  // The tokens are an empty one and a well-formed one that was never handed out. The long run of A
  // decodes to 50,331,744 bytes, 96 more than 48 MiB. The last case passes the checks of header
  // and size and fails only when the picture itself is decoded.
  const Case cases[] = {
      {"", "t", dataURL(png), "Сеанс просмотра завершён"},
      {std::string(32, 'b'), "t", dataURL(png), "Сеанс просмотра завершён"},
      {token, "  ", dataURL(png), "Введите название от 1 до 120 символов"},
      {token, std::string(121, 'q'), dataURL(png), "Введите название от 1 до 120 символов"},
      {token, "a\nb", dataURL(png), "Введите название от 1 до 120 символов"},
      {token, "t", "data:image/jpeg;base64,AAAA", "Некорректная PNG-копия или превышен размер 48 МБ"},
      {token, "t", "data:image/png;base64," + std::string(67'108'992, 'A'),
       "Некорректная PNG-копия или превышен размер 48 МБ"},
      {token, "t", "data:image/png;base64,@@@", "Некорректные данные Base64"},
      {token, "t", dataURL(badHeader), "Некорректные размеры копии"},
      {token, "t", dataURL(test::MakeBMP(30, 20)), "Некорректные размеры копии"},
      {token, "t", dataURL(test::MakePNG(30, 19)), "Размер копии должен совпадать с оригиналом"},
      {token, "t", dataURL(cut), "Повреждённая PNG-копия"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply(SaveImageEdit(*app, c.token, c.title, c.data)).error, c.error) << c.title << " " << c.data.substr(0, 40);
  EXPECT_FALSE(fs::exists(folder()));  // nothing was created by a refused save

  // A copy turned by a quarter keeps the original's sides exchanged.
  EXPECT_TRUE(save("turned", test::MakePNG(20, 30)).ok);
  {
    // Saving a copy needs the same lock as opening a file, so it is refused while an opening runs.
    auto busy = app->viewerMu.Try();
    ASSERT_TRUE(busy);
    auto r = save("t", png);
    EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r.reason, "local_open_busy");
  }
  // The token is still the same; the change of account alone ends the session.
  signIn("clinic", 3);
  EXPECT_EQ(save("t", png).error, "Сеанс просмотра завершён");
}

TEST_F(ImageEdits, CopiesAreListedInOrderAndServedThroughTheLease) {
  const std::string png = test::MakePNG(30, 20);
  auto first = save("первая", png);
  auto second = save("вторая", png);
  ASSERT_TRUE(first.ok && second.ok);
  const std::string a = first.data.at("id").get<std::string>(), b = second.data.at("id").get<std::string>();
  EXPECT_NE(a, b);
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{a, b}));
  auto again = reply(PrepareStudyImage(*app, "img"));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.data.at("items").size(), 2u);
  token = again.data.at("token").get<std::string>();

  webview::SchemeRequest req;
  req.method = "GET";
  // A copy is fetched by its id in the place where the scan itself has "original".
  req.path = "/local-image/" + token + "/" + a;
  auto whole = received(app->serveLocalMedia(req));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.contentType, "image/png");
  EXPECT_EQ(whole.body, png);
  req.query = "thumb=1";
  EXPECT_EQ(app->serveLocalMedia(req).status, 200);

  // Leftovers of an interrupted save or deletion are never listed.
  write(folder() / ("x_" + std::string(32, 'c') + ".png"), png);  // a picture without its record
  write(folder() / (std::string(32, 'd') + ".json"),
        Json{{"id", std::string(32, 'd')}, {"name", "n"}, {"created", "2026-01-01T00:00:00Z"}, {"filename", ""}}.dump());
  // Neither a broken record nor a foreign JSON file may make the whole listing fail.
  write(folder() / (std::string(32, 'e') + ".json"), "{broken");
  write(folder() / "notes.json", "{}");
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(reply(ListImageEdits(*app, "nobody")).error, "Изображение недоступно этому аккаунту");
}

TEST_F(ImageEdits, DeleteRemovesOneCopy) {
  const std::string png = test::MakePNG(30, 20);
  auto kept = save("остаётся", png);
  auto gone = save("удаляется", png);
  ASSERT_TRUE(kept.ok && gone.ok);
  const std::string keep = kept.data.at("id").get<std::string>(), id = gone.data.at("id").get<std::string>();
  const std::string confirm = "Подтвердите удаление сохранённой копии. Оригинал удалять нельзя";
  EXPECT_EQ(reply(DeleteImageEdit(*app, token, id, false)).error, confirm);
  // "original" names the scan itself, so it is refused even when the deletion is confirmed.
  EXPECT_EQ(reply(DeleteImageEdit(*app, token, "original", true)).error, confirm);
  EXPECT_EQ(reply(DeleteImageEdit(*app, "stale", id, true)).error, "Сеанс просмотра завершён");
  EXPECT_EQ(listedIDs().size(), 2u);

  auto r = reply(DeleteImageEdit(*app, token, id, true));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0].at("id"), keep);
  EXPECT_FALSE(fs::exists(folder() / gone.data.at("filename").get<std::string>()));
  EXPECT_FALSE(fs::exists(folder() / (id + ".json")));
  // Already gone: the list again, no error.
  auto twice = reply(DeleteImageEdit(*app, token, id, true));
  EXPECT_TRUE(twice.ok) << twice.error;
  EXPECT_EQ(twice.data.size(), 1u);
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(original.path) / "scan.png"));

  // A record whose id differs from its name is not a copy to delete.
  write(folder() / (std::string(32, 'f') + ".json"), Json{{"id", std::string(32, 'e')}}.dump());
  EXPECT_EQ(reply(DeleteImageEdit(*app, token, std::string(32, 'f'), true)).error, "Не удалось подтвердить сохранённую копию");
}

TEST_F(ImageEdits, APictureThatIsNoLongerAFileIsNeitherListedNorDeleted) {
  auto r = save("копия", test::MakePNG(30, 20));
  ASSERT_TRUE(r.ok);
  const std::string id = r.data.at("id").get<std::string>();
  const fs::path picture = folder() / r.data.at("filename").get<std::string>();
  fs::remove(picture);
  // A folder now stands under the picture's name, so a check that the path merely exists would
  // pass.
  fs::create_directories(picture);
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(reply(DeleteImageEdit(*app, token, id, true)).error, "Удаление запрещено: копия должна быть обычным файлом");
  // The refusal comes before anything is removed, so the record stays with its copy.
  EXPECT_TRUE(fs::exists(folder() / (id + ".json")));
}

TEST_F(ImageEdits, AFolderWithoutItsMarkerIsNotTheImages) {
  fs::create_directories(folder());
  const std::string noMarker = "Папка сохранённых изображений не подтверждена: нет служебного файла";
  EXPECT_EQ(reply(ListImageEdits(*app, "img")).error, noMarker);
  EXPECT_EQ(reply(PrepareStudyImage(*app, "img")).error, noMarker);
  // A save does not adopt an existing folder by writing the missing marker into it.
  EXPECT_EQ(save("t", test::MakePNG(30, 20)).error, noMarker);
  EXPECT_EQ(removeImageEdits(original).error().Message(), noMarker);
  EXPECT_TRUE(fs::exists(folder()));

  // The right attachment and file id but another revision: all three must match.
  write(folder() / ".ks-image.json", R"({"Attachment":"scan.png","FileID":5,"Revision":"other"})");
  EXPECT_EQ(reply(ListImageEdits(*app, "img")).error, "Папка сохранённых изображений не подтверждена");
  write(folder() / ".ks-image.json", R"({"Attachment":"scan.png","FileID":5,"Revision":"r"})");
  EXPECT_TRUE(reply(ListImageEdits(*app, "img")).ok);
  ASSERT_TRUE(removeImageEdits(original));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(original.path) / "scan.png"));
  EXPECT_TRUE(removeImageEdits(original));  // nothing left is no failure
}

}  // namespace
}  // namespace kestrova
