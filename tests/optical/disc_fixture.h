#pragma once
// A disc for tests: a folder served as drive D: by a drive map file, CT files to put on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace kestrova::test {

// A volumetric CT of `name` (DICOM form) studied on 2024-02-29; `pixels` bytes of pixel data.
inline std::string DiscCT(const std::string& name = "IVANOV^IVAN", std::size_t pixels = 16) {
  DICOMBuilder b;
  b.StandardMeta();
  b.Text(0x0008, 0x0016, "UI", kCTImageUID).Text(0x0008, 0x0020, "DA", "20240229").Text(0x0008, 0x0060, "CS", "CT");
  b.Text(0x0010, 0x0010, "PN", name).Text(0x0010, 0x0030, "DA", "19800115");
  b.Text(0x0020, 0x000D, "UI", "1.2.3.4.5").Text(0x0028, 0x0008, "IS", "120");
  b.US(0x0028, 0x0010, 4).US(0x0028, 0x0011, 4);
  b.Bytes(0x7FE0, 0x0010, "OW", std::string(pixels + pixels % 2, '\x7F'));
  return b.Build();
}

inline void PutFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class DiscFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(disc());
    SetDrives({{"C:\\", Json{{"type", "fixed"}, {"folder", "/"}}}, {"D:\\", cdrom()}});
  }
  std::filesystem::path disc() const { return dir / "disc"; }
  std::filesystem::path mapFile() const { return dir / "drives.json"; }
  // Drive D: over disc() with this serial and label.
  Json cdrom(std::uint32_t serial = 0x12AB, const std::string& label = "CT DISC", bool ready = true) const {
    return Json{{"type", "cdrom"}, {"folder", MapText(disc())}, {"ready", ready}, {"serial", serial}, {"label", label}};
  }
  void SetDrives(const Json& map) const { std::ofstream(mapFile()) << map.dump(); }
  // A path as the map's UTF-8 text.
  static std::string MapText(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  }

  TempDir dir;
};

}  // namespace kestrova::test
