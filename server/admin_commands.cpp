// Administration: users, roles, show settings and access, styles and categories.
#include "server/command_table.h"

namespace lm {

std::span<const TCommandBinding> AdminCommandHandlers() {
    return {};
}

}  // namespace lm
