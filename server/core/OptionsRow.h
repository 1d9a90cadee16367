#pragma once
// The program login pairs as a library's OPTIONS row holds them.

#include "platform/db/ClientDataSet.h"
#include "server/core/AccountContext.h"

namespace ostrel::methods {

// The eight login columns of the current row of `options` (a null reads as
// empty text), each passed through DecodeStr. Every column is read before
// the caller changes the process-wide pairs, so no session ever sees a
// half-replaced set; a missing column throws and changes nothing.
ProgramLogins ProgramLoginsOfRow(const db::ClientDataSet& options);

}  // namespace ostrel::methods
