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

std::string serviceAccountCommands(const std::string& appDir, const std::string& user) {
  const std::string u = shellWord(user);
  std::string text;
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
  text += "chgrp \"$group\" . && chmod g+rwx,+t . || exit 1\n";
  text += "if [ -d firebird ] && [ ! -L firebird ] && [ ! -e firebird/accounts ]; then mkdir firebird/accounts || exit 1; fi\n";
  text += "for part in */ firebird/lock/ firebird/accounts/; do\n";
  text += "  part=${part%/}\n";
  text += "  case $part in firebird | udf) continue ;; esac\n";
  text += "  if [ -d \"$part\" ] && [ ! -L \"$part\" ]; then\n";
  // A folder shared with a Firebird server (a database host) keeps its
  // group firebird.
  text += "    owners=" + u + ":\"$group\"\n";
  text += "    if [ \"$(stat -c %G \"$part\")\" = firebird ]; then owners=" + u + ":firebird; fi\n";
  text += "    chown -R \"$owners\" \"$part\" && chmod -R g+rwX \"$part\" &&\n";
  text += "      find \"$part\" -type d -exec chmod g+s {} + || exit 1\n";
  text += "  fi\n";
  text += "done\n";
  text += "if [ -d firebird ] && [ ! -L firebird ] && [ ! -e firebird/firebird.log ]; then\n";
  text += "  : > firebird/firebird.log || exit 1\n";
  text += "fi\n";
  text += "for file in ostrel_br.ini ostrel_br.lock ostrel_runner.lock scripts.zip secrets.conf firebird/firebird.log; do\n";
  text += "  if [ -f \"$file\" ] && [ ! -L \"$file\" ]; then chown " + u + ":\"$group\" \"$file\" || exit 1; fi\n";
  text += "done\n";
  return text;
}

}  // namespace ostrel::service
