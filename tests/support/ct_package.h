#pragma once
// Service packages for download tests: a CT study (a ZIP with one DICOM volume file and its
// Romexis patient text file) and a Romexis viewer version (a ZIP laid out like a real one),
// and their registration with the fake service.
#include <cstdint>
#include <string>

#include "core/model.h"
#include "support/fake_service.h"

namespace kestrova::test {

struct CTPackageOptions {
  std::string folder = "study";  // inside the ZIP; empty: at the top
  std::string dicomName = "ct.dcm";
  std::string textName = "ct.txt";
  std::string patient = "Иванов^Иван";
  std::string padding;  // appended to the DICOM file, to make the package larger
  bool deflate = false;
};

// The ZIP's bytes and the sum of its entries' sizes (the package's `expanded`).
struct PackageBytes {
  std::string zip;
  std::int64_t expanded = 0;
};

PackageBytes CTPackage(const CTPackageOptions& options = {});
// RomexisViewer.jar with jre_x64/bin/javaw.exe under `folder`.
PackageBytes ViewerPackage(const std::string& folder = "Romexis");

// Makes the CT package the download of file `fileId`; returns the package as described.
core::Package ServeCTPackage(FakeService& service, std::int64_t fileId, const CTPackageOptions& options = {});
// A single stored file as the download of `fileId` (adapter "file-" + ext).
core::Package ServeFilePackage(FakeService& service, std::int64_t fileId, const std::string& ext, std::string content);
// A viewer version in the catalogue.
core::Package ServeViewerPackage(FakeService& service, const std::string& version);

}  // namespace kestrova::test
