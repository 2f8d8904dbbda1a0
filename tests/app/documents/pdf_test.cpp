// The document lease and the media handler's document route.
#include "core/paths.h"
#include "app/documents/pdf.h"

#include <gtest/gtest.h>

#include "core/http_range.h"
#include "app/documents/documents_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Comes to 216 bytes: 9 for the header line, 200 of filler and 7 for the ending. The tests compare
// whole bodies and Content-Length with it, and the range test depends on its first six characters.
const std::string kSamplePDF = "%PDF-1.4\n" + std::string(200, 'x') + "\n%%EOF\n";

// Each test adds a study, takes an address for its document with grant() and reads that address
// with get(). A grant belongs to the application object, not to one request, so a test can change
// the account, the file or the library between two reads of one address and see which change ends
// it.
class PDFLease : public test::DocumentsFixture {
 protected:
  webview::SchemeResponse get(const std::string& path, std::string method = "GET",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return serve(std::move(method), path, {}, std::move(headers));
  }
  // Returns the granted address, or an empty string after recording a failure. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value, so a test
  // that must not go on without an address has to check the result itself.
  std::string grant(const std::string& key) {
    auto r = reply(PrepareStudyPDF(*app, key));
    EXPECT_TRUE(r.ok) << r.error;
    // Leaves before the data is read: at() throws when a key is absent.
    if (!r.ok) return {};
    EXPECT_EQ(r.data.at("url").get<std::string>(), "/local-pdf/" + r.data.at("token").get<std::string>());
    return r.data.at("url").get<std::string>();
  }
};

TEST_F(PDFLease, ServesTheLeasedDocumentWithRangesAndHead) {
  study("k1", "Отчёт.PDF", kSamplePDF);  // the extension in capitals is a PDF too
  const std::string url = grant("k1");
  ASSERT_FALSE(url.empty());
  auto whole = get(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kSamplePDF);
  EXPECT_EQ(whole.contentType, "application/pdf");
  EXPECT_EQ(header(whole, "Content-Disposition"), "inline; filename=\"document.pdf\"");
  EXPECT_EQ(header(whole, "Cache-Control"), "no-store");
  EXPECT_EQ(header(whole, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(whole, "Content-Length"), std::to_string(kSamplePDF.size()));
  EXPECT_NE(header(whole, "Last-Modified"), "<none>");

  // HEAD announces the length of the full document, 216, although no body follows.
  auto head = get(url, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(kSamplePDF.size()));

  // Both ends of a byte range are inclusive, so 2-5 is four bytes. In "%PDF-1" the D is at offset
  // 2 and the 1 at offset 5, which gives "DF-1"; the total after the slash stays the full size.
  auto part = get(url, "GET", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "DF-1");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 2-5/" + std::to_string(kSamplePDF.size()));

  // Sends the server's own date back unchanged. The file has not been touched since, so the answer
  // is 304 with no body.
  auto again = get(url, "GET", {{"If-Modified-Since", header(whole, "Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.contentType, "") << "a 304 describes no content";

  // A range in a unit other than bytes is ignored, not refused: the whole document comes with 200.
  auto otherUnit = get(url, "GET", {{"Range", "pages=1-2"}});
  EXPECT_EQ(otherUnit.status, 200);
  EXPECT_EQ(otherUnit.body, kSamplePDF);
}

TEST_F(PDFLease, TheAnswerIsReadFromTheFileOnlyWhileItIsSent) {
  const auto s = study("k1", "big.pdf", kSamplePDF);
  const std::string url = grant("k1");
  webview::SchemeRequest r;
  r.method = "GET";
  r.path = url;
  // Calls the handler directly because get() hands back an answer whose body is already filled in.
  // Here the answer is seen earlier, with only a source, an offset and a length.
  auto answer = app->serveLocalMedia(r);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty()) << "the body was read before the headers went";
  ASSERT_TRUE(answer.source);
  EXPECT_EQ(answer.offset, 0u);
  EXPECT_EQ(answer.length, kSamplePDF.size());
  // The file stays open with the answer: a rename under it changes nothing already granted.
  fs::rename(core::PathFromUtf8(s.path) / "big.pdf", core::PathFromUtf8(s.path) / "moved.pdf");
  // Takes the answer over by move and reads it to the end. The old name is gone by now, so the
  // bytes cannot come from a second lookup of the path.
  EXPECT_EQ(received(std::move(answer)).body, kSamplePDF);
}

TEST_F(PDFLease, AddressesThatAreNotTheLiveTokenAreRefused) {
  study("k1", "a.pdf", kSamplePDF);
  const std::string url = grant("k1");
  const std::string token = url.substr(std::string("/local-pdf/").size());
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(32, 'a');
  // Near misses of the live token: one character short, one too many, a trailing slash, other
  // letter case, the right length but never granted, and empty. The last entry puts the live token
  // on the image route, where a document grant must not count.
  for (const std::string& path : {"/local-pdf/" + token.substr(1), "/local-pdf/" + token + "0", url + "/",
                                  "/local-pdf/" + upper, "/local-pdf/" + other, std::string("/local-pdf/"),
                                  "/local-pdf/" + std::string(32, 'z'), std::string("/anything"),
                                  "/local-image/" + token + "/original"})
    expectRefused(get(path), path);
  // The refused attempts neither use up nor end the lease.
  EXPECT_EQ(get(url).status, 200);
}

TEST_F(PDFLease, OtherMethodsAnswer405WithTheMediaHeaders) {
  study("k1", "a.pdf", kSamplePDF);
  const std::string url = grant("k1");
  // The method is refused whatever the address: a live document, an unknown path and an image path
  // all answer 405.
  for (const std::string& path : {url, std::string("/x"), std::string("/local-image/0123456789abcdef")}) {
    auto r = get(path, "POST");
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_TRUE(r.body.empty()) << path;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << path;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(PDFLease, ANewGrantOrCloseEndsTheOldAddress) {
  study("k1", "a.pdf", kSamplePDF);
  study("k2", "b.pdf", kSamplePDF, 6);
  const std::string first = grant("k1");
  // There is one live lease at a time, so granting k2 ends the address given for k1.
  const std::string second = grant("k2");
  expectRefused(get(first), "replaced lease");
  EXPECT_EQ(get(second).status, 200);
  // 11 is the length of "/local-pdf/", which leaves the bare token that CloseStudyPDF takes.
  const std::string firstToken = first.substr(11), secondToken = second.substr(11);
  EXPECT_TRUE(reply(CloseStudyPDF(*app, firstToken)).ok);  // stale: the newer lease stays
  EXPECT_EQ(get(second).status, 200);
  EXPECT_TRUE(reply(CloseStudyPDF(*app, secondToken)).ok);
  expectRefused(get(second), "closed lease");
  // Closing with an empty token when no lease is left still succeeds.
  EXPECT_TRUE(reply(CloseStudyPDF(*app, "")).ok);
}

TEST_F(PDFLease, EveryRequestRepeatsTheChecks) {
  const auto s = study("k1", "a.pdf", kSamplePDF);
  std::string url = grant("k1");
  // Another account signed in: the lease's owner no longer matches, even for a shared study.
  signIn("clinic", 3);
  expectRefused(get(url), "another account");
  // The same address works again once its owner is back: a change of account refuses requests but
  // does not drop the lease. Signing out does, as SignOutClearsTheLease shows.
  signIn("doctor", 17);
  EXPECT_EQ(get(url).status, 200);
  // The file stops being a PDF.
  write(core::PathFromUtf8(s.path) / "a.pdf", "not a pdf");
  expectRefused(get(url), "content changed");
  // Restoring the bytes restores the address, so a failed content check refuses that request only.
  write(core::PathFromUtf8(s.path) / "a.pdf", kSamplePDF);
  EXPECT_EQ(get(url).status, 200);
  removeStudy("k1");
  expectRefused(get(url), "study gone");
}

// Readers find the header within the first 1024 bytes: a byte-order mark or a line break
// written before it by a web export or a mail gateway is still a PDF.
TEST_F(PDFLease, HeaderWithinTheFirst1024Bytes) {
  struct Case {
    const char* key;
    std::string content;
    bool ok;
  };
  const std::string body = "%PDF-1.4\n" + std::string(200, 'x') + "\n%%EOF\n";
  // The marker "%PDF-" is five bytes and must lie wholly inside the first 1024. After 1019 spaces
  // it fills offsets 1019 to 1023 and just fits; after 1020 its last byte falls on offset 1024,
  // outside.
  const Case cases[] = {
      {"bom", "\xEF\xBB\xBF" + body, true},
      {"crlf", "\r\n" + body, true},
      {"last place", std::string(1019, ' ') + body, true},
      {"too late", std::string(1020, ' ') + body, false},
  };
  for (const auto& c : cases) {
    study(c.key, "a.pdf", c.content);
    auto r = reply(PrepareStudyPDF(*app, c.key));
    EXPECT_EQ(r.ok, c.ok) << c.key << ": " << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.error, "Содержимое файла не соответствует формату PDF") << c.key;
    }
  }
}

TEST_F(PDFLease, PrepareRefusals) {
  study("notpdf", "scan.png", "\x89PNG");
  study("nohyphen", "a.pdf", "%PDF1.4");
  study("short", "a.pdf", "%PD");
  study("missing", "gone.pdf");
  // Finds the study through back(), so this must run before another study is added.
  fs::remove(core::PathFromUtf8(app->Store().Snapshot().studies.back().path) / "gone.pdf");
  const auto dirStudy = study("folderpdf", "dir.pdf");
  fs::remove(core::PathFromUtf8(dirStudy.path) / "dir.pdf");
  fs::create_directories(core::PathFromUtf8(dirStudy.path) / "dir.pdf");
  const auto linked = study("link", "l.pdf");
  fs::remove(core::PathFromUtf8(linked.path) / "l.pdf");
  write(dir / "outside.pdf", kSamplePDF);
  // The link leads to a valid PDF outside the study folder, so the content cannot be the cause of
  // the refusal.
  fs::create_symlink(dir / "outside.pdf", core::PathFromUtf8(linked.path) / "l.pdf");
  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {"notpdf", "Файл не является PDF-документом"},
      {"nohyphen", "Содержимое файла не соответствует формату PDF"},
      {"short", "Содержимое файла не соответствует формату PDF"},
      {"missing", "Документ недоступен. Проверьте диск"},
      {"folderpdf", "Документ недоступен"},
      {"unknown", "Исследование недоступно этому аккаунту"},
  };
  // Granted before the failing calls, so that the last check can show they left this lease alone.
  study("good", "ok.pdf", kSamplePDF);
  const std::string live = grant("good");
  for (const auto& c : cases) {
    auto r = reply(PrepareStudyPDF(*app, c.key));
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.error, c.error) << c.key;
  }
  EXPECT_FALSE(reply(PrepareStudyPDF(*app, "link")).ok);
  EXPECT_EQ(get(live).status, 200) << "a failed grant keeps the earlier lease";
}

TEST_F(PDFLease, PrepareIsRefusedWhileALocalOpeningRuns) {
  study("k1", "a.pdf", kSamplePDF);
  // The lock stays held to the end of the test. The call answers at once with a refusal and does
  // not wait for it.
  auto held = app->viewerMu.Try();
  ASSERT_TRUE(held);
  auto r = reply(PrepareStudyPDF(*app, "k1"));
  EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
  EXPECT_EQ(r.reason, "local_open_busy");
}

TEST_F(PDFLease, SignOutClearsTheLease) {
  study("k1", "a.pdf", kSamplePDF);
  const std::string url = grant("k1");
  ASSERT_TRUE(replyJson(app->Logout()).value("ok", false));
  // The same account signs in again, so the owner would match; the refusal shows that the lease
  // itself is gone.
  signIn("doctor", 17);
  expectRefused(get(url), "after sign-out");
}

}  // namespace
}  // namespace kestrova
