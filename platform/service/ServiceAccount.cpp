#include "platform/service/ServiceAccount.h"

#include <cstdlib>

namespace ostrel::service {

std::string serviceUser() {
  const char* value = std::getenv(kServiceUserVariable);
  if (value != nullptr && *value != '\0') return value;
  return kDefaultServiceUser;
}

std::string shellWord(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string serviceAccountCommands(const std::string& appDir, const std::string& user,
                                   const std::string& sharedLockFolder) {
  const std::string u = shellWord(user);
  std::string text;
  // An access list (ostrel-setup --db-host gives the database server's
  // user its rights by one) keeps the group's rights in an entry of its
  // own: chmod g+... then only widens the mask, and the group still cannot
  // write. group_rw gives the group its rights in both forms: read and
  // write, search on folders, and the same for what is made there later
  // where a folder has default entries; "$2" = one: the folder alone.
  text += "group_rw() {\n";
  text += "  if [ \"$2\" = one ]; then depth='-maxdepth 0'; recursive=; else depth=; recursive=-R; fi\n";
  text += "  chmod $recursive g+rwX \"$1\" || return 1\n";
  text += "  if command -v setfacl >/dev/null 2>&1; then\n";
  text += "    setfacl -P $recursive -m g::rwX \"$1\" || return 1\n";
  text += "    find \"$1\" $depth -type d -exec sh -c 'for d do\n";
  text += "      if [ -n \"$(getfacl -P -d -c -p \"$d\" 2>/dev/null)\" ]; then setfacl -P -m d:g::rwx \"$d\" || exit 1; fi\n";
  text += "    done' sh {} + || return 1\n";
  text += "  elif [ -n \"$(find \"$1\" $depth -exec ls -1dl {} + | cut -c11 | grep -F +)\" ]; then\n";
  text += "    echo \"$1 has access lists: install the package acl (setfacl) so that the service may write there\" >&2\n";
  text += "    return 1\n";
  text += "  fi\n";
  text += "}\n";
  text += "if ! id -u " + u + " >/dev/null 2>&1; then\n";
  // Firebird run as root (the monitor, ostrel-setup, gbak) hands the lock
  // files it creates to the group firebird, mode 0660: the service joins it.
  text += "  groups=\n";
  text += "  if getent group firebird >/dev/null 2>&1; then groups='--groups firebird'; fi\n";
  text += "  useradd --system --user-group $groups --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
          u + " || exit 1\n";
  text += "fi\n";
  text += "group=$(id -gn " + u + ") || exit 1\n";
  text += "cd " + shellWord(appDir) + " || exit 1\n";
  text += "chgrp \"$group\" . && chmod +t . && group_rw . one || exit 1\n";
  text += "if [ -d firebird ] && [ ! -L firebird ] && [ ! -e firebird/accounts ]; then mkdir firebird/accounts || exit 1; fi\n";
  text += "for part in */ firebird/lock/ firebird/accounts/; do\n";
  text += "  part=${part%/}\n";
  text += "  case $part in firebird | udf) continue ;; esac\n";
  text += "  if [ -d \"$part\" ] && [ ! -L \"$part\" ]; then\n";
  // A folder shared with a Firebird server (a database host) keeps its
  // group firebird.
  text += "    owners=" + u + ":\"$group\"\n";
  text += "    if [ \"$(stat -c %G \"$part\")\" = firebird ]; then owners=" + u + ":firebird; fi\n";
  text += "    chown -R \"$owners\" \"$part\" && group_rw \"$part\" &&\n";
  text += "      find \"$part\" -type d -exec chmod g+s {} + || exit 1\n";
  text += "  fi\n";
  text += "done\n";
  text += "if [ -d firebird ] && [ ! -L firebird ] && [ ! -e firebird/firebird.log ]; then\n";
  text += "  : > firebird/firebird.log || exit 1\n";
  text += "fi\n";
  // The engine's lock folder in /dev/shm, made by whoever used the root
  // first (ostrel-setup or the monitor, as root): the service makes its
  // lock files there too. A link, or a folder someone else made, is left
  // alone (the engine then keeps its locks in firebird/lock/).
  if (!sharedLockFolder.empty()) {
    const std::string shm = shellWord(sharedLockFolder);
    text += "if [ -d " + shm + " ] && [ ! -L " + shm + " ]; then\n";
    text += "  owner=$(stat -c %u " + shm + ")\n";
    text += "  if [ \"$owner\" = 0 ] || [ \"$owner\" = \"$(id -u " + u + ")\" ]; then\n";
    text += "    chown -R " + u + ":\"$group\" " + shm + " && chmod -R g+rwX " + shm + " || exit 1\n";
    text += "  fi\n";
    text += "fi\n";
  }
  text += "for file in ostrel_br.ini ostrel_br.lock ostrel_runner.lock scripts.zip secrets.conf firebird/firebird.log; do\n";
  text += "  if [ -f \"$file\" ] && [ ! -L \"$file\" ]; then chown " + u + ":\"$group\" \"$file\" || exit 1; fi\n";
  text += "done\n";
  return text;
}

}  // namespace ostrel::service
