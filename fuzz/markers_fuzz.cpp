// fuzz-sources: src/app/library/markers.cpp src/app/library/folder_names.cpp src/core/model.cpp src/core/model_reading.cpp src/core/model_writing.cpp src/core/timestamp.cpp src/core/error.cpp src/core/archive.cpp src/core/crypto.cpp src/core/files.cpp src/core/file_system.cpp src/core/record_names.cpp src/core/text_encoding.cpp src/core/context.cpp src/core/zip_reader.cpp src/core/linux/crypto_linux.cpp src/core/linux/text_encoding_linux.cpp src/core/paths.cpp
// fuzz-libs: fmt libcrypto icu-uc zlib
// Any bytes as a stored download's marker (.ks-artifact.json) or a job's marker (.ks-job.json):
// decoding either gives a value or fails with a message, never a crash; a decoded marker
// written out and read again is the same marker; and a job that passes the job check has its
// result and work folders inside its data folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/library/job_marker.h"
#include "app/library/markers.h"

namespace {

using namespace kestrova;
namespace fs = std::filesystem;

bool inside(const fs::path& root, const fs::path& p) {
  const fs::path r = root.lexically_normal(), q = p.lexically_normal();
  auto [end, _] = std::mismatch(r.begin(), r.end(), q.begin(), q.end());
  return end == r.end() && q != r;
}

void checkJob(const core::Job& job) {
  const std::string written = core::ToJson(job).dump();
  auto again = DecodeJobMarker(written);
  if (!again || !(*again == job)) __builtin_trap();
  if (!validJob(job)) return;
  const fs::path root(job.root);
  const fs::path base = root / (job.kind == "viewer" ? kViewersFolderName : kPatientsFolderName);
  if (!inside(base, artifactPath(job))) __builtin_trap();
  if (!inside(root / kTempFolderName, jobWorkFolder(job))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto artifact = DecodeArtifact(bytes)) {
    const std::string written = ToJson(*artifact).dump();
    auto again = DecodeArtifact(written);
    if (!again || !(*again == *artifact)) __builtin_trap();
    if (ToJson(*again).dump() != written) __builtin_trap();
    checkJob(artifact->job);
  } else if (artifact.error().Message().empty()) {
    __builtin_trap();
  }
  if (auto job = DecodeJobMarker(bytes)) {
    checkJob(*job);
  } else if (job.error().Message().empty()) {
    __builtin_trap();
  }
  return 0;
}
