/*
 * Builds the temporary client folder tests run against: SQLite files made from fixture SQL,
 * client.ini, and a Workstation whose answer root lies inside the folder and whose process lists
 * name no real program. createDatabase splits the SQL into statements itself and aborts the test
 * on any failure. The constructor makes the folders, writes the ini, creates the Workstation and
 * then the databases its layout needs. FakeBrowser starts a renamed copy of sleep and then puts
 * its name into the workstation's browser list, so closing browsers finds that process.
 */
#include "support/clientfolder.h"
#include "support/peerwait.h"
#include "support/childsignals.h"

#include "platform/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

QString fixturePath(const QString& name) { return QStringLiteral(TESTS_SOURCE_DIR "/fixtures/") + name; }

void createDatabase(const QString& file, const QString& fixtureSql, const QString& extraSql) {
    // The parent folder is made first so the file can be opened even under a folder that does not
    // yet exist.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QString sql;
    if (!fixtureSql.isEmpty()) {
        QFile f(fixturePath(fixtureSql));
        if (!f.open(QIODevice::ReadOnly)) qFatal("missing fixture %s", qPrintable(fixtureSql));
        sql = QString::fromUtf8(f.readAll());
    }
    // The newline keeps extraSql from being swallowed when the fixture ends inside a "--" comment.
    sql += "\n" + extraSql;
    // A connection name per file keeps this connection apart from any other named connection.
    const QString name = "create-" + file;
    {
        // The inner scope destroys db and q before removeDatabase, which Qt requires once no
        // handle to the connection remains.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(file);
        if (!db.open()) qFatal("cannot create %s", qPrintable(file));
        QSqlQuery q(db);
        // statements end at a ';' outside quotes; "--" comments run to the line's end
        QString stmt;
        // quote holds the opening quote character, or is null outside quotes. In 'a;b' the ';'
        // stays in the statement. In 'it''s' the doubled quote closes and reopens the string, so
        // the text stays quoted.
        QChar quote;
        for (int i = 0; i < sql.size(); ++i) {
            const QChar ch = sql[i];
            // A comment is skipped up to and including its newline, but only outside quotes.
            if (quote.isNull() && ch == '-' && sql.mid(i, 2) == "--") {
                while (i < sql.size() && sql[i] != '\n') ++i;
                continue;
            }
            if (!quote.isNull()) { if (ch == quote) quote = QChar(); }
            else if (ch == '\'' || ch == '"') quote = ch;
            if (quote.isNull() && ch == ';') {
                if (!stmt.trimmed().isEmpty() && !q.exec(stmt))
                    qFatal("%s: %s", qPrintable(stmt), qPrintable(q.lastError().text()));
                stmt.clear();
                continue;
            }
            stmt += ch;
        }
        // A final statement without a trailing ';' still runs.
        if (!stmt.trimmed().isEmpty() && !q.exec(stmt))
            qFatal("%s: %s", qPrintable(stmt), qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

ClientFolder::ClientFolder(Layout layout, const QMap<QString, QString>& iniValues) {
    QDir().mkpath(program());
    QDir().mkpath(dir_.path() + "/answers");
    // writeIni rewrites the whole file with its own header, so the ini exists only when values are
    // given.
    if (!iniValues.isEmpty()) {
        writeFile("client.ini", "[initInfo]\r\n");
        writeIni(iniValues);
    }
    // itemId_ keeps "VONK" unless a non-blank item_id is given; test2Db depends on it.
    if (iniValues.contains("item_id") && !iniValues["item_id"].trimmed().isEmpty())
        itemId_ = iniValues["item_id"].trimmed();
    // The settings are complete before the Workstation is built from them.
    platform::Settings settings;
    settings.set("paths", "answer_root", dir_.path() + "/answers");
    // The shipped lists name real browsers and office programs: a test ends only what it
    // started itself (FakeBrowser), never a program of whoever runs the tests.
    settings.set("processes", "browsers", kNoBrowser);
    settings.set("processes", "office", kNoOfficeProgram);
    ws_ = std::make_unique<ws::Workstation>(program(), settings, ui);
    if (layout == Test2) {
        createDatabase(test2Db(), "question.sql");
        createDatabase(path("project.mdb"), "project.sql");
    } else if (layout == Test1) {
        QDir().mkpath(path("wemb"));
        createDatabase(test1Db(), "question.sql");
        createDatabase(path("project.mdb"), "project.sql");
    }
}

// With item_id "VONK" this is program/VONK/test2/question.mdb.
QString ClientFolder::test2Db() const { return path(itemId_ + "/test2/question.mdb"); }

void ClientFolder::writeIni(const QMap<QString, QString>& values) {
    QFile f(path("client.ini"));
    QByteArray text = "[initInfo]\r\n";
    // QMap iterates in key order, so the keys are written sorted, with CRLF line ends.
    for (auto it = values.begin(); it != values.end(); ++it) text += (it.key() + "=" + it.value() + "\r\n").toUtf8();
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write client.ini");
    f.write(text);
}

void ClientFolder::writeFile(const QString& rel, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path(rel)).absolutePath());
    QFile f(path(rel));
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(rel));
    f.write(bytes);
}

int countRows(const QString& file, const QString& sql, const QVariantList& params) {
    return platform::Database(file).scalar(sql, params).toInt();
}

// Permissions are copied only when the copy succeeds. QFile::copy fails if rar.exe is already
// there.
bool installRar(const ClientFolder& client) {
    return QFile::copy(kRarExe, client.path("rar.exe")) &&
           QFile::setPermissions(client.path("rar.exe"), QFile::permissions(kRarExe));
}

FakeBrowser::~FakeBrowser() {
    // Waiting after kill reaps the process so it leaves no zombie.
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished(support::peerWaitMs());
    }
}

bool FakeBrowser::start(ClientFolder& client) {
    // The pid and a random number keep names apart across parallel test processes and repeated
    // starts.
    name_ = QStringLiteral("fakebrowser-%1-%2.exe")
                .arg(QCoreApplication::applicationPid())
                .arg(QRandomGenerator::global()->generate());
    const QString exe = client.root() + '/' + name_;
    QFile::copy("/bin/sleep", exe);
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    // The modifier has to be set before start, since it runs in the child while the process
    // starts.
    support::endsWithTest(*this);
    QProcess::start(exe, {"600"});
    const bool started = waitForStarted(support::peerWaitMs());
    // The browser list is set even if start failed; the return value tells the test.
    client.ws().settings.set("processes", "browsers", name_);
    return started;
}
