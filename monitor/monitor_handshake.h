// The agent's side and the monitor's side of the monitor login: the protocol version both
// speak, the shared secret and the login proof.
//
// The secret is a setting (MonitorSecret in the program's settings file) with a built-in
// default. Both are held only in scrambled form (foundation/utils.h Scramble); the clear text
// exists only while a proof is computed. Neither the secret nor a proof is ever logged.
#pragma once

#include <string>
#include <string_view>

namespace lm {

class TSettingsFile;

// The "protocolversion" of the monitor's "serverinfo" that the agent logs in to.
inline constexpr int kMonitorProtocolVersion = 1;
// The settings name of the shared secret.
inline constexpr std::string_view kMonitorSecretSetting = "MonitorSecret";

// The built-in default secret, scrambled.
std::string ScrambledDefaultMonitorSecret();
// MonitorSecret from the settings when present and not empty, else the default; scrambled.
std::string ScrambledMonitorSecret(const TSettingsFile& settings);

// The login proof: MD5 over the UTF-16LE bytes of secret + uid, 32 upper-case hexadecimal
// digits (empty when the text cannot be encoded). Takes the scrambled secret.
std::string MonitorLoginDigest(std::string_view scrambledSecret, std::string_view uid);

}  // namespace lm
