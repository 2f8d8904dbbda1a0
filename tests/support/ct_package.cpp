/*
 * Builds small ZIP packages in memory and hands them to the fake service. CTPackage and
 * ViewerPackage return the archive together with the unpacked size of its entries, and the Serve
 * functions pass both on with the adapter or version the service is to announce.
 */
#include "support/ct_package.h"

#include "support/dicom_builder.h"
#include "support/zip_writer.h"

namespace kestrova::test {

namespace {
// An empty folder puts the entry at the archive's root, without a leading slash.
std::string within(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}
}  // namespace

PackageBytes CTPackage(const CTPackageOptions& o) {
  const std::string dicom = DICOMBuilder()
                                .StandardMeta()
                                .Text(0x0010, 0x0010, "PN", o.patient)
                                .Text(0x0010, 0x0030, "DA", "19800102")
                                .Build() +
                            o.padding;
  // Repeats the patient name given to the DICOM file, so both entries name the same patient.
  const std::string text = "PATIENT_NAME=" + o.patient + "\r\n";
  PackageBytes p;
  p.zip = ZipBytes({ZipFixtureEntry::File(within(o.folder, o.dicomName), dicom, o.deflate),
                    ZipFixtureEntry::File(within(o.folder, o.textName), text, o.deflate)});
  // Counts the bytes before compression, padding included, so it does not change with `deflate`.
  p.expanded = static_cast<std::int64_t>(dicom.size() + text.size());
  return p;
}

PackageBytes ViewerPackage(const std::string& folder) {
  const std::string jar = "PK-fake-jar";
  const std::string javaw = "MZ-fake-javaw";
  PackageBytes p;
  p.zip = ZipBytes({ZipFixtureEntry::File(within(folder, "RomexisViewer.jar"), jar),
                    ZipFixtureEntry::File(within(folder, "jre_x64/bin/javaw.exe"), javaw)});
  // 11 + 13 = 24 bytes for the two placeholder files.
  p.expanded = static_cast<std::int64_t>(jar.size() + javaw.size());
  return p;
}

core::Package ServeCTPackage(FakeService& service, std::int64_t fileId, const CTPackageOptions& options) {
  const PackageBytes p = CTPackage(options);
  return service.SetFilePackage(fileId, {.content = p.zip, .adapter = "ct-dcm-txt-v1", .expanded = p.expanded});
}

core::Package ServeFilePackage(FakeService& service, std::int64_t fileId, const std::string& ext, std::string content) {
  // The content is served as it is, not zipped, and no expanded size is given; "pdf" would give
  // the adapter "file-pdf".
  return service.SetFilePackage(fileId, {.content = std::move(content), .adapter = "file-" + ext});
}

core::Package ServeViewerPackage(FakeService& service, const std::string& version) {
  const PackageBytes p = ViewerPackage();
  return service.AddViewer({.content = p.zip, .version = version, .expanded = p.expanded});
}

}  // namespace kestrova::test
