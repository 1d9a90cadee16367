#!/bin/sh
# Sets everything up, builds, creates a program folder (default ./prog) and
# starts the server in it on its embedded default.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
PROG_DIR=${1:-prog}
if [ ! -f "$PROG_DIR/db/db.fdb" ]; then
  ./build/tools/setup/ostrel-setup "$PROG_DIR"
else
  echo "Program folder $PROG_DIR exists; keeping its databases."
fi
echo "The server program is not built yet: the program folder $PROG_DIR is ready."
echo "Program logins: $PROG_DIR/program-logins.txt"
