#include "scoring/sqljudge.h"

#include "platform/errortexts.h"
#include "platform/inputblock.h"
#include "platform/ondemandlibrary.h"
#include "platform/ui.h"
#include "scoring/frmsetsqljudge.h"
#include "scoring/scoringcomponent.h"
#include "workstation/config.h"

#include <sybfront.h>
#include <sybdb.h>

#include <QFileInfo>

#include <cerrno>
#include <mutex>

namespace ws {

namespace {

// The provider's texts of the login in progress (DB-Library reports through callbacks, on
// the thread that logs in).
thread_local QString gLoginError;
// The login time-out is a setting of the whole library: one login at a time.
std::mutex gLoginMutex;

int onError(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    if (gLoginError.isEmpty()) {
        QString words = QString::fromUtf8(dberrstr ? dberrstr : "");
        // the system's text only when the system reported an error ("Success" otherwise);
        // a connection still in progress is what a time-out leaves, not a cause
        if (oserr != 0 && oserr != EINPROGRESS && oserrstr && *oserrstr) words += QStringLiteral(" (") + QString::fromUtf8(oserrstr) + ')';
        gLoginError = platform::dbLibraryErrorText(dberr, words);
    }
    return INT_CANCEL;  // never let the library end the program
}

int onMessage(DBPROCESS*, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
    // informational messages (database context, language) are not failures
    if (severity > 10 || msgno == 18456) gLoginError = platform::sqlServerMessageText(int(msgno), QString::fromUtf8(msgtext ? msgtext : ""));
    return 0;
}

// DB-Library's functions that the login calls, through the library loaded on the first
// login.
struct DbLib {
    decltype(&::dbinit) init = nullptr;
    decltype(&::dberrhandle) errhandle = nullptr;
    decltype(&::dbmsghandle) msghandle = nullptr;
    decltype(&::dblogin) login = nullptr;
    decltype(&::dbloginfree) loginfree = nullptr;
    decltype(&::dbsetlname) setlname = nullptr;
    decltype(&::dbsetlversion) setlversion = nullptr;
    decltype(&::dbsetlogintime) setlogintime = nullptr;
    decltype(&::tdsdbopen) open = nullptr;
    decltype(&::dbclose) close = nullptr;
};
DbLib db;

// Called under gLoginMutex.
bool initLibrary(QString* failure) {
    using L = platform::OnDemandLibrary;
    static L library("libsybdb.so.5", QStringLiteral("SQL Server 客户端库"),
                     {L::function("dbinit", db.init), L::function("dberrhandle", db.errhandle),
                      L::function("dbmsghandle", db.msghandle), L::function("dblogin", db.login),
                      L::function("dbloginfree", db.loginfree), L::function("dbsetlname", db.setlname),
                      L::function("dbsetlversion", db.setlversion), L::function("dbsetlogintime", db.setlogintime),
                      L::function("tdsdbopen", db.open), L::function("dbclose", db.close)});
    static bool initialised = false;
    if (initialised) return true;
    if (!library.load(failure)) return false;
    if (db.init() == FAIL) {
        *failure = QStringLiteral("无法初始化 SQL Server 客户端库");
        return false;
    }
    db.errhandle(onError);
    db.msghandle(onMessage);
    initialised = true;
    return true;
}

// "host,port" (the server's own form) and "host:port" both address a port.
QByteArray address(const QString& server) {
    QString s = server.trimmed();
    const int comma = s.lastIndexOf(',');
    if (comma > 0) s = s.left(comma).trimmed() + ':' + s.mid(comma + 1).trimmed();
    return s.toUtf8();
}

}  // namespace

std::function<void(Workstation&)> showSetSqlJudgeForm = [](Workstation& ws) {
    frmSetSQLJudge form(ws);
    form.exec();
};

QString SqlJudgeIniPath(const Workstation& ws) { return ClientPath(ws, QStringLiteral("SQLSERVERJUDGE.INI")); }

bool sqlServerLogin(const Workstation& ws, const QString& server, const QString& password, QString* error) {
    bool ok = false;
    int seconds = ws.settings.value(QStringLiteral("scoring"), QStringLiteral("sql_login_timeout")).toInt(&ok);
    if (!ok || seconds <= 0) seconds = 15;
    const QByteArray host = address(server);
    const QByteArray pw = password.toUtf8();
    QString failure;
    // A silent server keeps the login waiting up to its time-out: the window repaints
    // meanwhile and takes no input.
    platform::runOffWindowThread([&] {
        const std::lock_guard<std::mutex> one(gLoginMutex);
        if (!initLibrary(&failure)) return;
        LOGINREC* login = db.login();
        if (!login) {
            failure = QStringLiteral("无法初始化 SQL Server 登录");
            return;
        }
        db.setlname(login, "sa", DBSETUSER);
        db.setlname(login, pw.constData(), DBSETPWD);
        db.setlversion(login, DBVERSION_74);
        db.setlname(login, "Quillet", DBSETAPP);
        db.setlname(login, "master", DBSETDBNAME);
        db.setlogintime(seconds);
        gLoginError.clear();
        DBPROCESS* proc = db.open(login, host.constData(), 0);  // what dbopen() calls
        db.loginfree(login);
        if (!proc) {
            failure = gLoginError.isEmpty() ? QStringLiteral("无法连接 SQL Server") : gLoginError;
            return;
        }
        db.close(proc);
    });
    if (failure.isEmpty()) return true;
    if (error) *error = failure;
    return false;
}

bool TestSqlServer(Workstation& ws) {
    ws.err.clear();
    const QString ini = SqlJudgeIniPath(ws);
    const QString server = GetIniValue(ini, QStringLiteral("SQLSERVER"), QStringLiteral("SERVERNAME"));
    const QString password = GetIniValue(ini, QStringLiteral("SQLSERVER"), QStringLiteral("SERVERPWD"));
    if (server.isEmpty()) return false;
    // a scoring run waits here up to the login time-out: its wait box says what for
    const platform::WaitStep step(ws.ui, QStringLiteral("正在连接 SQL Server......"));
    QString error;
    if (!sqlServerLogin(ws, server, password, &error)) {
        ws.err.set(platform::errnum::Database, error, QStringLiteral("TestSqlServer"));
        return false;
    }
    return true;
}

bool CheckSqlJudge(Workstation& ws, int qstType, ScoringComponent& component) {
    if (qstType != 41) return true;
    // The test and the form clear the pending error; the run's own must survive them.
    const platform::PendingError kept = ws.err;
    auto test = [&] {
        const bool ok = TestSqlServer(ws);
        ws.err = kept;
        return ok;
    };
    if (!test()) {
        if (showSetSqlJudgeForm) showSetSqlJudgeForm(ws);  // its OK clears the pending error too
        ws.err = kept;
        if (!test()) return false;
    }
    const QString ini = SqlJudgeIniPath(ws);
    component.SetSqlServer_ServerInfo(GetIniValue(ini, QStringLiteral("SQLSERVER"), QStringLiteral("SERVERNAME")),
                                      QStringLiteral("sa"),
                                      GetIniValue(ini, QStringLiteral("SQLSERVER"), QStringLiteral("SERVERPWD")));
    return true;
}

}  // namespace ws
