#pragma once
// The shared candidate of tests/fixtures/candidate.sql and helpers to compare a
// candidate's rows between two databases.
#include <QString>
#include <QStringList>

inline const QString kCandidateNo = QStringLiteral("20260001");
inline const QString kCandidateExam = QStringLiteral("E1001");
// The number that tests give a copy of the candidate (copyCandidate).
inline const QString kOtherCandidateNo = QStringLiteral("20260002");
// The tables that hold a candidate's own rows.
inline const QStringList kCandidateTables{"result", "stu_exm", "student0", "student", "log"};
// The same without the log, which the operations themselves extend.
inline const QStringList kCandidateRowTables{"result", "stu_exm", "student0", "student"};

// Loads the candidate (with its exam, questions, question types and test version) into an
// existing database built from question.sql; extraSql runs afterwards.
void loadCandidate(const QString& dbFile, const QString& extraSql = {});

// Copies fromStuNo's rows of student, student0, stu_exm, result (and log, when there is
// one) in the same database under toStuNo; keys are numbered anew.
void copyCandidate(const QString& dbFile, const QString& fromStuNo, const QString& toStuNo);

// The rows of a table whose stu_no is stuNo (all rows when the table has no stu_no), in
// key order, each as one text "col=value; ..." with the columns sorted by name, NULL,
// numbers and 'texts' told apart. skipColumns (the renumbered keys by default) are left out.
QStringList candidateRows(const QString& dbFile, const QString& table, const QString& stuNo,
                          const QStringList& skipColumns = {"id", "rst_id"});

// candidateRows of several tables, each text prefixed with "table: "; a missing table
// gives the single text "table: missing".
QStringList dumpCandidate(const QString& dbFile, const QString& stuNo, const QStringList& tables = kCandidateTables,
                          const QStringList& skipColumns = {"id", "rst_id"});

// "log_cmt|log_err" of stuNo's log rows written at logTime, in key order.
QStringList logEntries(const QString& dbFile, const QString& stuNo, const QString& logTime);
