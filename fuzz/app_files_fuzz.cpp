// fuzz-sources: src/app/shell/visit_journal.cpp src/app/shell/window_mode.cpp src/app/shell/main_instance.cpp src/app/online/window_request.cpp src/client/visit_event.cpp src/core/model.cpp src/core/model_reading.cpp src/core/model_writing.cpp src/core/timestamp.cpp src/core/crypto.cpp src/core/file_system.cpp src/core/error.cpp src/core/context.cpp src/core/linux/crypto_linux.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: fmt libcrypto icu-uc
// Any bytes as one of the small files the program reads back from its configuration folder,
// the first byte choosing which: visit-delivery.json, window-mode.json, main-instance.json or
// an online window's request file. Each either decodes to a value or fails (the request with its
// text), never a crash, and a decoded value written out and read again is the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/online/window_request.h"
#include "app/shell/main_instance.h"
#include "app/shell/visit_journal.h"
#include "app/shell/window_mode.h"

namespace {

using namespace kestrova;

void visitJournal(std::string_view bytes) {
  auto pending = decodeVisitJournal(bytes);
  if (!pending) return;
  if (pending->size() > kVisitJournalMaxEvents) __builtin_trap();
  for (const auto& p : *pending)
    if (!p.actor.valid() || !p.event.Valid() || p.attempts < 0 || p.attempts > kVisitMaxAttempts) __builtin_trap();
  const std::string written = encodeVisitJournal(*pending);
  auto again = decodeVisitJournal(written);
  if (!again || !(*again == *pending)) __builtin_trap();
}

void windowMode(std::string_view bytes) {
  auto mode = decodeWindowMode(bytes);
  if (!mode) return;
  if (bytes.size() > kWindowModeMaxBytes) __builtin_trap();
  auto again = decodeWindowMode(encodeWindowMode(*mode));
  if (!again || *again != *mode) __builtin_trap();
}

void mainInstanceFile(std::string_view bytes) {
  auto instance = decodeMainInstance(bytes);
  if (!instance) return;
  auto again = decodeMainInstance(encodeMainInstance(*instance));
  if (!again || !(*again == *instance)) __builtin_trap();
}

void onlineRequest(std::string_view bytes) {
  auto request = decodeOnlineRequest(bytes);
  if (!request) {
    const std::string& text = request.error().Message();
    if (text != kBrokenWindowRequestText && text != kBadDesktopAddressText && text != kBadSaveFolderText)
      __builtin_trap();
    return;
  }
  auto again = decodeOnlineRequest(encodeOnlineRequest(*request));
  if (!again || !(*again == *request)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: visitJournal(bytes); break;
    case 1: windowMode(bytes); break;
    case 2: mainInstanceFile(bytes); break;
    default: onlineRequest(bytes); break;
  }
  return 0;
}
