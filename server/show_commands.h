// The show list's arguments, read the only way they may reach a statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm {

// The ORDER BY text for the show list's `orderby`: one of the columns name, client, season,
// airdate, created, lastrev, revisions, description, id (any letter case, blanks around it
// ignored), optionally followed by blanks and DESC. Anything else sorts by name.
std::string ShowOrderBy(std::string_view requested);

// The search words of the show list: the text split at runs of blanks and tabs, no empty words.
std::vector<std::string> SearchWords(std::string_view text);

}  // namespace lm
