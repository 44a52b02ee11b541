/*
 * Returns a lookup that scans the compiled-in scripts for an exact, case-sensitive name and
 * returns a copy of its text.
 */
#include "database/schema_scripts.h"

namespace lm {

TScriptSource BuiltInScriptSource() {
    return [](std::string_view name) -> std::optional<std::string> {
        for (const TSchemaScript& script : BuiltInSchemaScripts()) {
            if (name == script.name) return std::string(script.text);
        }
        return std::nullopt;
    };
}

}  // namespace lm
