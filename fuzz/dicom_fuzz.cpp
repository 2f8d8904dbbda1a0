// fuzz-sources: src/core/dicom.cpp src/core/file_system.cpp src/core/text_encoding.cpp src/core/error.cpp src/core/linux/text_encoding_linux.cpp src/core/paths.cpp
// fuzz-libs: icu-uc fmt
// Any bytes as a DICOM file: both walks end within their limits, never read out of bounds,
// and what they accept keeps its promises.
#include <cstdint>
#include <cstring>

#include "core/dicom.h"
#include "core/text_encoding.h"

namespace {

using namespace kestrova::core;

class bytesSource final : public DICOMSource {
 public:
  bytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    if (offset >= size_) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), size_ - offset);
    std::memcpy(out.data(), data_ + offset, n);
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

bool dateOrEmpty(const std::string& s) {
  return s.empty() || (s.size() == 10 && s[4] == '-' && s[7] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytesSource src(data, size);
  if (auto v = ReadDICOMVolume(src)) {
    if (v->frames < 2 || v->rows < 1 || v->columns < 1) __builtin_trap();
    if (!dateOrEmpty(v->studyDate) || !dateOrEmpty(v->birth) || !IsValidUtf8(v->name)) __builtin_trap();
  } else if (v.error().Message().empty()) {
    __builtin_trap();
  }
  const auto p = DICOMPatient(src);
  if (!IsValidUtf8(p.name) || !dateOrEmpty(p.birth)) __builtin_trap();
  return 0;
}
