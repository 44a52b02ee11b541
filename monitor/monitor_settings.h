// Where the agent finds its monitor and how often it beats.
//
// Command-line options are NAME:value arguments; the name is matched case-insensitively at
// the start of an argument and the value is the text after the argument's last colon.
//   MONITORPORT:<port>       the monitor's port; a value that is not a port gives 9875. Without
//                            the option: ServerPort in lmMonitor.conf when numeric, else 9875.
//   MONITORHEARTBEAT:<ms>    heartbeat interval; missing, not a number or not positive: 5000.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

class TSettingsFile;

inline constexpr std::uint16_t kDefaultMonitorPort = 9875;
inline constexpr std::int64_t kDefaultMonitorHeartbeatMs = 5000;
// The name of the monitor's settings file (<ConfigDir>/lmMonitor.conf) and its port value.
inline constexpr std::string_view kMonitorSettingsName = "lmMonitor";
inline constexpr std::string_view kServerPortSetting = "ServerPort";

// The value of the first argument that starts with `option` (case-insensitive): the text
// after its last colon. Nothing when no argument starts with it.
std::optional<std::string> OptionValue(const std::vector<std::string>& arguments,
                                       std::string_view option);

// A decimal port number 1..65535; nothing for any other text.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// ServerPort of the monitor's settings when it is a port, else 9875.
std::uint16_t ServerPortSetting(const TSettingsFile& monitorSettings);

// The agent's monitor port. loadMonitorSettings is called only when no MONITORPORT: option
// is given (TSettingsFile::Load("lmMonitor") in the program).
std::uint16_t MonitorPortSetting(const std::vector<std::string>& arguments,
                                 const std::function<TSettingsFile()>& loadMonitorSettings);

// The agent's heartbeat interval in milliseconds.
std::int64_t MonitorHeartbeatSetting(const std::vector<std::string>& arguments);

}  // namespace lm
