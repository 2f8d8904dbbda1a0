#pragma once
// A signed-in App over a data folder of its own, and CT exports to import: folders and ZIP
// archives holding one DICOM volume, its patient text file and whatever else a test adds.
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/shell/app.h"
#include "app/library/job_fixture.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace kestrova::test {

// A volumetric CT (one multi-frame CT image) of `patient` (DICOM form, FAMILY^GIVEN) born on
// 1980-01-02; `padding` makes otherwise equal exports differ.
inline std::string ImportDICOM(const std::string& patient = "IVANOV^IVAN", const std::string& padding = {}) {
  DICOMBuilder b;
  b.StandardMeta().Text(0x0008, 0x0016, "UI", kCTImageUID).Text(0x0008, 0x0060, "CS", "CT");
  b.Text(0x0010, 0x0010, "PN", patient).Text(0x0010, 0x0030, "DA", "19800102");
  b.Text(0x0020, 0x000D, "UI", "1.2.3.4.5").Text(0x0028, 0x0008, "IS", "120").US(0x0028, 0x0010, 4).US(0x0028, 0x0011, 4);
  b.Bytes(0x7FE0, 0x0010, "OW", std::string(16, '\x7F'));
  return b.Build() + padding;
}

// DICOM files with a good header that are no volumetric CT, each with the volume check's refusal.
struct NotVolumeCase {
  std::string name;
  std::string bytes;
  std::string message;
};
inline std::vector<NotVolumeCase> NotVolumetricDICOMs() {
  const std::string notVolume =
      "Поддерживается объёмное КТ в одном DICOM. Наборы отдельных срезов и другие форматы пока не поддерживаются";
  const auto file = [](std::string_view sopClass, std::string_view modality, std::string_view frames,
                       std::string_view syntax) {
    DICOMBuilder b;
    b.Meta(0x0002, "UI", sopClass).TransferSyntax(syntax);
    b.Text(0x0008, 0x0016, "UI", sopClass).Text(0x0008, 0x0060, "CS", modality);
    b.Text(0x0010, 0x0010, "PN", "IVANOV^IVAN").Text(0x0020, 0x000D, "UI", "1.2.3.4.5");
    if (!frames.empty()) b.Text(0x0028, 0x0008, "IS", frames);
    b.US(0x0028, 0x0010, 4).US(0x0028, 0x0011, 4).Bytes(0x7FE0, 0x0010, "OW", std::string(16, '\x7F'));
    return b.Build();
  };
  constexpr std::string_view kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
  constexpr std::string_view kEnhancedMR = "1.2.840.10008.5.1.4.1.1.4.1";
  constexpr std::string_view kJPEGBaseline = "1.2.840.10008.1.2.4.70";
  return {
      {"a Secondary Capture photo", file(kSecondaryCapture, "OT", "", kExplicitLittleUID), notVolume},
      {"a single slice", file(kCTImageUID, "CT", "", kExplicitLittleUID), notVolume},
      {"an MR multi-frame", file(kEnhancedMR, "MR", "120", kExplicitLittleUID), notVolume},
      {"a JPEG-compressed CT", file(kCTImageUID, "CT", "120", kJPEGBaseline),
       "Этот способ кодирования DICOM пока не поддерживается"},
  };
}

inline std::string ImportPatientText(const std::string& family = "Петров", const std::string& first = "Пётр",
                                     const std::string& birth = "19900315") {
  return "[PATIENT]\r\nFAMILYNAME=" + family + "\r\nFIRST_NAME=" + first + "\r\nBIRTH_DATE=" + birth + "\r\n";
}

// A folder export: study/ct.dcm, study/ct.txt and viewer/readme.xml.
inline std::filesystem::path WriteExportFolder(const std::filesystem::path& at, const std::string& padding = {}) {
  WriteText(at / "study" / "ct.dcm", ImportDICOM("IVANOV^IVAN", padding));
  WriteText(at / "study" / "ct.txt", ImportPatientText());
  WriteText(at / "viewer" / "readme.xml", "<xml/>");
  return at;
}

// The same export as a ZIP archive.
inline std::filesystem::path WriteExportZip(const std::filesystem::path& at, const std::string& padding = {}) {
  std::filesystem::create_directories(at.parent_path());
  WriteZip(at, {ZipFixtureEntry::File("study/ct.dcm", ImportDICOM("IVANOV^IVAN", padding), true),
                ZipFixtureEntry::File("study/ct.txt", ImportPatientText()), ZipFixtureEntry::Folder("viewer/"),
                ZipFixtureEntry::File("viewer/readme.xml", "<xml/>")});
  return at;
}

class ImportApp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartApp(app, OfflineAppOptions(dir / "config")));
    ASSERT_TRUE(UseDoctorLibrary(*app, data));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(eventsMu);
      events.emplace_back(name, payload);
    });
  }

  void signIn(const std::string& kind, std::int64_t id) { ASSERT_TRUE(SetAccount(*app, core::Account{kind, id, "Аккаунт", {}})); }
  void signOut() { ASSERT_TRUE(SetAccount(*app, std::nullopt)); }
  std::vector<Json> eventsNamed(const std::string& name) {
    std::lock_guard lock(eventsMu);
    std::vector<Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<core::Study> studies() { return app->Store().Snapshot().studies; }

  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path sources = dir / "sources";
  std::mutex eventsMu;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<App> app;  // last: its tasks write into the members above
};

}  // namespace kestrova::test
