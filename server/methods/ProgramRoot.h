#pragma once
// The program folder's own Firebird root, as the server finds it at start.

namespace ostrel::methods {

// When this process uses the program folder's Firebird root (FIREBIRD names
// AppDir + "firebird"), makes its firebird.conf keep the server's own
// engine to the main library's database folders: AppDir + "db/" and the
// local folder that line 1 of "datadir.txt" names, if any. Hosted accounts'
// databases are then beyond its reach; their own engines serve them. A
// root that cannot be rewritten (it belongs to another user, as under the
// service's unit) is left as it is, with a line on stderr when it lacks the
// restriction. Must run after InitDataFolders and before the first
// database is opened.
void CompleteProgramRoot();

}  // namespace ostrel::methods
