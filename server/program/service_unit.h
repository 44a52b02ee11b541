// The systemd unit of the server service ("lmProjectSvr"): written by INSTALL, removed by
// UNINSTALL.
//
// The unit starts this executable with the arguments INSTALL was given apart from the switches,
// after PostgreSQL, as a notify service (ready once the server has started), restarts it when it
// fails, lets it hold the descriptors its connection limit needs, and logs to
// /var/log/lmProjectServer/. Every argument is escaped for the unit file, so
// no argument can add a line, a specifier or a variable to the unit.
//
// Only when the unit folder is the system's (/etc/systemd/system/) are "systemctl daemon-reload"
// and "systemctl enable|disable" run; with another folder (tests) only the file is written or
// removed. Failures come back as text; nothing here logs or exits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/p_server.h"

namespace lm {

inline constexpr const char* kServiceName = "lmProjectSvr";

struct [[nodiscard]] TServiceUnitResult {
    bool ok = false;
    std::string message;  // on failure: why
};

// The unit's text. `executable`: absolute path; `args`: the arguments for ExecStart;
// `configDir`: the settings folder to pass as LM_CONFIG_DIR, empty for none;
// `maxConnections`: the MaxConnections setting, which LimitNOFILE= fits.
std::string ServiceUnitText(const std::string& executable, const std::vector<std::string>& args,
                            const std::string& configDir,
                            std::int64_t maxConnections = TPServer::kDefaultMaxConnections);

// <unitFolder>lmProjectSvr.service
std::string ServiceUnitPath(const std::string& unitFolder);

// Writes the unit (replacing an older one) with mode 0644, then reloads and enables it when the
// folder is the system's.
TServiceUnitResult InstallService(const std::string& unitFolder, const std::string& unitText);

// Disables the unit when the folder is the system's, removes the file and reloads. Fails when
// no unit is installed there.
TServiceUnitResult UninstallService(const std::string& unitFolder);

}  // namespace lm
