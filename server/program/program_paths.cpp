/*
 * Resolves the server's log, lock and unit folders, each from a settings key or environment
 * variable before a fixed fallback, and makes every configured path end with '/'.
 */
#include "server/program/program_paths.h"

#include <cstdlib>

#include "foundation/settings_file.h"
#include "foundation/utils.h"

namespace lm {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is unset and one that is set but empty both give an empty string, so callers
    // fall through to the next source either way.
    return value == nullptr ? std::string() : std::string(value);
}

std::string Folder(const std::string& path) {
    return WithTrailing(path, true, '/');
}

}  // namespace

std::string LogFolder(const TSettingsFile& settings) {
    if (const std::string path = settings.Get("LogPath"); !path.empty()) return Folder(path);
    if (const std::string path = Environment("LM_LOG_PATH"); !path.empty()) return Folder(path);
    return ModuleFolder() + "logs/";
}

std::string RuntimeFolder(const TSettingsFile& settings) {
    const std::string path = settings.Get("RuntimeDir");
    return path.empty() ? std::string("/run/lock/") : Folder(path);
}

std::string ServiceUnitFolder() {
    const std::string path = Environment("LM_SYSTEMD_UNIT_DIR");
    return path.empty() ? std::string(kSystemUnitFolder) : Folder(path);
}

}  // namespace lm
