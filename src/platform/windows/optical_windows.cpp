// The system's drives are the drive letters themselves: a root is read in place, and a drive
// without a disc answers ERROR_NOT_READY or ERROR_NO_MEDIA_IN_DRIVE.
#include <windows.h>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "platform/optical.h"

namespace kestrova::platform {

namespace {

// Accepts exactly an upper-case letter, a colon and a backslash: "D:\" passes, while "d:\", "D:"
// and share paths are refused before any system call sees them.
bool validRoot(std::string_view root) {
  return root.size() == 3 && root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\';
}

DriveType typeOf(UINT type) {
  switch (type) {
    case DRIVE_NO_ROOT_DIR: return DriveType::NoRoot;
    case DRIVE_REMOVABLE: return DriveType::Removable;
    case DRIVE_FIXED: return DriveType::Fixed;
    case DRIVE_REMOTE: return DriveType::Remote;
    case DRIVE_CDROM: return DriveType::CDROM;
    // RAM disks and drives of unknown type end up here.
    default: return DriveType::Other;
  }
}

static_assert(ERROR_NOT_READY == 21 && ERROR_NO_MEDIA_IN_DRIVE == 1112);

class systemDrives final : public DriveSource {
 public:
  std::uint32_t LogicalDrives() override {
    QuietDriveErrors();
    // Bit 0 stands for A:, so 0xC means C: and D:. A result of 0 is also how the call reports
    // failure.
    return static_cast<std::uint32_t>(::GetLogicalDrives());
  }
  DriveType Type(std::string_view root) override {
    if (!validRoot(root)) return DriveType::NoRoot;
    return typeOf(::GetDriveTypeW(core::WideFromUtf8(root).c_str()));
  }
  Result<VolumeInformation> Volume(std::string_view root) override {
    if (!validRoot(root)) return Fail(driveNotFoundError());
    // Without this, asking an empty drive could raise a system dialog and hold up the caller.
    QuietDriveErrors();
    wchar_t label[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (!::GetVolumeInformationW(core::WideFromUtf8(root).c_str(), label, MAX_PATH + 1, &serial, nullptr, nullptr,
                                 nullptr, 0)) {
      // Taken before anything else can overwrite it. A missing disc and a missing drive get errors
      // of their own; only other codes are reported as a failed call.
      const DWORD err = ::GetLastError();
      if (driveNotReadyCode(err)) return Fail(driveNotReadyError());
      if (err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_DRIVE) return Fail(driveNotFoundError());
      return Fail(core::Win32Error("GetVolumeInformationW", err, kVolumeUnreadableText));
    }
    return VolumeInformation{static_cast<std::uint32_t>(serial), core::Utf8FromWide(label)};
  }
  // The disc is not touched here, so an empty drive still yields its path and fails only when that
  // is read.
  Result<std::filesystem::path> Folder(std::string_view root) override {
    if (!validRoot(root)) return Fail(driveNotFoundError());
    return std::filesystem::path(core::WideFromUtf8(root));
  }
};

}  // namespace

// Built on first use and shared by all callers; the object has no state of its own.
DriveSource& SystemDrives() {
  static systemDrives drives;
  return drives;
}

// The mode belongs to the whole process and replaces the previous one, so flags set elsewhere are
// dropped; repeating the call changes nothing.
void QuietDriveErrors() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

// Windows has no signal for a pipe whose reader has gone: the write fails with an error.
void IgnoreBrokenPipe() {}

}  // namespace kestrova::platform
