/*
 * Turns bytes into text forms and back, and hashes whole files on top of the streaming SHA-256.
 * HexLower is the shared last step of random ids and digests. HashFile feeds the hash block by
 * block, so it needs one buffer whatever the file's size, while the Base64 functions work on
 * complete strings in memory.
 */
#include "core/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/file_system.h"
#include "core/paths.h"

namespace kestrova::core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position in the alphabet is the 6-bit value; -1 marks every other character, '=' included.
int base64Value(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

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
  auto in = Fs().OpenForRead(path);
  if (!in) return Fail(Error::System(in.error(), "Не удалось открыть " + what));
  Sha256 hash;
  std::vector<char> buf(kBlock);
  HashedFile out;
  // A limit of 0 reads nothing and gives the digest of empty input; a negative one reads to the
  // end.
  while (maxBytes < 0 || out.bytes < maxBytes) {
    if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
    // The last request shrinks to what the limit leaves: with maxBytes 300000, full reads ask for
    // 262144 and then 37856 bytes.
    const std::size_t want =
        maxBytes < 0 ? buf.size() : std::min(buf.size(), static_cast<std::size_t>(maxBytes - out.bytes));
    // The running byte count is also the read position, so after a short read the next one
    // continues where it stopped.
    auto got = (*in)->ReadAt(static_cast<std::uint64_t>(out.bytes), std::as_writable_bytes(std::span(buf.data(), want)));
    if (!got) return Fail(Error::System(got.error(), "Не удалось прочитать " + what));
    const std::size_t n = *got;
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), n));
    out.bytes += static_cast<std::int64_t>(n);
    if (options.onRead) options.onRead(static_cast<std::int64_t>(n));
  }
  out.sha256 = hash.FinishHex();
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    // A group of n bytes gives n + 1 digits and then padding: "M" (0x4D) makes v 0x4D0000, digits
    // 19 and 16, hence "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const auto invalid = [] { return Fail(Error::Invalid("Некорректные данные Base64")); };
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return invalid();
  std::string out;
  out.reserve(3 * (text.size() / 4));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    std::size_t pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits, while '=' anywhere else gives -1 and fails. "TQ==" has pad 2,
      // so v is 0x4D0000 and one byte, "M", is written.
      const int d = k >= 4 - pad ? 0 : base64Value(text[i + k]);
      if (d < 0) return invalid();
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    for (std::size_t k = 0; k < 3 - pad; ++k) out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

}  // namespace kestrova::core
