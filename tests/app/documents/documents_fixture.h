#pragma once
// An App with a signed-in account and local document studies in a temporary data folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "app/app_fixture.h"
#include "app/shell/app.h"
#include "core/http_range.h"
#include "core/model.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::test {

class DocumentsFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartApp(app, OfflineAppOptions(dir / "config")));
    ASSERT_TRUE(UseDoctorLibrary(*app, data));
  }

  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The App's answer to the page's `method` request of a local media address, as received.
  webview::SchemeResponse serve(std::string method, const std::string& path, const std::string& query = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    webview::SchemeRequest r;
    r.method = std::move(method);
    r.path = path;
    r.query = query;
    r.headers = std::move(headers);
    return received(app->serveLocalMedia(r));
  }
  // A media answer as the page receives it: a streamed body is read out, in pieces as a host
  // sends it.
  static webview::SchemeResponse received(webview::SchemeResponse r) {
    if (!r.source) return r;
    for (std::uint64_t at = r.offset; at < r.offset + r.length;) {
      auto piece = r.source->ReadAt(at, static_cast<std::size_t>(std::min<std::uint64_t>(8192, r.offset + r.length - at)));
      if (!piece || piece->empty()) break;
      r.body += *piece;
      at += piece->size();
    }
    r.source.reset();
    return r;
  }
  // A header of an answer, "<none>" when it has none.
  static std::string header(const webview::SchemeResponse& r, std::string_view name) {
    auto v = core::FindHeader(r.headers, name);
    return v ? std::string(*v) : "<none>";
  }
  // A refusal of the local media server, which tells nothing of why.
  static void expectRefused(const webview::SchemeResponse& r, const std::string& what) {
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.body, "404 page not found\n") << what;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << what;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << what;
  }
  static std::string read(const std::filesystem::path& p) { return ReadText(p); }

  void signIn(const std::string& kind, std::int64_t id) { ASSERT_TRUE(SetAccount(*app, core::Account{kind, id, "Аккаунт", {}})); }
  void signOut() { ASSERT_TRUE(SetAccount(*app, std::nullopt)); }

  // A local study of doctor-17 whose folder holds `name` with `bytes` (nothing when `name` is
  // "folder" or empty).
  core::Study study(const std::string& key, const std::string& name, const std::string& bytes = {},
                    std::int64_t fileId = 5, std::int64_t recordId = 12) {
    core::Study s;
    s.key = key;
    s.owner = "doctor-17";
    s.fileId = fileId;
    s.record.id = recordId;
    s.record.name = "Пациент";
    s.path = core::Utf8Of(data / core::PathFromUtf8("Запись_" + std::to_string(recordId)) / key);
    s.attachment = name;
    s.revision = "r";
    std::filesystem::create_directories(core::PathFromUtf8(s.path));
    if (!name.empty() && name != "folder") write(core::PathFromUtf8(s.path) / core::PathFromUtf8(name), bytes);
    EXPECT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.studies.push_back(s);
      return Ok();
    }));
    return s;
  }
  void removeStudy(const std::string& key) {
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      std::erase_if(l.studies, [&](const core::Study& s) { return s.key == key; });
      return Ok();
    }));
  }

  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::unique_ptr<App> app;  // last
};

}  // namespace kestrova::test
