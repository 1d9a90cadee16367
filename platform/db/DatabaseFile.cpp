#include "platform/db/DatabaseFile.h"

#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"

namespace ostrel::db {

namespace {

fb::Ref<Firebird::IXpbBuilder> baseDpb(Firebird::ThrowStatusWrapper* st, const std::string& user,
                                       const std::string& password) {
  fb::Ref<Firebird::IXpbBuilder> dpb(fb::util()->getXpbBuilder(st, Firebird::IXpbBuilder::DPB, nullptr, 0));
  if (!user.empty()) dpb->insertString(st, isc_dpb_user_name, user.c_str());
  if (!password.empty()) dpb->insertString(st, isc_dpb_password, password.c_str());
  return dpb;
}

}  // namespace

void createDatabase(const NewDatabase& spec) {
  if (spec.database.empty()) throw DbError("no database file given");
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    auto dpb = baseDpb(st, spec.user, spec.password);
    dpb->insertInt(st, isc_dpb_page_size, spec.pageSize);
    dpb->insertInt(st, isc_dpb_sql_dialect, 3);
    if (!spec.charSet.empty()) dpb->insertString(st, isc_dpb_set_db_charset, spec.charSet.c_str());
    fb::Ref<Firebird::IAttachment> att(fb::provider()->createDatabase(
        st, spec.database.c_str(), dpb->getBufferLength(st), dpb->getBuffer(st)));
    att->detach(st);
    att.detach();
  });
}

void dropDatabase(const ParamList& params) {
  const std::string database = params.value("Database");
  if (database.empty()) throw DbError("no database file given");
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    auto dpb = baseDpb(st, params.value("User_Name"), params.value("Password"));
    // The attachment that drops the database runs none of its database
    // triggers: an ON CONNECT trigger could hold the drop up or refuse it.
    dpb->insertInt(st, isc_dpb_no_db_triggers, 1);
    fb::Ref<Firebird::IAttachment> att(fb::provider()->attachDatabase(
        st, database.c_str(), dpb->getBufferLength(st), dpb->getBuffer(st)));
    att->dropDatabase(st);
    att.detach();
  });
}

}  // namespace ostrel::db
