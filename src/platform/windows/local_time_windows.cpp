#include <windows.h>

#include "platform/local_time.h"

namespace kestrova::platform {

namespace {

// 100 ns units since 1601-01-01, the system's file time.
constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

std::int64_t fileTimeOf(const SYSTEMTIME& t) {
  FILETIME ft{};
  if (!::SystemTimeToFileTime(&t, &ft)) return 0;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

// The zone's rule for that year (daylight saving included), as the system applies it.
int LocalOffsetMinutes(std::chrono::system_clock::time_point at) {
  const auto since1970 = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
      at.time_since_epoch());
  const std::int64_t value = since1970.count() + kUnixEpochFileTime;
  if (value < 0) return 0;
  FILETIME utcFile{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(value) >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return 0;
  // The rules of that year where the system has them; else the zone's present rules.
  TIME_ZONE_INFORMATION zone{};
  const bool ofYear = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) != FALSE;
  if (!::SystemTimeToTzSpecificLocalTime(ofYear ? &zone : nullptr, &utc, &local)) return 0;
  // Whole minutes: the file times of both are whole milliseconds apart by a zone's offset.
  return static_cast<int>((fileTimeOf(local) - fileTimeOf(utc)) / 600'000'000);
}

}  // namespace kestrova::platform
