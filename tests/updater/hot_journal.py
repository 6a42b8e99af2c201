"""Writes the hot journal of a database: what SQLite finds beside a database after a
transaction was cut short, and writes back into it the next time the database is opened.

    hot_journal.py DATABASE SQL OUT

The journal restores DATABASE as it is after SQL (run on a copy); DATABASE itself is not
changed. Run with /usr/bin/python3 (standard library only)."""
import os
import shutil
import sqlite3
import sys
import tempfile

database, sql, out = sys.argv[1:4]
work = tempfile.mkdtemp()
copy = os.path.join(work, "copy.db")
shutil.copyfile(database, copy)
con = sqlite3.connect(copy, isolation_level=None)
con.execute("PRAGMA journal_mode=DELETE")
con.execute(sql)
# A transaction larger than the page cache: the cache spills, which syncs the journal
# with its record count, so the journal is hot from then on.
con.execute("PRAGMA cache_size=2")
con.execute("BEGIN")
for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall():
    con.execute('DELETE FROM "%s"' % table.replace('"', '""'))
con.execute("CREATE TABLE filler (b BLOB)")
for _ in range(64):
    con.execute("INSERT INTO filler VALUES (?)", (os.urandom(4000),))
shutil.copyfile(copy + "-journal", out)
# The work folder goes now: the exit below runs no clean-up.
shutil.rmtree(work)
os._exit(0)  # no rollback: the journal stays as it is
