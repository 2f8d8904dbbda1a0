#pragma once
// One CT export turned into an imported study of the library: a private staged copy in the data
// folder's work area, the one-DCM rule, the search for an identical CT already present, the
// patient's name, the marker `.ks-import.json`, the move into the account's patient folders and
// the one library append. Also the proof that a study claiming to be imported is one, before
// its folder is deleted or a patient file is written into it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/library/layout.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/model.h"
#include "core/store.h"

namespace kestrova {

inline constexpr const char* kImportMarkerFile = ".ks-import.json";
inline constexpr const char* kImportKeyPrefix = "import-";
inline constexpr std::uint64_t kImportSpareBytes = std::uint64_t{2} << 30;  // 2 GiB

// A phase text with bytes done and the total (0, 0 while unknown).
using ImportProgressFunc = std::function<void(const std::string& phase, std::int64_t done, std::int64_t total)>;

// What a disc copy supplies instead of the files' patient data.
struct discRecord {
  std::string name;
  std::string birth;
  std::string date;
};

class App;

// App's injectable clock as an import's.
class appClock final : public core::Clock {
 public:
  explicit appClock(const App& app) : app_(app) {}
  core::TimePoint Now() const override;

 private:
  const App& app_;
};

// What an import works with.
struct ImportEnv {
  core::Store& store;
  const core::Clock& clock;
  // The free bytes of a data folder; null: the platform's.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeSpace;
};

// Imports the folder or ZIP at `source`; the study is new, or the library's identical one.
Result<core::Study> importCT(const Context& ctx, const ImportEnv& env, const std::filesystem::path& source,
                             const ImportProgressFunc& progress = {});

// Turns the staged folder into an imported study (see importCT). With `digest` the duplicate
// search is skipped; `disc` supplies the patient data of a disc copy.
Result<core::Study> commitImport(const Context& ctx, const ImportEnv& env, const std::filesystem::path& staged,
                                 std::int64_t bytes, const std::string& digest, const std::optional<discRecord>& disc,
                                 const core::Library& snapshot, const ImportProgressFunc& progress = {});

// The library studies the account may use whose DCM has `size` bytes, those matching `patient`
// first.
Result<std::vector<core::Study>> importCandidates(const Context& ctx, std::int64_t size, const core::Library& snapshot,
                                                  const core::Record& patient);
// The first candidate whose DCM has `digest`; nullopt when none.
Result<std::optional<core::Study>> findImportDuplicate(const Context& ctx, const std::vector<core::Study>& candidates,
                                                       const std::string& digest);
// SHA-256 of the whole file, in lower-case hex.
Result<std::string> importFingerprint(const Context& ctx, const std::filesystem::path& path);

// The owner's patient folder of a proven imported study.
Result<std::filesystem::path> validateImportedStudy(const core::Study& study);
// Removes a proven imported study's folder.
Status removeImportedStudy(const RemoveProgress& progress, const core::Study& study);

}  // namespace kestrova
