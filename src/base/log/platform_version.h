// Texts that describe the device and the operating system: the log header's
// brand, model and os values, and the platform string other subsystems send
// to the service. Any thread may call these.
//
// On Linux the version comes from the kernel release (uname) and is written
// in the shape "major_minor_build_platformid[_extra]":
//   major, minor, build: the first three numbers of the release
//                        ("6.1.0-18-amd64" gives 6, 1, 0; missing ones are 0)
//   platformid:          always 0 (Linux has no platform id)
//   extra:               the rest of the release after those numbers, without
//                        its leading '-' or '.' ("18-amd64"); left out with
//                        its '_' when empty.
// So "6.1.0-18-amd64" gives the OS text "6_1_0_0_18-amd64" and the platform
// string "linux:6_1_0_0_18-amd64:".
#ifndef VEXO_BASE_LOG_PLATFORM_VERSION_H_
#define VEXO_BASE_LOG_PLATFORM_VERSION_H_

#include <string>

// "linux".
std::string GetDeviceBrand();
// Empty: no model is known on this platform.
std::string GetDeviceModel();
// The OS version text described above.
std::string GetOSVersionText();
// "linux:" + GetOSVersionText() + ":".
std::string GetPlatformVersionString();

// The OS version text of a kernel release text (the rule above).
std::string OSVersionTextFromRelease(const std::string& release);

#endif  // VEXO_BASE_LOG_PLATFORM_VERSION_H_
