#!/usr/bin/env bash
# Builds a demo workstation in DIR: a TEST2-layout client folder (client/) with one
# candidate in an unfinished exam, the answer folder CZKT under answers/, a settings
# file (settings.ini, mode 0600) with the demo's login password (password.txt, mode
# 0600; DEMO_PASSWORD chooses it) and the Quillet program in the client folder, where
# the real installation puts it. Start it with EXAMWS_SETTINGS=DIR/settings.ini.
# The programs that Quillet closes (browsers after a hand-in or a backup, office programs
# before a scoring run) are the demo's own stand-ins under standins/, copies of sleep
# under names of this demo only, so no program of the user's is ever ended; the demo
# scripts start them. A DIR that holds an earlier demo of this script gets a new one.
#
# Usage: tools/make-demo.sh DIR [QUILLET_BINARY]
# DEMO_SERVER (default http://127.0.0.1:8080) is the examination server in client.ini;
# the archiver rar.exe is taken from beside the build's bin/ folder.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 DIR [QUILLET_BINARY]" >&2; exit 2; }
BIN="${2:-$ROOT/build/src/quillet/Quillet}"
RAR="$ROOT/build/bin/rar.exe"
SERVER="${DEMO_SERVER:-http://127.0.0.1:8080}"
[ -x "$BIN" ] || { echo "make-demo.sh: no Quillet program at $BIN (build it first)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "make-demo.sh: sqlite3 is missing (scripts/install-deps.sh)" >&2; exit 1; }

mkdir -p "$1"
DIR="$(cd "$1" && pwd)"
CLIENT="$DIR/client"
ANSWERS="$DIR/answers"
ITEM=VONK
MARK="$DIR/.examws-demo"
# what this script makes in DIR, removed again when DIR holds an earlier demo of it
MADE=(client answers settings.ini password.txt components components.ini handin handin-pack standins TMP)
if [ -e "$MARK" ]; then
  for m in "${MADE[@]}"; do rm -rf -- "${DIR:?}/$m"; done
elif [ -e "$CLIENT" ] || [ -e "$ANSWERS" ]; then
  echo "make-demo.sh: $DIR holds a client or answers folder that is not a demo of this script; use an empty folder" >&2
  exit 1
fi
: > "$MARK"
FIX="$ROOT/tests/fixtures"
sqlquote() { printf "%s" "$1" | sed "s/'/''/g"; }

# the folders of a client installation: the data folder, the empty template's folder, the
# work folder tmp and databak, where hand-in files are kept (the second scoring makes its
# databak/twice there and no deeper)
mkdir -p "$CLIENT/$ITEM/test2" "$CLIENT/initdb" "$CLIENT/tmp" "$CLIENT/databak" "$ANSWERS/CZKT"

# client.ini as the client writes it (CR LF lines)
printf '%s\r\n' '[initInfo]' "server=$SERVER" 'proid=P2026' 'proname=计算机应用能力考试' \
  'unitno=U001' 'unitname=演示考点' "item_id=$ITEM" 'shortcut=考试客户端' > "$CLIENT/client.ini"

# databases from the shared schemas, then the demo rows
sqlite3 -bail "$CLIENT/project.mdb" < "$FIX/project.sql"
sqlite3 -bail "$CLIENT/$ITEM/test2/Filedata.dat" < "$FIX/filedata.sql"
sqlite3 -bail "$CLIENT/initdb/question.mdb" < "$FIX/question.sql"
sqlite3 -bail "$CLIENT/$ITEM/test2/question.mdb" <<SQL
.read '$(sqlquote "$FIX/question.sql")'
ATTACH '$(sqlquote "$CLIENT/project.mdb")' AS project;
ATTACH '$(sqlquote "$CLIENT/$ITEM/test2/Filedata.dat")' AS filedata;
.read '$(sqlquote "$ROOT/tools/demo-seed.sql")'
SQL

# the candidate's answer files
printf '关于举办计算机应用能力考试的通知\n（考生已完成排版）\n' > "$ANSWERS/CZKT/通知.txt"
printf '姓名,成绩\n张三,85\n李四,92\n' > "$ANSWERS/CZKT/成绩表.csv"
mkdir -p "$ANSWERS/CZKT/word01"
printf 'draft\n' > "$ANSWERS/CZKT/word01/notes.txt"

# the demo's stand-in browser and office program; the names are this demo's own
TAG="$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
BROWSER="demo-browser-$TAG"
OFFICE="demo-office-$TAG"
mkdir -p "$DIR/standins"
install -m 755 /bin/sleep "$DIR/standins/$BROWSER"
install -m 755 /bin/sleep "$DIR/standins/$OFFICE"

# the settings file, outside the client folder, with this demo's own login password
# (DEMO_PASSWORD, or a fresh random one kept in DIR/password.txt, mode 0600)
PASSWORD="${DEMO_PASSWORD:-$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(6))')}"
HASH="$(printf '%s\n' "$PASSWORD" | /usr/bin/python3 "$ROOT/tools/hash-password.py")"
( umask 077
  cat > "$DIR/settings.ini" <<INI
; settings of the demo workstation
[login]
password_hash=$HASH

[paths]
answer_root=$ANSWERS
default_folder=$DIR/TMP

[components]
registry=$DIR/components.ini

[processes]
browsers=$BROWSER
office=$OFFICE
INI
  printf '%s\n' "$PASSWORD" > "$DIR/password.txt"
)
chmod 600 "$DIR/settings.ini" "$DIR/password.txt"

install -m 755 "$BIN" "$CLIENT/Quillet"
# the archiver lies in the program folder and in the layout's data folder
if [ -x "$RAR" ]; then
  install -m 755 "$RAR" "$CLIENT/rar.exe"
  install -m 755 "$RAR" "$CLIENT/$ITEM/rar.exe"
else
  echo "make-demo.sh: no archiver at $RAR; backup and restore will report it missing" >&2
fi

# the scoring helper and a stand-in scoring component (the tests' own), registered for
# this demo only, so that the hand-in file can be made again on tab 3
JUDGEHOST="$ROOT/build/bin/judgehost"
STANDIN="$ROOT/build/tests/peers/libjudge_standin.so"
if [ -x "$JUDGEHOST" ] && [ -f "$STANDIN" ]; then
  install -m 755 "$JUDGEHOST" "$CLIENT/judgehost"
  install -d -m 755 "$DIR/components"  # the scoring loads a library only from a folder others cannot write
  install -m 644 "$STANDIN" "$DIR/components/libjudge_standin.so"
  ( umask 077; printf 'Tarrowin.judge=%s\n' "$DIR/components/libjudge_standin.so" > "$DIR/components.ini" )
else
  echo "make-demo.sh: no scoring helper or stand-in component built; scoring will report it missing" >&2
fi

# a hand-in file of the demo candidate, to hand in on tab 3 (手动交卷) over the demo server
if [ -x "$RAR" ]; then
  PACK="$DIR/handin-pack"
  mkdir -p "$PACK/20260001_E2026001" "$DIR/handin"
  cp -r "$ANSWERS/CZKT/." "$PACK/20260001_E2026001/"
  cp "$CLIENT/$ITEM/test2/question.mdb" "$PACK/question.mdb"
  ( cd "$PACK" && ARCHIVER_PASSWORD="$(sed -n 's/^archive_password=//p' "$ROOT/config/defaults/90-handin.ini")" \
      "$RAR" a -p -- "$DIR/handin/20260001-E2026001.dat" 20260001_E2026001 question.mdb > /dev/null )
  rm -rf "$PACK"
  echo "hand-in file:  $DIR/handin/20260001-E2026001.dat"
fi

echo "client folder: $CLIENT"
echo "settings:      $DIR/settings.ini"
echo "login password: $PASSWORD (also in $DIR/password.txt)"
