// fuzz-sources: src/core/romexis_patient.cpp src/core/text_encoding.cpp src/core/error.cpp src/core/files.cpp src/core/file_system.cpp src/core/linux/text_encoding_linux.cpp src/core/paths.cpp
// fuzz-libs: icu-uc fmt
// Any bytes as a viewer's patient text file: decoding always gives valid UTF-8 whatever the
// encoding path, the parsed fields stay valid, and a birth date comes out normalised or empty.
#include <cstdint>
#include <string_view>

#include "core/romexis_patient.h"
#include "core/text_encoding.h"

namespace {

using namespace kestrova::core;

bool normalisedOrEmpty(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = DecodePatientBytes(bytes.substr(0, kPatientFileReadLimit));
  if (!IsValidUtf8(text)) __builtin_trap();
  // Valid UTF-8 without a mark is taken as it is.
  if (IsValidUtf8(bytes) && !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") &&
      !bytes.starts_with("\xFE\xFF") && bytes.size() <= kPatientFileReadLimit && text != bytes)
    __builtin_trap();

  const PatientText fields = ParsePatientText(text);
  if (!IsValidUtf8(fields.familyName) || !IsValidUtf8(fields.firstName) || !IsValidUtf8(fields.birthDate))
    __builtin_trap();
  const std::string birth = NormalizeBirthDate(fields.birthDate);
  if (!normalisedOrEmpty(birth)) __builtin_trap();
  if (!birth.empty() && NormalizeBirthDate(birth) != birth) __builtin_trap();  // idempotent
  if (!normalisedOrEmpty(NormalizeBirthDate(bytes.substr(0, 64)))) __builtin_trap();
  return 0;
}
