#!/bin/sh
# Sets everything up, builds, creates a program folder (default ./prog) with
# the programs in it, and runs the server there in the foreground on its
# embedded default (port 930). Ctrl-C stops it.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
sh scripts/setup.sh
PROG_DIR=${1:-prog}
if [ ! -f "$PROG_DIR/db/db.fdb" ]; then
  "$BUILD_DIR/tools/setup/ostrel-setup" "$PROG_DIR"
else
  echo "Program folder $PROG_DIR exists; keeping its databases."
fi
# The programs live in the program folder, which they take as theirs.
for program in ostrel ostrelapp; do
  install -m 0755 "$BUILD_DIR/hosts/$(test $program = ostrel && echo service || echo desktop)/$program" "$PROG_DIR/$program"
done
install -m 0755 "$BUILD_DIR/monitor/ostrelmon" "$PROG_DIR/ostrelmon"
install -m 0755 "$BUILD_DIR/tools/call/ostrel-call" "$PROG_DIR/ostrel-call"
PROG_DIR=$(cd "$PROG_DIR" && pwd)
PORT=$(sed -n 's/^[Pp][Oo][Rr][Tt]=//p' "$PROG_DIR/ostrel.ini" | head -n 1 | tr -d '\r')
cat <<MSG

Starting the server in $PROG_DIR on port ${PORT:-930} (Ctrl-C stops it).
The program logins are in $PROG_DIR/program-logins.txt (readable only by you).
From another terminal, log in as the admin program and call a method:

  OSTREL_PASSWORD=<admin password> $PROG_DIR/ostrel-call --port ${PORT:-930} --user Ladmin EchoString s:hello
  OSTREL_PASSWORD=<admin password> $PROG_DIR/ostrel-call --port ${PORT:-930} --user Ladmin \
      --fetch DataSetProvider1 ExecSQL "s:SELECT RDB\$RELATION_NAME FROM RDB\$RELATIONS"

MSG
exec "$PROG_DIR/ostrel"
