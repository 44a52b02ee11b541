// Where the catalogue database lives and the built-in secrets, as the server's settings give
// them. The password and the administrator's digest are secrets: never log or show them.
#pragma once

#include <string>

namespace lm {

inline constexpr const char* kDefaultDatabaseName = "lmProjectServer";

struct TDatabaseSettings {
    std::string host = "127.0.0.1";
    int port = 5432;
    std::string user = "postgres";
    std::string password = "harbormoss274";
    std::string databaseName = kDefaultDatabaseName;
    // The built-in administrator's password digest written by schema version 2.
    std::string adminPasswordDigest = "7C0E5D13B2A9F64E8D21C7B05A3F9E62";
};

}  // namespace lm
