/*
 * Gives fixed time limits for the server's work on hosted accounts, and applies them to a
 * connection only when its folders name an account.
 */
#include "server/core/TenantWork.h"

namespace ostrel::methods {

db::ServerWorkLimits TenantWorkLimits() {
  using namespace std::chrono_literals;
  return db::ServerWorkLimits{5s, 20s, 10s};
}

void MarkTenantWork(db::SqlConnection& connection, const Folders& f) {
  if (!f.AccountSubDir.empty()) connection.setServerWork(TenantWorkLimits());
}

}  // namespace ostrel::methods
