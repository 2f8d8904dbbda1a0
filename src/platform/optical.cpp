// The parts of the drive layer that make no OS call: the installed source, the drive map and
// the ISO 9660 descriptor reader.
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/paths.h"
#include "platform/optical.h"

namespace kestrova::platform {

namespace {

// Null stands for the system's drives. Nothing here deletes the source, so whoever installs one
// keeps it alive while it is in use.
std::atomic<DriveSource*> installed{nullptr};

// ISO 9660 leaves the first 16 sectors of 2048 bytes to the system, so the descriptors begin at
// byte 32768.
constexpr std::uint64_t kDescriptorOffset = 16 * 2048;

DriveType typeNamed(std::string_view t) {
  if (t == "cdrom") return DriveType::CDROM;
  if (t == "fixed") return DriveType::Fixed;
  if (t == "removable") return DriveType::Removable;
  if (t == "remote") return DriveType::Remote;
  return DriveType::Other;
}

// LogicalDrives relies on this check: with the letter between A and Z the shift stays within 0 to
// 25. Lower-case roots are refused.
bool validRoot(std::string_view root) {
  return root.size() == 3 && root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\';
}

class driveMap final : public DriveSource {
 public:
  explicit driveMap(std::filesystem::path file) : file_(std::move(file)) {}

  // Only the keys count, so a drive marked not ready still has its bit: "D:\" alone gives 1 << 3,
  // a mask of 8.
  std::uint32_t LogicalDrives() override {
    std::uint32_t mask = 0;
    // The iterators point into this object, so it needs a name that outlives the loop.
    const Json all = load();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (validRoot(it.key())) mask |= 1u << (it.key()[0] - 'A');
    return mask;
  }
  DriveType Type(std::string_view root) override {
    const Json d = entry(root);
    return d.is_object() ? typeNamed(d.value("type", "")) : DriveType::NoRoot;
  }
  Result<VolumeInformation> Volume(std::string_view root) override {
    const Json d = entry(root);
    if (!d.is_object()) return Fail(driveNotFoundError());
    // Tested before the image, so setting "ready" to false empties the drive while its image entry
    // stays in the map.
    if (!d.value("ready", true)) return Fail(driveNotReadyError());
    if (d.contains("image")) return ReadISOVolume(core::PathFromUtf8(d.value("image", "")));
    return VolumeInformation{d.value("serial", std::uint32_t{0}), d.value("label", "")};
  }
  Result<std::filesystem::path> Folder(std::string_view root) override {
    const Json d = entry(root);
    // A root that is not in the map also answers "not ready" here, where Volume answers "not
    // found".
    if (!d.is_object() || !d.value("ready", true)) return Fail(driveNotReadyError());
    return core::PathFromUtf8(d.value("folder", ""));
  }

 private:
  Json load() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception. A missing file gives empty text and ends the same way, so both read as a map
    // without drives.
    Json j = Json::parse(text.str(), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  Json entry(std::string_view root) const {
    const Json all = load();
    auto it = all.find(std::string(root));
    // The null value for an unknown root fails the callers' is_object test, as does an entry that
    // is not an object.
    return it == all.end() ? Json() : *it;
  }
  std::filesystem::path file_;
};

}  // namespace

bool driveNotReadyCode(std::uint32_t code) { return code == 21 || code == 1112; }

Error driveNotReadyError() {
  return Error("Устройство не готово", ErrorKind::NotFound).WithReason(std::string(kDriveNotReadyReason));
}

Error driveNotFoundError() { return Error::NotFound("Устройство не найдено"); }

DriveSource& Drives() {
  // Loaded once, so the null test and the dereference see the same pointer even if SetDriveSource
  // runs in between.
  DriveSource* s = installed.load();
  return s ? *s : SystemDrives();
}

// One atomic step, so the returned pointer is exactly the one replaced and can be passed back
// later to restore it.
DriveSource* SetDriveSource(DriveSource* source) { return installed.exchange(source); }

std::unique_ptr<DriveSource> DriveMap(std::filesystem::path mapFile) {
  return std::make_unique<driveMap>(std::move(mapFile));
}

Result<VolumeInformation> ReadISOVolume(const std::filesystem::path& deviceOrImage) {
  std::ifstream in(deviceOrImage, std::ios::binary);
  if (!in) return Fail(Error::NotFound("Не удалось открыть том"));
  std::array<char, 2048> pvd{};
  in.seekg(static_cast<std::streamoff>(kDescriptorOffset));
  // The whole sector must be there: a file shorter than 34816 bytes fails here.
  if (!in.read(pvd.data(), pvd.size())) return Fail(Error(kVolumeUnreadableText));
  // Type 1 marks the primary volume descriptor, and "CD001" is the standard's identifier.
  if (static_cast<unsigned char>(pvd[0]) != 1 || std::string_view(pvd.data() + 1, 5) != "CD001")
    return Fail(Error("Том не в формате ISO 9660"));
  // The serial starts at 0 and its sum wraps modulo 2^32. The 2048 bytes make 512 words, the first
  // being 0x01434430 (type 1, then "CD0").
  VolumeInformation v;
  // The identifier is a fixed field of 32 bytes; one made of padding alone ends as an empty label.
  std::string_view label(pvd.data() + 40, 32);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.remove_suffix(1);
  v.label = std::string(label);
  // The descriptor's big-endian words summed: a serial that names this very disc.
  for (std::size_t i = 0; i < pvd.size(); i += 4)
    v.serial += std::uint32_t{static_cast<std::uint8_t>(pvd[i])} << 24 |
                std::uint32_t{static_cast<std::uint8_t>(pvd[i + 1])} << 16 |
                std::uint32_t{static_cast<std::uint8_t>(pvd[i + 2])} << 8 | static_cast<std::uint8_t>(pvd[i + 3]);
  return v;
}

}  // namespace kestrova::platform
