#!/usr/bin/env bash
# The same work as the tool's backup and restore, done by standard tools: the reference
# that bench/backup_bench.sh times the tool against.
#   backup_bench_ref.sh backup CLIENT OUT        CLIENT = folder holding program/ and answers/
#   backup_bench_ref.sh restore CLIENT ARCHIVE
# Both keep the tool's crash record: written durably (beside, fdatasync, rename, folder
# sync) before the first change and at each phase that the tool waits for, removed at the
# end (folder sync).
# Backup: empty tmp, copy the template, copy the candidate's rows into it (one transaction,
# not synced: the copy in tmp is rebuilt after any failure),
# copy the answer folder, pack, copy the archive to OUT and make that copy durable (file
# and folder), empty tmp, delete the candidate's rows (one transaction).
# Restore: empty tmp, copy the archive in, unpack, make the unpacked files durable, move
# the old answers aside, move the new ones in, sync both folders, write the rows with one
# log row per answer (one transaction), delete the old answers, empty tmp.
set -euo pipefail
STU=20260001
op=$1 client=$2 arg=$3
prog="$client/program" czkt="$client/answers/CZKT" tmp="$client/program/tmp"
db="$prog/VONK/test2/question.mdb"
clear_tmp() { mkdir -p "$tmp"; find "$tmp" -mindepth 1 -delete; }
journal="$prog/.journal" rec="$prog/.journal/$op.json"
record() {  # phase
  mkdir -p "$journal"
  printf '{"operation":"%s","stuNo":"%s","phase":"%s"}\n' "$op" "$STU" "$1" > "$rec.new"
  sync -d "$rec.new"; mv "$rec.new" "$rec"; sync "$journal"
}
record_done() { rm -f "$rec"; sync "$journal"; }
sync_tree() {  # file data, then folders
  find "$1" -type f -print0 | xargs -0 -r sync -d
  find "$1" -type d -print0 | xargs -0 -r sync
}
RESULT="stu_no, qst_no, rst_asw, rst_pnt, exm_no, thr_name, rst_judged, rst_key, rst_upload, exm_pnt"
STU_EXM="stu_no, exm_no, exm_datetime, exm_point, exm_type, exm_leftminutes, exm_uploaded, exm_starttime, exm_endtime"
STUDENT0="stu_no, stu_name, exam_starttime, exam_endtime, stu_sex, unit_name, test_type, test_grade, test_id"
LOG="stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id"
copy_rows() {  # SCHEMA: the candidate's rows of SCHEMA's four tables into the main database
  cat <<SQL
INSERT INTO result ($RESULT) SELECT $RESULT FROM $1.result WHERE stu_no = '$STU' ORDER BY rst_id;
INSERT INTO stu_exm ($STU_EXM) SELECT $STU_EXM FROM $1.stu_exm WHERE stu_no = '$STU' ORDER BY id;
INSERT INTO student0 ($STUDENT0) SELECT $STUDENT0 FROM $1.student0 WHERE stu_no = '$STU' ORDER BY id;
INSERT INTO log ($LOG) SELECT $LOG FROM $1.log WHERE stu_no = '$STU' ORDER BY id;
SQL
}
LOGTABLE="CREATE TABLE IF NOT EXISTS log (id integer primary key autoincrement, stu_no varchar(20) default '', log_time varchar(20) NOT NULL default '', log_cmt text default '', log_err varchar(200) default '', qst_no varchar(20) default '', rst_asw text default '', exm_no varchar(20) default '', test_id varchar(20) default '')"

case $op in
backup)
  record begun
  clear_tmp
  mkdir "$tmp/$STU"
  cp "$prog/initdb/question.mdb" "$tmp/$STU/question.mdb"
  sqlite3 "$tmp/$STU/question.mdb" <<SQL
PRAGMA synchronous = OFF;
$LOGTABLE;
ATTACH '$db' AS ws;
BEGIN;
$(copy_rows ws)
COMMIT;
SQL
  cp -a "$czkt" "$tmp/$STU/"
  (cd "$tmp" && bsdtar --format zip -cf "move$STU.dat" "$STU")
  cp "$tmp/move$STU.dat" "$arg/move$STU.dat"
  sync -d "$arg/move$STU.dat"; sync "$arg"
  clear_tmp
  sqlite3 "$db" "BEGIN; DELETE FROM result WHERE stu_no = '$STU'; DELETE FROM student0 WHERE stu_no = '$STU'; DELETE FROM stu_exm WHERE stu_no = '$STU'; COMMIT;"
  record_done
  ;;
restore)
  clear_tmp
  cp "$arg" "$tmp/move$STU.dat"
  (cd "$tmp" && bsdtar -xf "move$STU.dat")
  sync_tree "$tmp/$STU/CZKT"
  mkdir -p "$czkt"
  aside="$czkt/.restore-old"
  record begun
  mkdir "$aside"
  find "$czkt" -mindepth 1 -maxdepth 1 ! -name .restore-old -exec mv -t "$aside" {} +
  sync "$czkt" "$aside"
  record moving-in
  find "$tmp/$STU/CZKT" -mindepth 1 -maxdepth 1 -exec mv -t "$czkt" {} +
  sync "$czkt"
  record swapped
  sqlite3 "$db" <<SQL
ATTACH '$tmp/$STU/question.mdb' AS a;
BEGIN;
INSERT INTO log (stu_no, log_time, log_cmt, log_err, qst_no, rst_asw, exm_no, test_id)
  SELECT '$STU', '2026/03/07 10:00:00', 'Quillet 答题数据恢复：' || qst_no, '', qst_no, rst_asw, exm_no, '' FROM a.result WHERE stu_no = '$STU' ORDER BY rst_id;
$(copy_rows a)
COMMIT;
SQL
  record committed
  rm -rf "$aside"; sync "$czkt"
  record_done
  clear_tmp
  ;;
*) echo "usage: $0 backup|restore CLIENT ARG" >&2; exit 2 ;;
esac
