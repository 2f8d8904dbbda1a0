/*
 * Encrypts and decrypts strings with AES-256-GCM under a per-user 32-byte key that lives in the
 * desktop keyring, reached through libsecret. A call enters at systemTransform, which gets the key
 * from userKey and hands it to seal or open. Sealed output is the magic, a random nonce, the
 * ciphertext and the tag, in that order, and open takes the same layout apart. The key is cached
 * after the first successful lookup, so later calls do not ask the keyring again.
 */
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "platform/protect.h"

namespace kestrova::platform {

namespace {

// Serves both as the prefix that open checks and as authenticated data in the GCM tag, so changing
// it makes every blob sealed before unreadable.
constexpr std::string_view kMagic = "KSP1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using dataKey = std::array<std::uint8_t, 32>;

const SecretSchema* keySchema() {
  // The entry with a null name ends the attribute list. The schema name and the purpose attribute
  // are what the lookup matches on, so altering either loses sight of the key already stored.
  static const SecretSchema schema = {
      "org.kestrova.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct gErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using gErrorPtr = std::unique_ptr<GError, gErrorFree>;
struct secretFree {
  void operator()(gchar* s) const noexcept { secret_password_free(s); }
};
using secretText = std::unique_ptr<gchar, secretFree>;
struct cipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherFree>;

// Accepts null, because a store can report false, or the second lookup can find nothing, without a
// GError being set.
Error keyringError(GError* e) {
  Error err{std::string(kNoKeyringText)};
  if (e != nullptr) err.WithCause(Error(std::string("secret service: ") + e->message));
  return err;
}

// Gives nothing unless the text decodes to exactly 32 bytes. The decoded copy is wiped once the
// key has been taken from it.
std::optional<dataKey> decodeKey(const char* text) {
  auto raw = core::Base64Decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  dataKey k{};
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(k.data()));
  OPENSSL_cleanse(raw->data(), raw->size());
  return k;
}

// The key of this user, made and stored on first protection. Kept for the life of the process
// once read.
Result<dataKey> userKey(bool create) {
  // Held across the keyring calls too, so two threads making first use of the key cannot each
  // create one.
  static std::mutex mu;
  static std::optional<dataKey> cached;
  std::lock_guard lock(mu);
  if (cached) return *cached;
  GError* raw = nullptr;
  secretText found(secret_password_lookup_sync(keySchema(), nullptr, &raw, "purpose", "data-key", nullptr));
  gErrorPtr err(raw);
  if (err) return Fail(keyringError(err.get()));
  if (found) {
    auto k = decodeKey(found.get());
    if (!k) return Fail(Error(std::string(kDamagedProtectedText)));
    cached = k;
    return *k;
  }
  // When opening, a new key could not decrypt existing data, so none is made. The NotFound kind
  // tells a missing key from a stored one that fails to decode, though both carry the same text.
  if (!create) return Fail(Error(std::string(kDamagedProtectedText), ErrorKind::NotFound));
  dataKey fresh{};
  core::RandomBytes(fresh);
  std::string encoded = core::Base64Encode(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  raw = nullptr;
  const gboolean stored = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Kestrova data key",
                                                     encoded.c_str(), nullptr, &raw, "purpose", "data-key", nullptr);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  err.reset(raw);
  if (!stored || err) return Fail(keyringError(err.get()));
  // Another process may have stored its own key at the same moment; the keyring keeps one
  // item for these attributes, so use whatever it holds now.
  raw = nullptr;
  secretText again(secret_password_lookup_sync(keySchema(), nullptr, &raw, "purpose", "data-key", nullptr));
  err.reset(raw);
  if (err || !again) return Fail(keyringError(err.get()));
  auto k = decodeKey(again.get());
  if (!k) return Fail(Error(std::string(kDamagedProtectedText)));
  cached = k;
  return *k;
}

// For 10 bytes of data the result is 4 + 12 + 10 + 16 = 42 bytes: head is 16, the ciphertext fills
// offsets 16 to 25 and the tag starts at 26.
Result<std::string> seal(const dataKey& key, std::string_view data) {
  // GCM must not see the same nonce twice under one key, so each call draws a new one and stores
  // it in the output for open.
  std::array<std::uint8_t, kNonceSize> nonce{};
  core::RandomBytes(nonce);
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(kMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t head = out.size();
  out.resize(head + data.size() + kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The update with a null output buffer feeds the magic in as authenticated data and must come
  // before the plaintext. The tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + head, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + head + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + head + data.size()) != 1) {
    return Fail(Error(std::string(kProtectFailedText)));
  }
  return out;
}

Result<std::string> open(const dataKey& key, std::string_view blob) {
  if (blob.size() <= kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic)) {
    return Fail(Error::Invalid(std::string(kDamagedProtectedText)));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  // What remains between the 16 leading bytes and the 16 trailing ones: a 42-byte blob leaves 10
  // bytes of ciphertext.
  const std::string_view body = blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(reinterpret_cast<const unsigned char*>(blob.data() + blob.size() - kTagSize), kTagSize, tag.data());
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0, fin = 0;
  // The authenticated data must match what seal passed in, and the expected tag has to be set
  // before the final call, which is where it is compared.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    // The update has already written plaintext by the time the tag is checked, so unverified
    // output is wiped rather than left in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error::Invalid(std::string(kDamagedProtectedText)));
  }
  return out;
}

}  // namespace

Result<std::string> detail::systemTransform(std::string_view data, bool protect) {
  // The protect flag doubles as the permission to create a key: only sealing may make one.
  auto key = userKey(protect);
  if (!key) return Fail(key.error());
  return protect ? seal(*key, data) : open(*key, data);
}

}  // namespace kestrova::platform
