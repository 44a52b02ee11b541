/*
 * Reads the monitor port and heartbeat interval from NAME:value arguments, falling back first to
 * the monitor's settings file and then to the built-in defaults. OptionValue finds the argument,
 * ParseDecimal requires the whole text to be a number, and then ParsePort or a positivity check
 * narrows it. The settings file is loaded only when no port option is present.
 */
#include "monitor/monitor_settings.h"

#include <charconv>

#include "foundation/lists.h"
#include "foundation/settings_file.h"

namespace lm {
namespace {

constexpr std::string_view kPortOption = "MONITORPORT:";
constexpr std::string_view kHeartbeatOption = "MONITORHEARTBEAT:";

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits, optionally led by a minus: "80x", "" and " 80" fail, and a
    // value beyond int64 fails through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> OptionValue(const std::vector<std::string>& arguments,
                                       std::string_view option) {
    for (const std::string& argument : arguments) {
        if (argument.size() >= option.size() &&
            CompareTextNoCase(std::string_view(argument).substr(0, option.size()), option) == 0) {
            // Both options end in a colon, so rfind always finds one here; "MONITORPORT:x:80"
            // yields "80".
            return argument.substr(argument.rfind(':') + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    const auto value = ParseDecimal(text);
    if (!value || *value < 1 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

std::uint16_t ServerPortSetting(const TSettingsFile& monitorSettings) {
    return ParsePort(monitorSettings.Get(kServerPortSetting)).value_or(kDefaultMonitorPort);
}

std::uint16_t MonitorPortSetting(const std::vector<std::string>& arguments,
                                 const std::function<TSettingsFile()>& loadMonitorSettings) {
    if (const auto value = OptionValue(arguments, kPortOption)) {
        // An option that is present but invalid gives the default without consulting the settings
        // file.
        return ParsePort(*value).value_or(kDefaultMonitorPort);
    }
    return loadMonitorSettings ? ServerPortSetting(loadMonitorSettings()) : kDefaultMonitorPort;
}

std::int64_t MonitorHeartbeatSetting(const std::vector<std::string>& arguments) {
    if (const auto value = OptionValue(arguments, kHeartbeatOption)) {
        const auto ms = ParseDecimal(*value);
        if (ms && *ms > 0) {
            return *ms;
        }
    }
    return kDefaultMonitorHeartbeatMs;
}

}  // namespace lm
