/*
 * Presents the machine's storage as lettered drives: C: stands for the root file system and the
 * optical drives take D: to Z:. An optical query turns its letter into a device by listing
 * /sys/block anew, so no state is kept and a letter can move when a drive comes or goes. Volume
 * checks the tray before reading the disc, while Folder looks for the device's mount point.
 */
#include <fcntl.h>
#include <linux/cdrom.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/optical.h"

namespace kestrova::platform {

namespace {

// The optical block devices in the order of their number: /dev/sr0 is D:.
std::vector<std::string> opticalDevices() {
  std::vector<int> numbers;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 2 && name.starts_with("sr") &&
        std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      numbers.push_back(std::stoi(name.substr(2)));
  }
  // Sorted as numbers, since as text sr10 would come before sr2. Letters go by position: sr0 and
  // sr2 become D: and E:.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> out;
  for (int n : numbers) out.push_back("/dev/sr" + std::to_string(n));
  return out;
}

// The device behind an optical root, or empty.
std::string deviceOf(std::string_view root) {
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\' || root[0] < 'D' || root[0] > 'Z') return {};
  const auto devices = opticalDevices();
  const std::size_t i = static_cast<std::size_t>(root[0] - 'D');
  return i < devices.size() ? devices[i] : std::string();
}

// /proc/self/mounts escapes blanks in paths as octal.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A drive's tray state; a drive without a readable disc is "not ready".
Status discPresent(const std::string& device) {
  // O_NONBLOCK lets a drive without a disc be opened, so that its state can be asked for.
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOMEDIUM || err == ENXIO) return Fail(driveNotReadyError());
    return Fail(Error::System("open", err, kDriveOpenFailedText));
  }
  const int status = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
  ::close(fd);
  // A drive that cannot tell its state, or a failed ioctl, does not count as "not ready".
  if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN || status == CDS_DRIVE_NOT_READY) return Fail(driveNotReadyError());
  return Ok();
}

class systemDrives final : public DriveSource {
 public:
  std::uint32_t LogicalDrives() override {
    std::uint32_t mask = 1u << 2;  // C: is the root file system
    // Bit 0 is A:, so D: to Z: are bits 3 to 25, 23 letters at most. Two drives give 4 + 8 + 16 =
    // 28.
    const std::size_t n = std::min<std::size_t>(opticalDevices().size(), 23);
    for (std::size_t i = 0; i < n; ++i) mask |= 1u << (3 + i);
    return mask;
  }
  DriveType Type(std::string_view root) override {
    if (root == "C:\\") return DriveType::Fixed;
    return deviceOf(root).empty() ? DriveType::NoRoot : DriveType::CDROM;
  }
  Result<VolumeInformation> Volume(std::string_view root) override {
    const std::string device = deviceOf(root);
    if (device.empty()) return Fail(driveNotFoundError());
    if (auto st = discPresent(device); !st) return Fail(st.error());
    return ReadISOVolume(device);
  }
  Result<std::filesystem::path> Folder(std::string_view root) override {
    const std::string device = deviceOf(root);
    if (device.empty()) return Fail(driveNotFoundError());
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      std::error_code ec;
      // The mount table may name the device by a link such as /dev/cdrom, so a differing name is
      // also compared as a file.
      if (source == device || std::filesystem::equivalent(source, device, ec)) return std::filesystem::path(unescapeMount(target));
    }
    return Fail(Error(kDiscNotMountedText, ErrorKind::NotFound));
  }
};

}  // namespace

DriveSource& SystemDrives() {
  static systemDrives drives;
  return drives;
}

void QuietDriveErrors() {}

// Holds for the whole process: writing to a pipe without a reader then fails with EPIPE, which
// WriteAll can return, instead of ending the program.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrova::platform
