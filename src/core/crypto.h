#pragma once
// Hashing, random bytes and Base64: the one wrapper over the crypto library, so that another
// platform can put its own provider behind the same calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kestrova::core {

// 16 bytes from the system's secure random source as 32 lower-case hex digits. The source is
// not expected to fail; if it does, the process ends with that failure.
std::string RandomID();
// 32 hex digits of either case: the form of RandomID, which ids read back are checked against.
bool IsHexID(std::string_view text);
// Fills `out` from the secure random source; ends the process when the source fails.
void RandomBytes(std::span<std::uint8_t> out);

std::string HexLower(std::span<const std::uint8_t> bytes);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  std::array<std::uint8_t, 32> Finish();
  // 64 lower-case hex digits.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);

struct HashedFile {
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t bytes = 0;
};

struct HashFileOptions {
  // Reading stops after this many bytes when it is not negative: one byte beyond an expected
  // size shows a file that grew.
  std::int64_t maxBytes = -1;
  std::function<void(std::int64_t)> onRead;  // each block's size
  // The file as the failure sentences name it ("Не удалось открыть <what>"); empty: "файл: <path>".
  std::string what;
};

// The SHA-256 of the file at `path`, read in blocks of a fixed size. An ended `ctx` stops it
// between blocks with its error.
Result<HashedFile> HashFile(const Context& ctx, const std::filesystem::path& path, const HashFileOptions& options = {});

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kestrova::core

namespace kestrova {
using core::RandomID;
}
