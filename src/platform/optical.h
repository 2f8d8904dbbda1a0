#pragma once
// Optical drives as the disc worker sees them: drive roots ("D:\"), their types, the volume
// serial and label of the disc in a drive, and the folder where the disc's files can be read.
// The installed drive source can be replaced (a drive map over plain folders or ISO images) so
// that the worker runs end to end without real hardware.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

enum class DriveType { NoRoot, Removable, Fixed, Remote, CDROM, Other };

// The reasons a volume read fails with when the drive holds no usable disc (the OS codes 21
// "not ready" and 1112 "no media").
inline constexpr std::string_view kDriveNotReadyReason = "drive_not_ready";

// Whether a failed volume read's system error code says the drive holds no usable disc.
bool driveNotReadyCode(std::uint32_t code);

// The errors of the drive layer, the same on every system.
Error driveNotReadyError();  // "Устройство не готово", with kDriveNotReadyReason
Error driveNotFoundError();  // "Устройство не найдено"
inline constexpr const char* kVolumeUnreadableText = "Не удалось прочитать сведения о томе";
inline constexpr const char* kDriveOpenFailedText = "Не удалось открыть дисковод";
inline constexpr const char* kDiscNotMountedText = "Диск не подключён к системе";

struct VolumeInformation {
  std::uint32_t serial = 0;
  std::string label;
};

class DriveSource {
 public:
  virtual ~DriveSource() = default;
  // Bit 0 for A:, bit 25 for Z:.
  virtual std::uint32_t LogicalDrives() = 0;
  virtual DriveType Type(std::string_view root) = 0;
  // A drive without a usable disc fails with the reason kDriveNotReadyReason.
  virtual Result<VolumeInformation> Volume(std::string_view root) = 0;
  // The folder that holds the disc's files.
  virtual Result<std::filesystem::path> Folder(std::string_view root) = 0;
};

// The installed source: the system's drives unless SetDriveSource chose another.
DriveSource& Drives();
// Installs `source` (nullptr: the system's again) and returns the previous one.
DriveSource* SetDriveSource(DriveSource* source);

// The system's drives. On Linux each optical block device /dev/srN is a drive from D: on, in
// the order of N, read through the folder it is mounted on; C: is the root file system.
DriveSource& SystemDrives();

// A drive map read from a JSON file at every call, so a disc can be swapped while a worker
// runs: {"D:\\": {"type": "cdrom", "folder": "/path", "ready": true, "serial": 305419896,
// "label": "CT", "image": "/path/disc.iso"}}. With "image" the serial and label come from that
// ISO 9660 image. Types: "cdrom", "fixed", "removable", "remote".
std::unique_ptr<DriveSource> DriveMap(std::filesystem::path mapFile);

// The identity of an ISO 9660 volume (an image file or a device): the label is the primary
// volume descriptor's volume identifier without its padding, the serial a checksum over the
// whole descriptor, so the same disc always gives the same serial.
Result<VolumeInformation> ReadISOVolume(const std::filesystem::path& deviceOrImage);

// Keeps the OS from showing a box for a drive without a disc (Windows' error mode); nothing to
// do elsewhere.
void QuietDriveErrors();

// A write into a pipe whose reader has gone fails with an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace kestrova::platform
