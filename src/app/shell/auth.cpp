// Sign-in and sign-out, the page's guarded requests to the service, and session.bin: the
// signed-in tokens kept as protected data while the user wants the sign-in remembered.
#include <chrono>
#include <regex>
#include <system_error>
#include <thread>

#include "app/shell/app.h"
#include "app/library/sharing.h"
#include "app/shell/visits.h"
#include "client/endpoint.h"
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
  return core::AtomicWrite(dir / kSessionFile, *sealed, 0600);
}

void App::restoreSignIn() {
  const std::filesystem::path path = dir / kSessionFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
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
    (void)removeSession();
    return;
  }
  api->Restore(std::move(*tokens));
}

Status App::removeSession() {
  std::lock_guard lock(sessionMu);
  const std::filesystem::path path = dir / kSessionFile;
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    ec.clear();
    std::filesystem::remove(path, ec);
    if (!ec) return Ok();
  }
  return Fail(Error::System("remove", ec.value(), "Не удалось удалить сохранённый вход " + core::Utf8Of(path)));
}

Json App::Login(const std::string& kind, const std::string& login, const std::string& password) {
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
    std::error_code ec;
    if (store->Snapshot().settings.remember && !std::filesystem::exists(dir / kSessionFile, ec))
      state["signInNotice"] = kSignInNotKeptText;
    return state;
  };
  return replyJson(run());
}

Json App::Logout() {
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
      (void)api->Request(c, "POST", "/auth/logout", Json::object());
      cancel();
    }
    api->Forget();
    (void)signOutObservers.Run(SignOutStage::TokensForgotten);
    (void)removeSession();
    if (auto s = clearAccount(*this); !s) return Fail(s.error());
    (void)signOutObservers.Run(SignOutStage::AccountCleared);
    emit();
    return Json(nullptr);
  };
  Reply r = reply(run());
  r.data = nullptr;
  return ToJson(r);
}

Json App::Request(const std::string& method, const std::string& path, const Json& body) {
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
        (void)rememberRecordAccess(*this, account->Key(), record);
        emit();
      }
    }
    return *data;
  };
  return replyJson(run());
}

}  // namespace kestrova
