// The secure random source and SHA-256 of crypto.h over BCrypt (CNG).
#include "core/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <windows.h>

#include <bcrypt.h>

namespace kestrova::core {
namespace {

// NTSTATUS is signed: errors and warnings have the top bit set and so are negative.
bool ok(NTSTATUS status) { return status >= 0; }

[[noreturn]] void fatal(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "kestrova: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(status));
  std::abort();
}

// One provider for the process, opened on first use.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A local static is initialised once even when threads race here. The handle is never closed, so
  // it outlives each hash made from it.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (const NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0); !ok(st))
      fatal("SHA-256", st);
    return h;
  }();
  return provider;
}

}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  // BCryptGenRandom takes a ULONG count: large requests go in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < out.size(); at += kPiece) {
    const auto n = static_cast<ULONG>(std::min(kPiece, out.size() - at));
    // The system-preferred flag requires a null algorithm handle. Failure aborts, so a caller
    // never goes on with an unfilled buffer.
    if (const NTSTATUS st = BCryptGenRandom(nullptr, out.data() + at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG); !ok(st))
      fatal("secure random source", st);
  }
}

// Owns one running hash, kept open between the public calls so that Update and Finish can use it
// without a check.
struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;

  void open() {
    // With no object buffer given, CNG allocates the hash's memory itself, and BCryptDestroyHash
    // frees it.
    if (const NTSTATUS st = BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0); !ok(st))
      fatal("SHA-256", st);
  }
  void close() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  void add(const void* data, std::size_t size) {
    // The API takes a non-const pointer but only reads the input.
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
      const auto n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      if (const NTSTATUS st = BCryptHashData(hash, p, n, 0); !ok(st)) fatal("SHA-256", st);
      p += n;
      size -= n;
    }
  }
  ~Impl() { close(); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->open(); }
Sha256::~Sha256() = default;
// A moved-from object has no Impl: assign to it before calling Update or Finish again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const std::uint8_t> data) { impl_->add(data.data(), data.size()); }

void Sha256::Update(std::string_view data) { impl_->add(data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  // The output size must equal the digest length, 32 bytes.
  if (const NTSTATUS st = BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0); !ok(st))
    fatal("SHA-256", st);
  // A finished hash takes no more data: the next use starts a new one.
  impl_->close();
  // Reopening at once means that Finish without a further Update returns the digest of empty
  // input.
  impl_->open();
  return out;
}

}  // namespace kestrova::core
