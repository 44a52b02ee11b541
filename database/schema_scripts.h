// The SQL scripts that create the catalogue database and bring it to each schema version:
// CREATEDB and SCHEMAV1 ... SCHEMAV12, compiled in from database/schema/*.sql.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct TSchemaScript {
    const char* name;
    const char* text;
};

// Every compiled-in script, in version order (CREATEDB first).
const std::vector<TSchemaScript>& BuiltInSchemaScripts();

// Looks a script up by name; nothing when there is no such script.
using TScriptSource = std::function<std::optional<std::string>(std::string_view name)>;

// A source over the compiled-in scripts.
TScriptSource BuiltInScriptSource();

}  // namespace lm
