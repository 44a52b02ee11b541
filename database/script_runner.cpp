/*
 * Cuts schema script text into statements line by line and runs a statement list on a connection.
 * Both splitters visit trimmed lines through ForEachLine and join a statement's lines with "\n"
 * through AddLine; they differ only in how a statement ends. RunStatements turns the connection's
 * database exception into a false result and a message.
 */
#include "database/script_runner.h"

#include "database/connection.h"

namespace lm {

namespace {

std::string_view Trim(std::string_view line) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const std::size_t first = line.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const std::size_t last = line.find_last_not_of(kBlank);
    return line.substr(first, last - first + 1);
}

// Calls `visit` with each trimmed line of the script.
template <typename Visit>
void ForEachLine(std::string_view script, Visit visit) {
    while (!script.empty()) {
        const std::size_t end = script.find('\n');
        visit(Trim(script.substr(0, end)));
        // A last line without "\n" is visited once and ends the loop; a script ending in "\n"
        // stops because the remainder is empty.
        if (end == std::string_view::npos) break;
        script.remove_prefix(end + 1);
    }
}

void AddLine(std::string& buffer, std::string_view line) {
    if (!buffer.empty()) buffer += '\n';
    buffer += line;
}

}  // namespace

std::vector<std::string> SplitStatementScript(std::string_view script) {
    std::vector<std::string> statements;
    std::string buffer;
    std::string delimiter = ";";
    ForEachLine(script, [&](std::string_view line) {
        if (line.empty()) return;
        // Comment lines are dropped before any delimiter test, so a line such as -- note; never
        // ends a statement.
        if (line.size() >= 2 && (line[0] == '-' || line[1] == '-')) return;
        const std::size_t at = line.find(delimiter);
        // Only the first occurrence is tested: in "a; b;" the first ";" is in the middle, so the
        // statement stays open.
        if (at != std::string_view::npos && at + delimiter.size() == line.size()) {
            AddLine(buffer, line);
            statements.push_back(std::move(buffer));
            buffer.clear();
            delimiter = ";";
        } else if (line.find("$$") != std::string_view::npos) {
            AddLine(buffer, line);
            // Inside a function body lines ending in ";" no longer end the statement; only a line
            // whose first "$$;" is at its end does, after which ";" applies again.
            delimiter = "$$;";
        } else {
            AddLine(buffer, line);
        }
    });
    return statements;
}

std::vector<std::string> SplitBlockScript(std::string_view script) {
    std::vector<std::string> statements;
    std::string buffer;
    ForEachLine(script, [&](std::string_view line) {
        if (!line.empty()) {
            AddLine(buffer, line);
        } else if (!buffer.empty()) {
            statements.push_back(std::move(buffer));
            buffer.clear();
        }
    });
    // A last block with no blank line after it is still emitted.
    if (!buffer.empty()) statements.push_back(std::move(buffer));
    return statements;
}

bool RunStatements(TConnection& connection, const std::vector<std::string>& statements,
                   std::string& error) {
    try {
        // Statements run one at a time in order; the first EDatabaseError stops the loop, and
        // nothing here undoes the statements already run.
        for (const std::string& statement : statements) connection.Execute(statement);
        return true;
    } catch (const EDatabaseError& e) {
        error = e.what();
        return false;
    }
}

}  // namespace lm
