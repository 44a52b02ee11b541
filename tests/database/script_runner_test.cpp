/*
 * Tests how SQL scripts are cut into executable pieces: statement mode trims lines, drops comment
 * lines and ends a statement at a line ending in a semicolon, or "$$;" inside a function body;
 * block mode cuts at blank lines. Also checks that the built-in scripts lose no line when split.
 */
#include "database/script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "database/database_manager.h"
#include "database/schema_scripts.h"

namespace lm {
namespace {

// Trace: both comment lines are dropped, lines are trimmed and the \r removed; the function body
// runs on past its inner semicolons to "$$;", the quoted ';' ends nothing, and the last line
// without a semicolon yields no statement.
TEST(StatementScript, FunctionBodyRunsToTheLineEndingInDollarsSemicolon) {
    const char* script =
        "-- comment\n"
        "  CREATE TABLE t (a int);  \n"
        "\n"
        "a- second character is a dash, skipped\n"
        "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  RETURN 1;\n"
        "END;\n"
        "$$;\n"
        "SELECT 1;\r\n"
        "SELECT ';' ||\n"
        "  'x';\n"
        "SELECT 'left over'\n";
    const std::vector<std::string> expected = {
        "CREATE TABLE t (a int);",
        "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$\nBEGIN\nRETURN 1;\nEND;\n$$;",
        "SELECT 1;",
        "SELECT ';' ||\n'x';",
    };
    EXPECT_EQ(SplitStatementScript(script), expected);
}

TEST(BlockScript, BlankLinesSeparateAndTheLastBlockRunsWithoutOne) {
    // A line of spaces counts as blank; text of blank lines alone yields no blocks.
    const char* script = "ALTER TABLE a\n  ADD b int;\n\n \n\nUPDATE a SET b=1;\nUPDATE a SET b=2";
    const std::vector<std::string> expected = {"ALTER TABLE a\nADD b int;",
                                               "UPDATE a SET b=1;\nUPDATE a SET b=2"};
    EXPECT_EQ(SplitBlockScript(script), expected);
    EXPECT_TRUE(SplitBlockScript("\n\n").empty());
}

// The compiled-in statement scripts must leave no line behind: a statement that does not end
// where the runner expects would silently not run.
TEST(SchemaScripts, StatementScriptsRunEveryLine) {
    for (const char* name : {"CREATEDB", "SCHEMAV1"}) {
        const std::optional<std::string> text = BuiltInScriptSource()(name);
        ASSERT_TRUE(text) << name;
        std::size_t codeLines = 0;
        for (const std::string& block : SplitBlockScript(*text)) {
            std::size_t start = 0;
            // <= also visits the text after the last newline: for block "a\nb" of size 3, lines
            // start at 0 and 2, then start becomes 4 and the loop ends.
            while (start <= block.size()) {
                const std::size_t end = std::min(block.find('\n', start), block.size());
                const std::string line = block.substr(start, end - start);
                if (!(line.size() >= 2 && (line[0] == '-' || line[1] == '-'))) ++codeLines;
                start = end + 1;
            }
        }
        std::size_t statementLines = 0;
        for (const std::string& s : SplitStatementScript(*text)) {
            statementLines += 1 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
        }
        EXPECT_GT(codeLines, 0u) << name;
        // Equal counts mean every code line landed in a statement; a trailing line without a
        // semicolon would be lost and break the equality.
        EXPECT_EQ(statementLines, codeLines) << name;
    }
    EXPECT_FALSE(BuiltInScriptSource()("SCHEMAV" + std::to_string(kSchemaVersion + 1)));
}

}  // namespace
}  // namespace lm
