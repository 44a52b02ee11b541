// Where the server program keeps its own files. Every folder returned ends with '/'.
//
//   log folder     LogPath in lmProjectServer.conf, else the environment variable LM_LOG_PATH
//                  (the service unit sets it), else the executable's folder + "logs/"
//   lock folder    RuntimeDir in lmProjectServer.conf, else /run/lock/
//   unit folder    the environment variable LM_SYSTEMD_UNIT_DIR, else /etc/systemd/system/
#pragma once

#include <string>

namespace lm {

class TSettingsFile;

inline constexpr const char* kSystemUnitFolder = "/etc/systemd/system/";
inline constexpr const char* kServiceLogFolder = "/var/log/lmProjectServer/";

std::string LogFolder(const TSettingsFile& settings);
std::string RuntimeFolder(const TSettingsFile& settings);
std::string ServiceUnitFolder();

}  // namespace lm
