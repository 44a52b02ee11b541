// EDatabaseError: a statement or a connection that PostgreSQL refused. what() is the server's
// primary message (or the fixed busy message for a locked record); the SQLSTATE code and the
// name of the violated constraint, when the server gives them, are kept beside it.
#pragma once

#include <stdexcept>
#include <string>

namespace lm {

// Replaces the server's text when a row or table lock could not be taken.
inline constexpr const char* kRecordBusyMessage =
    "Please, try the operation later. At moment, the record is busy";

class EDatabaseError final : public std::runtime_error {
public:
    EDatabaseError(const std::string& message, std::string sqlState = {},
                   std::string constraint = {})
        : std::runtime_error(message),
          m_sqlState(std::move(sqlState)),
          m_constraint(std::move(constraint)) {}

    // Five characters such as "23505"; empty when the error did not come from the server.
    const std::string& SqlState() const { return m_sqlState; }
    // For example "unique_shows_name"; empty when no constraint was named.
    const std::string& Constraint() const { return m_constraint; }

private:
    std::string m_sqlState;
    std::string m_constraint;
};

}  // namespace lm
