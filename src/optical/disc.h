#pragma once
// The disc work done inside the disc worker: drives, the disc's identity, the scan for CT
// studies, and the proofs, hash and copy of a scanned study. Nothing here touches the library;
// every failure carries the sentence shown to the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "optical/protocol.h"

namespace kestrova::optical {

inline constexpr std::size_t kMaxScanEntries = 100000;
inline constexpr std::size_t kMaxDiscStudies = 200;
inline constexpr std::int64_t kMaxCompanionSize = 16 * 1024 * 1024;
inline constexpr std::size_t kHeaderHashBytes = 65536;
inline constexpr std::size_t kDiscBuffer = 256 * 1024;

// (bytes done, bytes total) after every read of disc data.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// The roots of all CD/DVD drives in drive-letter order.
Result<std::vector<std::string>> Drives();
// The disc identity "%08X:%s" (serial, label).
Result<std::string> Media(const std::string& drive);
// The studies found and the failure that ended the walk, if any (studies found before it are
// kept). `heartbeat` runs once for every entry that is not a link.
std::pair<std::vector<Study>, Status> Scan(const std::string& drive, const std::function<void()>& heartbeat);
Status Verify(const Request& request);
// The hex SHA-256 of the study's volume file.
Result<std::string> Fingerprint(const Progress& progress, const Request& request);
// Copies the study's files into the request's stage; the digest of the volume file's copy.
Result<std::string> Copy(const Progress& progress, const Request& request);

// The identity of a file strictly inside `root`.
Result<File> signature(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a file name on the disc survives the trip through the protocol's UTF-8 text: bytes
// that are not UTF-8 (Linux) or a lone surrogate (Windows) do not, and such a file could never
// be checked or copied again.
bool NameTravels(const std::filesystem::path& name);

// The library name of the study's volume file: IMG0001.IMA gives IMG0001.dcm.
std::string DICOMFilename(const Study& study);

}  // namespace kestrova::optical
