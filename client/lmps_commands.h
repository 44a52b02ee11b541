// The commands of lmps, run on a logged-in session. Plain text goes to `out` (one line per
// item, fields separated by tabs) unless args.json asks for one JSON document; messages go to
// `err`. Each returns the program's exit code.
#pragma once

#include <ostream>

#include "client/lmps_args.h"
#include "client/lmps_session.h"
#include "client/session_pool.h"

namespace lm {

// login: for the further connections of transfers (--jobs).
TExitCode RunLmpsCommand(TLmpsSession& session, const TLmpsArgs& args, const TLoginDetails& login,
                         std::ostream& out, std::ostream& err);

}  // namespace lm
