// The program that bench/backup_bench.sh measures: one candidate's backup on one client
// folder and its restore on another, each step a run of its own so that the script can
// time it and read its peak memory. backup and restore print the operation's own time.
//
//   backup_bench prepare DIR ROWS FILES FILE_KB   two client folders and a big answer folder
//   backup_bench backup DIR                       backup of client A into DIR/out
//   backup_bench restore DIR                      restore of DIR/out/move<stu>.dat on client B
#include "answerdata/backup.h"
#include "answerdata/restore.h"
#include "platform/database.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "workstation/config.h"
#include "workstation/logtable.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>

namespace {

QTextStream err(stderr);

struct Client {
    Client(const QString& dir, ScriptedUi& ui) : ws(dir + "/program", platform::Settings(), ui) {
        ws.settings.set("paths", "answer_root", dir + "/answers");
        ws.settings.set("processes", "browsers", "no-such-browser-for-bench");
    }
    ws::Workstation ws;
};

void installArchiver(const QString& program) {
    QFile::remove(program + "/rar.exe");
    if (!QFile::copy(QStringLiteral(PROJECT_BINARY_DIR "/bin/rar.exe"), program + "/rar.exe")) qFatal("no rar.exe");
    QFile::setPermissions(program + "/rar.exe", QFile::permissions(program + "/rar.exe") | QFileDevice::ExeOwner);
}

void makeClient(const QString& dir) {
    QDir().mkpath(dir + "/program/VONK/test2");
    QDir().mkpath(dir + "/answers");
    QFile ini(dir + "/program/client.ini");
    if (!ini.open(QIODevice::WriteOnly)) qFatal("client.ini");
    ini.write("[initInfo]\r\nitem_id=VONK\r\n");
    ini.close();
    createDatabase(dir + "/program/VONK/test2/question.mdb", "question.sql");
    createDatabase(dir + "/program/initdb/question.mdb", "question.sql");
    createDatabase(dir + "/program/project.mdb", "project.sql");
    ws::AddLogTableOrFields(platform::makeConnStr(dir + "/program/VONK/test2/question.mdb", {}));
    installArchiver(dir + "/program");
}

int prepare(const QString& dir, int rows, int files, int fileKb) {
    makeClient(dir + "/a");
    makeClient(dir + "/b");
    const QString db = dir + "/a/program/VONK/test2/question.mdb";
    loadCandidate(db);
    {
        platform::Database d(db);
        platform::inTransaction(d, [&] {
            for (int i = 0; i < rows; ++i)
                d.exec("insert into result (stu_no, exm_no, qst_no, rst_asw, rst_pnt, exm_pnt, rst_judged, rst_upload) "
                       "values (?, ?, ?, ?, 1, 2, 0, 0)",
                       {kCandidateNo, kCandidateExam, QString("B%1").arg(i), QString("answer %1").arg(i)});
        });
    }
    // incompressible answer files in 20 subfolders
    QByteArray block(fileKb * 1024, Qt::Uninitialized);
    for (int i = 0; i < files; ++i) {
        const QString sub = dir + QString("/a/answers/CZKT/q%1").arg(i % 20, 2, 10, QChar('0'));
        QDir().mkpath(sub);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        QFile f(sub + QString("/答案%1.dat").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(block) != block.size()) qFatal("cannot write answers");
    }
    QDir().mkpath(dir + "/out");
    return 0;
}

// The operation's own time, printed for the script: the tool is running already when the
// operator starts a backup, so loading the program is no part of it.
struct OperationClock {
    OperationClock() { t.start(); }
    ~OperationClock() { QTextStream(stdout) << t.nsecsElapsed() / 1000 << "e-6\n"; }
    QElapsedTimer t;
};

int runBackup(const QString& dir) {
    ScriptedUi ui;
    ui.answer(platform::MsgResult::Yes);
    Client a(dir + "/a", ui);
    a.ws.state.txtStuNo = kCandidateNo;
    {
        OperationClock clock;
        ws::backupStuDataTest2(a.ws, dir + "/out");
    }
    const QStringList shown = ui.messages();
    if (!QFile::exists(dir + "/out/move" + kCandidateNo + ".dat") || !shown.join("|").contains("备份成功")) {
        err << "backup failed: " << shown.join(" | ") << "\n";
        return 1;
    }
    return 0;
}

int runRestore(const QString& dir) {
    ScriptedUi ui;
    ui.answer(platform::MsgResult::Yes);
    Client b(dir + "/b", ui);
    {
        OperationClock clock;
        ws::restoreStuDataTest2(b.ws, dir + "/out/move" + kCandidateNo + ".dat");
    }
    const QStringList shown = ui.messages();
    if (!shown.join("|").contains("恢复成功")) {
        err << "restore failed: " << shown.join(" | ") << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 6 && args[1] == "prepare") return prepare(args[2], args[3].toInt(), args[4].toInt(), args[5].toInt());
    if (args.size() >= 3 && args[1] == "backup") return runBackup(args[2]);
    if (args.size() >= 3 && args[1] == "restore") return runRestore(args[2]);
    err << "usage: backup_bench prepare DIR ROWS FILES FILE_KB | backup DIR | restore DIR\n";
    return 2;
}
