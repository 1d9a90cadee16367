#include "platform/db/FirebirdClient.h"

#include <ibase.h>

#include <vector>

namespace ostrel::db::fb {

Firebird::IMaster* master() {
  static Firebird::IMaster* const instance = Firebird::fb_get_master_interface();
  return instance;
}

Firebird::IUtil* util() {
  static Firebird::IUtil* const instance = master()->getUtilInterface();
  return instance;
}

Firebird::IProvider* provider() {
  static Firebird::IProvider* const instance = master()->getDispatcher();
  return instance;
}

Status::Status() : wrapper_(master()->getStatus()) {}

Status::~Status() { wrapper_.dispose(); }

DbError toDbError(const Firebird::FbException& e) {
  Firebird::IStatus* status = e.getStatus();
  char text[2048];
  util()->formatStatus(text, sizeof text, status);
  const intptr_t* errors = status->getErrors();
  // The legacy status vector is the same array of words as the OO API's.
  const int sqlCode = static_cast<int>(isc_sqlcode(reinterpret_cast<const ISC_STATUS*>(errors)));
  const std::intptr_t gdsCode = (errors[0] == isc_arg_gds) ? errors[1] : 0;
  return DbError(text, sqlCode, gdsCode);
}

bool isReadOnlyRefusal(const DbError& e) { return e.gdsCode() == isc_read_only_trans; }

bool isConnectionLost(const DbError& e) {
  switch (e.gdsCode()) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_att_shutdown:
    case isc_shutdown:
    case isc_bad_db_handle:
      return true;
    default:
      return false;
  }
}

}  // namespace ostrel::db::fb
