#include "core/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/paths.h"

namespace kestrova::core {

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fprintf(stderr, "kestrova: secure random source failed: %lu\n", ERR_get_error());
    std::abort();
  }
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string RandomID() {
  std::array<std::uint8_t, 16> bytes{};
  RandomBytes(bytes);
  return HexLower(bytes);
}

bool IsHexID(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

void Sha256::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::FinishHex() {
  auto d = Finish();
  return HexLower(d);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

Result<HashedFile> HashFile(const Context& ctx, const std::filesystem::path& path, const HashFileOptions& options) {
  constexpr std::size_t kBlock = 256 * 1024;
  const std::string what = options.what.empty() ? "файл: " + Utf8Of(path) : options.what;
  const std::int64_t maxBytes = options.maxBytes;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::System("open", errno, "Не удалось открыть " + what));
  Sha256 hash;
  std::vector<char> buf(kBlock);
  HashedFile out;
  while (maxBytes < 0 || out.bytes < maxBytes) {
    if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
    const std::size_t want =
        maxBytes < 0 ? buf.size() : std::min(buf.size(), static_cast<std::size_t>(maxBytes - out.bytes));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    if (in.bad()) return Fail(Error::System("read", EIO, "Не удалось прочитать " + what));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), n));
    out.bytes += static_cast<std::int64_t>(n);
    if (options.onRead) options.onRead(static_cast<std::int64_t>(n));
  }
  out.sha256 = hash.FinishHex();
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error::Invalid("Некорректные данные Base64"));
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::Invalid("Некорректные данные Base64"));
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace kestrova::core
