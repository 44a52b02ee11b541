// The two ways schema scripts are cut into statements and run.
//
// Statement scripts (CREATEDB, SCHEMAV1): lines are trimmed; empty lines and lines of two or
// more characters whose first or second character is "-" are skipped. A statement ends with
// a line whose first ";" is its last character. A line holding "$$" opens a function body,
// which ends only with a line whose first "$$;" is at its end; then ";" ends statements
// again. Lines left over at the end are not run.
//
// Block scripts (SCHEMAV2 ... SCHEMAV12): statements are separated by empty lines; the last
// one is run also without a final empty line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm {

class TConnection;

// The statements in order, each the trimmed lines joined by "\n".
std::vector<std::string> SplitStatementScript(std::string_view script);
std::vector<std::string> SplitBlockScript(std::string_view script);

// Runs the statements in order on the connection. Stops at the first error and returns false
// with the server's message in `error`.
bool RunStatements(TConnection& connection, const std::vector<std::string>& statements,
                   std::string& error);

}  // namespace lm
