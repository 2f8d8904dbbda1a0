/*
 * Fills a demo folder with generated CT data and turns the running program into an update offer
 * that differs from it only in its version text. Seeding builds the volumes and patient texts in
 * memory; samples already on disk are kept, while the drive map is written afresh on each call.
 * The offer picks a following version of equal length, patches the program's bytes and hands them
 * to the fake service, which is left untouched if either step fails. A record file carries the
 * offered version across restarts, so the updated program is not offered a further one.
 */
#include "support/demo_samples.h"

#include <cstdint>
#include <system_error>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/process.h"
#include "support/dicom_builder.h"
#include "support/native_service.h"
#include "support/zip_writer.h"

namespace kestrova::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSampleExportName = "КТ для импорта — Ершова Тамара Львовна.zip";

// A volumetric CT of `frames` slices of 256 × 256.
std::string sampleCT(const std::string& patient, const std::string& birth, const std::string& study, int frames) {
  // The default encoding and the fixed UID and seed make the output depend on the arguments alone,
  // so two calls with the same ones give identical bytes.
  DICOMBuilder b;
  b.StandardMeta();
  b.Text(0x0008, 0x0016, "UI", kCTImageUID).Text(0x0008, 0x0020, "DA", study).Text(0x0008, 0x0060, "CS", "CT");
  b.Text(0x0010, 0x0010, "PN", patient).Text(0x0010, 0x0030, "DA", birth);
  b.Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.9.7433." + birth + "." + study)
      .Text(0x0028, 0x0008, "IS", std::to_string(frames));
  b.US(0x0028, 0x0010, 256).US(0x0028, 0x0011, 256).US(0x0028, 0x0100, 16);
  // Two bytes a pixel: 96 frames take 256 × 256 × 2 × 96 = 12,582,912 bytes, all held in memory.
  std::string pixels(static_cast<std::size_t>(256) * 256 * 2 * frames, '\0');
  // A xorshift generator with a fixed, nonzero seed; from zero it would yield nothing but zeros.
  // The noise keeps the volume from deflating to almost nothing.
  std::uint32_t x = 88172645u;
  for (std::size_t i = 0; i < pixels.size(); i += 2) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Low byte first, as the little-endian data set needs. The mask on the high byte keeps each
    // value within 0 to 4095.
    pixels[i] = static_cast<char>(x & 0xff);
    pixels[i + 1] = static_cast<char>((x >> 8) & 0x0f);
  }
  b.Bytes(0x7FE0, 0x0010, "OW", pixels);
  return b.Build();
}

// Keeps a file that exists, whatever it holds, so changed sample content reaches only folders
// without it. An error from making the folder is not reported by itself; the result is that of the
// write.
Status writeOnce(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(file, ec)) return Ok();
  fs::create_directories(file.parent_path(), ec);
  return core::AtomicWrite(file, bytes);
}

// The version after `version` with the same number of characters: its last number plus one
// (none when that would lengthen it).
std::optional<std::string> nextVersion(const std::string& version) {
  const auto digits = version.find_last_not_of("0123456789");
  const std::string head = digits == std::string::npos ? std::string() : version.substr(0, digits + 1);
  const std::string last = version.substr(head.size());
  // Rejects a version that does not end in a digit, and at nine digits or fewer keeps stoll within
  // range.
  if (last.empty() || last.size() > 9) return std::nullopt;
  const std::string next = head + std::to_string(std::stoll(last) + 1);
  // "1.4.2" gives "1.4.3", but "1.4.9" would give the longer "1.4.10" and yields none. A lost
  // leading zero is caught too: "1.4.01" would become "1.4.2".
  if (next.size() != version.size()) return std::nullopt;
  return next;
}

// The program without its debugging sections, as a release ships: a seventh of its size, so that
// the offered download takes seconds at the demo's pace. The program itself when it cannot be
// stripped.
Result<std::string> strippedBuild(const fs::path& program) {
  const fs::path strip = FindNativeProgram("strip");
  if (strip.empty()) return core::ReadFile(program);
  const fs::path copy = fs::temp_directory_path() / core::PathFromUtf8("kestrova-offer-" + core::RandomID());
  auto run = platform::Start(strip, {}, {"--strip-debug", "-o", core::Utf8Of(copy), core::Utf8Of(program)});
  // A strip that does not start or exits with an error falls back to the whole program. The copy
  // is read into memory before it is removed below.
  Result<std::string> bytes = run && run->Wait() == 0 ? core::ReadFile(copy) : core::ReadFile(program);
  std::error_code ec;
  fs::remove(copy, ec);
  return bytes;
}

}  // namespace

Status SeedDemoSamples(const fs::path& root) {
  const fs::path disc = root / "disc";
  if (auto s = writeOnce(disc / "PATIENT" / "CT.dcm", sampleCT("ZHUKOVA^VERA^PAVLOVNA", "19770914", "20261120", 96)); !s)
    return s;
  if (auto s = writeOnce(disc / "PATIENT" / "CT.txt",
                         "[PATIENT]\r\nFAMILYNAME=Жукова\r\nFIRST_NAME=Вера Павловна\r\nBIRTH_DATE=19770914\r\n");
      !s)
    return s;
  const std::string map = Json{{"C:\\", {{"type", "fixed"}, {"folder", "/"}}},
                               {"D:\\", {{"type", "cdrom"}, {"folder", core::Utf8Of(disc)}, {"ready", true},
                                         {"serial", 0x2026D15C}, {"label", "KESTROVA DEMO CT"}}}}
                              .dump(1);
  // Replaced on every call, unlike the samples, because it holds the disc folder's path, which
  // changes with `root`.
  if (auto s = core::AtomicWrite(root / "drives.json", map); !s) return s;
  const std::string zip = ZipBytes(
      {ZipFixtureEntry::File("CT/CT.dcm", sampleCT("ERSHOVA^TAMARA^LVOVNA", "19680203", "20261105", 64)),
       ZipFixtureEntry::File("CT/patient.txt",
                             "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Ершова\r\nFIRST_NAME=Тамара Львовна\r\nBIRTH_DATE=19680203\r\n")});
  return writeOnce(DemoSampleExport(root), zip);
}

fs::path DemoSampleExport(const fs::path& root) { return root / "samples" / core::PathFromUtf8(kSampleExportName); }

std::optional<std::string> OfferNextBuild(FakeService& service, const fs::path& program, const std::string& running) {
  const auto next = nextVersion(running);
  if (!next) return std::nullopt;
  auto bytes = strippedBuild(program);
  if (!bytes) return std::nullopt;
  std::string build = std::move(*bytes);
  // Equal lengths keep every offset in the binary valid. The search resumes after the inserted
  // text, so a replacement is not matched again.
  for (auto at = build.find(running); at != std::string::npos; at = build.find(running, at + next->size()))
    build.replace(at, running.size(), *next);
  Json changes = Json::array();
  changes.push_back({{"version", *next},
                     {"date", "17.12.2026"},
                     {"items",
                      {"Демо: эта версия — та же программа под следующим номером, чтобы пройти обновление целиком",
                       "После перезапуска окно показывает новую версию"}}});
  service.SetUpdate({.content = std::move(build), .version = *next}, changes);
  return next;
}

std::optional<std::string> OfferNextBuildOnce(FakeService& service, const fs::path& program, const std::string& running,
                                              const fs::path& record) {
  // With 1.4.2 running, 1.4.3 is offered and recorded; once 1.4.3 runs, it equals the record and
  // nothing is offered. A missing or unparsable record counts as no earlier offer.
  if (auto kept = core::ReadFile(record)) {
    const Json offer = Json::parse(*kept, nullptr, false);
    if (offer.is_object() && offer.value("version", "") == running) return std::nullopt;
  }
  auto next = OfferNextBuild(service, program, running);
  if (!next) return next;
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  // Unrecorded, the next start offers the same build again, as it does today: nothing is lost.
  (void)core::AtomicWrite(record, Json{{"version", *next}}.dump());
  return next;
}

}  // namespace kestrova::test
