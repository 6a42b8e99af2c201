/*
 * Delivers a candidate's answer file to the hand-in server. copyFileFromNet reads the test
 * identifier from the unpacked data and posts XML to the web server to learn where to deliver. It
 * then picks a road from the first three letters of the returned URL: FTP, HTTP upload, or
 * otherwise an SMB share. Each road returns an empty string on success or a message for the user,
 * and a raised VbError also becomes a message. One wait box, owned by copyFileFromNet and passed
 * to every road, shows the current step and is closed before any message box appears.
 */
#include "handin/delivery.h"

#include "ftp/ftpconnection.h"
#include "ftp/ftpsupport.h"
#include "handin/handincommon.h"
#include "handin/smbshare.h"
#include "platform/database.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/ui.h"
#include "workstation/config.h"
#include "workstation/httpupload.h"
#include "workstation/postxml.h"
#include "workstation/workstation.h"
#include "workstation/xmlreply.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>
#include <optional>

namespace ws {

namespace {

const QString kUnsafeLevel = QStringLiteral("服务器返回的交卷文件夹名称不正确：");

// Filled in order from the reply elements testroomno, testclsno, serverUrl, serverUser and
// serverPwd.
struct Target {
    QString room, cls, url, user, password;
};

// The candidate's test identifier in the unpacked data: 0 when there is no row. A row
// whose value is no 16-bit integer (null, text, out of range) fails the delivery: the
// server would otherwise be asked about the wrong test.
std::int16_t readTestId(Workstation& ws, bool test1, const QString& stuNo) {
    platform::Database db(TmpDbConnStr(ws), true);
    const auto rows =
        test1 ? db.rows(QStringLiteral(
                            "SELECT test_id FROM exam WHERE exm_no = (SELECT exm_no FROM stu_exm WHERE stu_no = ? "
                            "AND exm_endtime IS NULL ORDER BY rowid LIMIT 1) ORDER BY rowid LIMIT 1"),
                        {stuNo})
              : db.rows(QStringLiteral("SELECT test_id FROM student0 WHERE stu_no = ? ORDER BY rowid LIMIT 1"), {stuNo});
    // A candidate with no row still gets test id 0 sent to the server.
    if (rows.empty()) return 0;
    const QVariant v = rows.front().value(0);
    bool ok = false;
    const std::int16_t id = toInt16(v, &ok);
    if (!ok) {
        const QString shown = v.isNull() ? QStringLiteral("空值") : QStringLiteral("“") + v.toString() + QStringLiteral("”");
        platform::raise(13, QStringLiteral("交卷数据中的试卷号(test_id)不是有效的整数：") + shown);
    }
    return id;
}

// The exam number of a TEST1 file: its name after the last "-", less ".dat".
QString examOfFile(const QString& path) {
    QString p = path;
    p.replace('\\', '/');
    // "C:/x/stu-0012.dat" gives "0012". A path without a dash yields the whole path less its last
    // four characters, and a final piece shorter than four characters yields an empty string.
    return p.section('-', -1).chopped(std::min<qsizetype>(4, p.section('-', -1).size()));
}

// Returns the first level that fails isSafeName, prefixed by the message, or an empty string when
// all pass.
QString checkLevels(const QStringList& levels) {
    for (const QString& l : levels)
        if (!isSafeName(l)) return kUnsafeLevel + l;
    return {};
}

// QUIT at the end of the delivery, whatever happened.
void closeQuietly(ftp::CFtpConnection& conn) {
    try {
        (void)conn.CloseConnection();  // the delivery's outcome is decided already
    } catch (const std::exception& e) {
        // Only std::exception is caught and logged here; other exception types still propagate.
        qWarning().noquote() << "ftp close:" << e.what();
    }
}

// The delivery's wait box: each step shows its text, with a progress bar only while the
// file's bytes move (the bar of the short question to the server goes with its step).
class WaitSteps {
public:
    WaitSteps(platform::UserInterface& ui, const QString& first) : ui_(ui), box_(ui, first) {}
    void setText(const QString& text) {
        // Resets the progress values at every step, so a bar from the previous step does not carry
        // over.
        ui_.setWaitProgress(0, -1);
        box_.setText(text);
    }

private:
    platform::UserInterface& ui_;
    platform::WaitBox box_;
};

// The bytes moved so far, for the wait box's bar: the box repaints now and then as they
// move, even while the transfer holds this thread.
auto showBytes(platform::UserInterface& ui, qint64 total) {
    // The lambda holds the UserInterface by reference, so it must not outlive ui. In ftpRoad this
    // is ensured by disconnecting it through a local receiver.
    return [&ui, total](qint64 done) { ui.setWaitProgress(done, total); };
}

QString ftpRoad(Workstation& ws, WaitSteps& wait, const QString& filePath, const QString& fileName,
                const Target& t, const QStringList& levels) {
    // The URL is trimmed first, and the port falls back to 21 when the URL gives none.
    const QUrl u(t.url.trimmed());
    if (!u.isValid() || u.host().isEmpty()) return QStringLiteral("无法建立与服务器的连接！");
    auto conn = std::make_shared<ftp::CFtpConnection>(ws.settings);
    // The connection is also stored in the workstation state, which keeps it alive after this
    // function returns.
    ws.state.goFtpConnection = conn;
    conn->setTimeout(10);
    conn->setFtpServer(u.host());
    conn->setFtpPort(quint16(u.port(21)));
    conn->setUserName(t.user);
    conn->setPassword(t.password);
    conn->setPassiveMode(true);
    QString error;
    wait.setText(QStringLiteral("正在连接交卷服务器......"));
    // A failed connect returns before the try block, so no QUIT is sent.
    if (!conn->Connect()) return QStringLiteral("无法建立与服务器的连接！");
    try {
        wait.setText(QStringLiteral("正在创建交卷文件夹......"));
        QString folder = QStringLiteral("/");
        // Levels {"P1","R2","C3"} create /P1, /P1/R2 and /P1/R2/C3 in turn, leaving folder as
        // "/P1/R2/C3/".
        for (const QString& l : levels) {
            folder += l;
            (void)conn->CreateDirectory(folder);  // may exist already: entering it below is the check
            folder += '/';
        }
        // A folder that cannot be entered would leave the file where the server does not
        // look for it, and the size check would find it there all the same.
        bool stored = conn->SetCurrentDirectory(folder);
        if (stored) {
            wait.setText(QStringLiteral("正在上传答题文件......"));
            // The connection to the progress lambda ends when receiver is destroyed at the end of
            // this block, so later progress signals no longer reach ui.
            QObject receiver;
            QObject::connect(conn.get(), &ftp::CFtpConnection::UploadProgress, &receiver,
                             showBytes(*ws.ui, QFileInfo(filePath).size()));
            stored = conn->UploadFile(filePath, fileName, 1, 0);
        }
        if (!stored) {
            error = QStringLiteral("上传答题结果失败！");
        } else {
            wait.setText(QStringLiteral("正在核对服务器上的答题文件......"));
            // A failed listing or a missing name gives -1, which never equals a real size and so
            // reports a size mismatch. A failed listing has already been shown to the user at this
            // point.
            const qint64 remote = ftp::GetFtpFileSize(*conn, fileName, true, *ws.ui);
            const qint64 local = QFileInfo(filePath).size();
            // An empty local file is rejected even when the remote size matches.
            if (local == 0)
                error = QStringLiteral("交卷文件大小为0K，请重新上传！");
            else if (remote != local)
                error = QStringLiteral("上传文件大小与本地文件不一致，请重新上传！");
        }
    } catch (...) {
        // Closing here and again after the block sends QUIT on every path once connected, while
        // the original exception is rethrown.
        closeQuietly(*conn);
        throw;
    }
    closeQuietly(*conn);
    return error;
}

QString httpRoad(Workstation& ws, WaitSteps& wait, const QString& filePath, bool test1, const Target& t) {
    QString base = t.url;
    // Removing a trailing slash keeps the path from containing a doubled slash before
    // recfile.ashx.
    if (base.endsWith('/')) base.chop(1);
    const QFileInfo fi(filePath);
    // A missing file raises rather than returning a message, so the error reaches the caller's
    // catch.
    if (!fi.isFile()) platform::raise(platform::errnum::FileNotFound, QStringLiteral("文件未找到"), filePath);
    const QString hash = GetFileHash(filePath, CALG_MD5);
    const QString ini = ClientIniPath(ws);
    // For TEST1 both room and proid come from the client ini file. Otherwise the room comes from
    // the server reply and proid from GetProId.
    const QString room = test1 ? GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("unitno")) : t.room;
    const QString proid = test1 ? GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("proid")) : GetProId(ws);
    using platform::urlComponent;
    QString url = base + QStringLiteral("/recfile.ashx?size=") + QString::number(fi.size()) + QStringLiteral("&hash=") +
                  urlComponent(hash) + QStringLiteral("&room=") + urlComponent(room) + QStringLiteral("&cls=") +
                  urlComponent(t.cls) + QStringLiteral("&proid=") + urlComponent(proid);
    if (test1) url += QStringLiteral("&examno=") + urlComponent(examOfFile(filePath));
    wait.setText(QStringLiteral("正在上传答题文件......"));  // the box shows the bytes sent
    const QString reply = HttpUploadFile(ws, url, filePath, QStringLiteral("application/zip"));
    // Only the exact reply "yes" is success. An empty reply gets a generic message, and any other
    // reply is shown to the user as it stands.
    if (reply == QLatin1String("yes")) return {};
    if (reply.isEmpty()) return QStringLiteral("上传失败");
    return reply;
}

QString shareRoad(Workstation& ws, WaitSteps& wait, const QString& filePath, const QString& fileName,
                  const Target& t, const QStringList& levels) {
    bool ok = false;
    int timeout = ws.settings.value(QStringLiteral("handin"), QStringLiteral("share_timeout_seconds")).toInt(&ok);
    // A missing, non-numeric or non-positive setting falls back to 60 seconds.
    if (!ok || timeout <= 0) timeout = 60;
    wait.setText(QStringLiteral("正在连接交卷共享文件夹......"));
    handin::SmbShare share(t.url, t.user, t.password, timeout);
    // A missing library returns the share's own error to the user. Any other invalid state is
    // logged and replaced by a generic message.
    if (share.libraryMissing()) return share.error();
    if (!share.valid()) {
        qWarning().noquote() << "share:" << share.error();
        return QStringLiteral("创建交卷文件夹失败！");
    }
    QString rel;
    for (const QString& l : levels) {
        // {"R","C"} gives the relative paths "R" and then "R/C". An existing folder is accepted, a
        // missing one is created, and a file or any other state fails.
        rel += (rel.isEmpty() ? QString() : QStringLiteral("/")) + l;
        const auto entry = share.stat(rel);
        if (entry == handin::SmbShare::Entry::Folder) continue;
        if (entry != handin::SmbShare::Entry::Missing || !share.makeFolder(rel)) {
            qWarning().noquote() << "share:" << (entry == handin::SmbShare::Entry::File ? rel + QStringLiteral(" is a file") : share.error());
            return QStringLiteral("创建交卷文件夹失败！");
        }
    }
    // The local file is checked only after the folders exist on the share.
    if (!QFileInfo(filePath).isFile()) return QStringLiteral("交卷到本地服务器出错！");
    wait.setText(QStringLiteral("正在上传答题文件......"));
    switch (share.put(filePath, rel, fileName, showBytes(*ws.ui, QFileInfo(filePath).size()))) {
    case handin::SmbShare::PutResult::Done:
        return {};
    case handin::SmbShare::PutResult::SizeDiffers:
        return QStringLiteral("上传文件大小与本地文件不一致，请重新上传！");
    case handin::SmbShare::PutResult::Failed:
        // Failed falls through to the logging and the generic message below.
        break;
    }
    qWarning().noquote() << "share:" << share.error();
    return QStringLiteral("交卷到本地服务器出错！");
}

}  // namespace

QString copyFileFromNet(Workstation& ws, const QString& fileStrPath) {
    platform::UserInterface& ui = *ws.ui;
    const bool test1 = IsTest1Layout(ws);
    const QString stuNo = ws.state.gcstrStuNo;
    QString filePath = fileStrPath;
    // Backslashes become slashes, so fileName is the last segment whichever separator the caller
    // used.
    filePath.replace('\\', '/');
    const QString fileName = filePath.section('/', -1);
    QString error;
    // What the delivery does at each moment; closed before the outcome is shown.
    std::optional<WaitSteps> wait;
    // Held in an optional so it can be closed explicitly before the message box is shown.
    wait.emplace(ui, QStringLiteral("正在向服务器查询交卷位置......"));
    try {
        const std::int16_t testId = readTestId(ws, test1, stuNo);
        XmlEnvelope env;
        env.add(QStringLiteral("stuno"), stuNo).add(QStringLiteral("testid"), QString::number(testId));
        const QString ini = ClientIniPath(ws);
        if (test1) {
            env.add(QStringLiteral("proid"), GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("proid")))
                .add(QStringLiteral("unitno"), GetIniValue(ini, QStringLiteral("initInfo"), QStringLiteral("unitno")));
        }
        const QString reply =
            PostXml(ws, ws.state.gcWeb + QStringLiteral("/InteractData/XmlGetLocalServerInfo.aspx"), env.text(true));
        Target t;
        // An error recorded in ws.err during the post is cleared here and reported as a network
        // problem.
        if (ws.err.isSet()) {
            ws.err.clear();
            error = QStringLiteral("向服务器提交信息时出错，请检查网络连接和服务器地址设置!");
        } else {
            const XmlReply xml = readXmlReply(reply, kShortXmlReply, QStringLiteral("XmlGetLocalServerInfo.aspx"));
            if (!xml.readable()) {
                error = QStringLiteral("服务器WEB地址不正确，请核实服务器地址！") + xml.refusal;
            } else {
                const QDomElement root = xml.root();
                const QDomElement err = root.firstChildElement(QStringLiteral("error"));
                // The target is read only when an <error> element is present and empty. Non-empty
                // text is a refusal, and a reply with no <error> element leaves t empty, which
                // leads to the no-server message below.
                if (!err.isNull()) {
                    if (!err.text().isEmpty()) {
                        error = QStringLiteral("提交信息时出错：") + err.text();
                    } else {
                        auto text = [&](const char* n) { return root.firstChildElement(QLatin1String(n)).text(); };
                        t = {text("testroomno"), text("testclsno"), text("serverUrl"), text("serverUser"),
                             text("serverPwd")};
                    }
                }
            }
        }
        if (error.isEmpty() && t.url.isEmpty()) error = QStringLiteral("未设置交卷服务器，无法进行考试！");

        if (error.isEmpty()) {
            const QString road = t.url.left(3).toUpper();
            // HTTP uses no levels. TEST1 uses room, the exam number from the file name and class,
            // and other layouts use proid, room and class.
            const QStringList levels = road == QLatin1String("HTT")
                                           ? QStringList()
                                           : (test1 ? QStringList{t.room, examOfFile(filePath), t.cls}
                                                    : QStringList{GetProId(ws), t.room, t.cls});
            if (road == QLatin1String("FTP")) {
                error = checkLevels(levels);
                if (error.isEmpty()) error = ftpRoad(ws, *wait, filePath, fileName, t, levels);
            } else if (road == QLatin1String("HTT")) {
                error = httpRoad(ws, *wait, filePath, test1, t);
            } else {
                // the share's levels: TEST1 room and class, TEST2 proid, room and class
                const QStringList shareLevels = test1 ? QStringList{t.room, t.cls} : levels;
                error = checkLevels(shareLevels);
                if (error.isEmpty()) error = shareRoad(ws, *wait, filePath, fileName, t, shareLevels);
            }
        }
    } catch (const platform::VbError& e) {
        // Only VbError is caught here; a VbError without a description gets a generic message.
        error = e.description().isEmpty() ? QStringLiteral("交卷失败") : e.description();
    }
    // The wait box is closed before the outcome is shown, so the message box is not hidden behind
    // it.
    wait.reset();
    if (error.isEmpty()) return {};
    ui.messageBox(error);
    // The message is both shown to the user and returned, so the caller can tell a failed delivery
    // by a non-empty result.
    return error;
}

}  // namespace ws
