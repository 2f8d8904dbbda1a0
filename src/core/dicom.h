#pragma once
// The reader of single-file volumetric CTs (DICOM Part 10). It walks the data set header by
// header with positioned reads and reads a value only for the few tags it needs, at most
// 4096 bytes each; the pixel data is never read, so a multi-gigabyte volume costs a few
// kilobytes of reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.h"

namespace kestrova::core {

// The facts of a supported volumetric CT.
struct DICOMVolume {
  std::string name;       // as DICOMPatient gives it
  std::string birth;      // YYYY-MM-DD or empty
  std::string studyDate;  // YYYY-MM-DD or empty
  std::string studyUID;
  std::int64_t frames = 0;
  int rows = 0;
  int columns = 0;
};

// The patient of a DICOM file; both texts may be empty.
struct DICOMPatientInfo {
  std::string name;   // readable: "IVANOV IVAN I" for IVANOV^IVAN^I
  std::string birth;  // YYYY-MM-DD or empty
};

// Random-access bytes of a DICOM file: the file itself, or memory in tests and fuzzing.
class DICOMSource {
 public:
  virtual ~DICOMSource() = default;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the data.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) = 0;
};

// Checks that the file is a volumetric CT we support (one multi-frame CT image, implicit or
// explicit VR little endian or explicit VR big endian) and returns its facts. Fails with
// "Файл не является DICOM Part 10" (see IsNotDICOMPart10) for a file without the Part 10
// preamble, and with a user-facing sentence for every other refusal.
Result<DICOMVolume> ReadDICOMVolume(const std::filesystem::path& path);
Result<DICOMVolume> ReadDICOMVolume(DICOMSource& source);

// The patient's name and birth date. Never fails: what was found before a failure, at worst
// two empty texts. Reads files with or without the preamble and meta group.
DICOMPatientInfo DICOMPatient(const std::filesystem::path& path);
DICOMPatientInfo DICOMPatient(DICOMSource& source);

// True for the error ReadDICOMVolume gives to a file that is not DICOM Part 10 at all; the
// disc scan passes such files over when they have no extension.
bool IsNotDICOMPart10(const Error& error);

// True for the error ReadDICOMVolume gives to a DICOMDIR (the index of a DICOM disc).
bool IsDICOMDirectory(const Error& error);

}  // namespace kestrova::core
