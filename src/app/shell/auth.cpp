// Sign-in and sign-out, the page's guarded requests to the service, and session.bin: the
// signed-in tokens kept as protected data while the user wants the sign-in remembered.
#include <cerrno>
#include <chrono>
#include <regex>
#include <system_error>
#include <thread>

#include "app/shell/app.h"
#include "app/library/sharing.h"
#include "app/shell/visits.h"
#include "client/endpoint.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/protect.h"

namespace kestrova {

namespace {

constexpr auto kLoginTimeout = std::chrono::seconds(30);
constexpr auto kLogoutNoticeTimeout = std::chrono::seconds(8);
constexpr auto kRequestTimeout = std::chrono::seconds(110);
constexpr const char* kSessionFile = "session.bin";
constexpr const char* kSignInNotKeptText =
    "Вход выполнен, но не будет запомнен: хранилище паролей пользователя недоступно. "
    "При следующем запуске войдите снова.";

bool downloadRunning(App& app) {
  std::lock_guard lock(app.mu);
  return !app.activeJob.empty() || !app.activeAttachments.empty();
}

Status clearAccount(App& app) {
  return app.Store().Update([](core::Library& l) {
    l.account.reset();
    return Ok();
  });
}

}  // namespace

Status App::saveSignIn(const client::Tokens& tokens) {
  if (auto s = store->Update([&](core::Library& l) {
        l.account = tokens.account;
        return Ok();
      });
      !s)
    return s;
  // The check and the write under one lock, so that switching remember off cannot slip in
  // between and leave a file written after its removal.
  std::lock_guard lock(sessionMu);
  if (!store->Snapshot().settings.remember) return Ok();
  // Without a keyring (a Linux desktop without a Secret Service) the sign-in still works, only
  // it is not remembered; the tokens are never kept in the clear instead.
  auto sealed = platform::Transform(client::ToJson(tokens).dump(), true);
  if (!sealed && sealed.error().Message() == platform::kNoKeyringText) return Ok();
  if (!sealed) return Fail(sealed.error());
  return core::AtomicWrite(dir / core::PathFromUtf8(kSessionFile), *sealed, 0600);
}

void App::restoreSignIn() {
  const std::filesystem::path path = dir / core::PathFromUtf8(kSessionFile);
  if (auto st = core::Fs().EntryStatus(path); !st || !st->exists) return;
  const std::optional<core::Account> account = store->Snapshot().account;
  auto tokens = [&]() -> Result<client::Tokens> {
    auto bytes = core::ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    auto plain = platform::Transform(*bytes, false);
    if (!plain) return Fail(plain.error());
    try {
      return client::DecodeTokens(Json::parse(*plain));
    } catch (const std::exception&) {
      return Fail(Error::Invalid("Сохранённый вход повреждён"));
    }
  }();
  if (!tokens) return;
  // Only the library's own account comes back: a file left over from another sign-in (one whose
  // removal failed) must not sign that account in again.
  if (!account || account->Key() != tokens->account.Key()) {
    // The other account's tokens are not restored either way; the file is removed again at the next start.
    (void)removeSession();
    return;
  }
  api->Restore(std::move(*tokens));
}

Status App::removeSession() {
  std::lock_guard lock(sessionMu);
  const std::filesystem::path path = dir / core::PathFromUtf8(kSessionFile);
  Status removed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    removed = core::Fs().Remove(path);
    // No file is as good as a removed one.
    if (removed || removed.error().Errno() == ENOENT) return Ok();
  }
  return Fail(Error::System(removed.error(), "Не удалось удалить сохранённый вход " + core::Utf8Of(path)));
}

Result<Json> App::Login(const std::string& kind, const std::string& login, const std::string& password) {
  auto run = [&]() -> Result<Json> {
    auto held = authMu.Try();
    if (!held) return Fail(held.error());
    const core::Library before = store->Snapshot();
    if (before.account) return Fail(Error("Сначала выйдите из текущего аккаунта"));
    auto [c, cancel] = ctx.WithTimeout(kLoginTimeout);
    auto account = api->Login(c, kind, login, password, before.device);
    cancel();
    if (!account) {
      // A sign-in answered as failed leaves nothing signed in behind it: neither tokens in the
      // client nor an account or a file that its save callback may already have written.
      api->Forget();
      // The sign-in's own error is the one to report; nothing of it is restored (the client forgot the tokens).
      if (store->Snapshot().account) (void)clearAccount(*this);
      (void)removeSession();
      return Fail(account.error());
    }
    startPasswordVisit(visits.get(), *store, *account);
    {
      std::lock_guard lock(mu);
      network = "online";
      shareSync->checks.clear();
    }
    emit();
    syncSharedStudies();
    // The reply to this sign-in is where the user hears, once, that it is not remembered: to
    // be remembered and still without session.bin is the missing keyring's doing (any other
    // failure to keep it has failed the sign-in).
    Json state = State();
    const auto session = core::Fs().EntryStatus(dir / core::PathFromUtf8(kSessionFile));
    if (store->Snapshot().settings.remember && (!session || !session->exists))
      state["signInNotice"] = kSignInNotKeptText;
    return state;
  };
  return run();
}

Result<Json> App::Logout() {
  auto run = [&]() -> Result<Json> {
    // 1-3; all three are held until the answer.
    auto auth = authMu.Try();
    if (!auth) return Fail(auth.error());
    auto files = downloadMu.TryExclusive(locktext::kLogoutExclusive);
    if (!files) return Fail(files.error());
    auto viewer = viewerMu.Try();
    if (!viewer) return Fail(viewer.error());
    if (auto s = signOutObservers.Run(SignOutStage::Closing); !s) return Fail(s.error());
    pauseAll();
    const auto until = std::chrono::steady_clock::now() + signInOptions.logoutWait;
    while (downloadRunning(*this)) {
      if (std::chrono::steady_clock::now() >= until)
        return Fail(Error("Загрузка ещё останавливается. Повторите выход через несколько секунд"));
      std::this_thread::sleep_for(signInOptions.logoutPoll);
    }
    deactivateVisits(visits.get());
    {
      auto [c, cancel] = ctx.WithTimeout(kLogoutNoticeTimeout);
      // Only a courtesy to the service: the sign-out goes on offline, and the tokens are forgotten below.
      (void)api->Request(c, "POST", "/auth/logout", Json::object());
      cancel();
    }
    api->Forget();
    // The stages after the tokens cannot refuse the sign-out; each one's reply is for the page.
    (void)signOutObservers.Run(SignOutStage::TokensForgotten);
    // The tokens are forgotten; a file left behind belongs to no account and is removed at the next start.
    (void)removeSession();
    if (auto s = clearAccount(*this); !s) return Fail(s.error());
    // The account is cleared; the stages after it cannot refuse the sign-out.
    (void)signOutObservers.Run(SignOutStage::AccountCleared);
    emit();
    return Json(nullptr);
  };
  return run();
}

Result<Json> App::Request(const std::string& method, const std::string& path, const Json& body) {
  auto run = [&]() -> Result<Json> {
    // 1-3. The GET test looks at the decoded path, so "%2Fcontent" is "/content" here too, and
    // at the path as the server resolves it under the API prefix, so "/./auth/" and "//auth/"
    // are "/auth/".
    if (method != "GET" && method != "POST") return Fail(Error("Недопустимый запрос"));
    if (method == "POST" && path != "/actions") return Fail(Error("Недопустимое действие"));
    if (method == "GET") {
      const std::string base(client::kAPIBase);
      auto url = client::ParseURL(base + path);
      if (!url) return Fail(Error("Недопустимый запрос"));
      const std::string resolved = client::ResolvedPath(url->path);
      const bool refused = !resolved.starts_with(base + "/") || url->path.find("/content") != std::string::npos ||
                           resolved.find("/content") != std::string::npos ||
                           resolved.substr(base.size()).starts_with("/auth/");
      if (refused) return Fail(Error("Недопустимый запрос"));
    }
    const std::optional<core::Account> account = store->Snapshot().account;
    auto [c, cancel] = ctx.WithTimeout(kRequestTimeout);
    auto data = api->Request(c, method, path, body);
    cancel();
    if (!data) return Fail(data.error());
    {
      std::lock_guard lock(mu);
      network = "online";
    }
    static const std::regex recordPath("^/records/[1-9][0-9]*$");
    if (account && method == "GET" && std::regex_match(path, recordPath)) {
      core::Record record;
      bool read = false;
      try {
        core::FromJson(*data, record);
        read = true;
      } catch (const std::exception&) {
      }
      if (read && "/records/" + std::to_string(record.id) == path) {
        // Only a cache of access marks: the record is shown either way, and the next sync corrects the marks.
        (void)rememberRecordAccess(*library, account->Key(), record);
        emit();
      }
    }
    return *data;
  };
  return run();
}

}  // namespace kestrova
