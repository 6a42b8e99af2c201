/*
 * Runs a synchronous FTP client session over a control socket and one data socket. The data socket
 * is either accepted by listener_ (active mode, PORT) or connected out (passive mode, PASV). Each
 * command writes one line, then spins the event loop in waitUntil until a predicate holds or the
 * CTimeout counter runs out. Meanwhile onControlReadyRead fills replyBuffer_, and takeReply cuts
 * whole replies out of it. handled() turns a SocketFailure into a recorded error and a false
 * result, and a RuntimeFailure into a raised VbError. Transfers set downloading_ or uploading_,
 * open the data connection, then send RETR, STOR or LIST; overflow_, localError_ and
 * transferEnded_ carry failures from the socket handlers back to the waiting command.
 */
#include "ftp/ftpconnection.h"

#include "platform/dirwalk.h"
#include "platform/errors.h"
#include "platform/inputblock.h"
#include "platform/textcodec.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftp {

namespace {

// What a data socket may hold unread, and the block a download reads at a time: the
// socket's buffer and ours are reused, so a download's memory stays flat and the
// kernel's buffer carries the stream while the file is written.
constexpr qint64 kReadBufferSize = 256 * 1024;
// The 256 KiB socket buffer lets the kernel keep receiving while one 64 KiB block at a time is
// written to the file.
constexpr qint64 kReadBlockSize = 64 * 1024;
// The replies the control connection may hold before they are taken: far above any real
// server's reply (a long multi-line greeting or FEAT), far below what memory allows.
constexpr qsizetype kReplyLimit = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Drops a whole run of trailing CR and LF: "220 ok\r\n" becomes "220 ok".
QByteArray stripEol(const QByteArray& line) {
    QByteArray l = line;
    while (l.endsWith('\n') || l.endsWith('\r')) l.chop(1);
    return l;
}

}  // namespace

// Holds busy_ for one public operation and clears it on every exit, exceptions included.
// apply426Rule and BreakeConnection may clear it earlier.
struct BusyGuard {
    explicit BusyGuard(CFtpConnection* c) : c_(c) { c_->busy_ = true; }
    ~BusyGuard() { c_->busy_ = false; }
    CFtpConnection* c_;
};

// ---------------------------------------------------------------- object

CFtpConnection::CFtpConnection(const platform::Settings& settings, QObject* parent)
    : QObject(parent), timeout_(new CTimeout(this)), control_(new QTcpSocket(this)), listener_(new QTcpServer(this)) {
    anonymousPassword_ = settings.value("ftp", "anonymous_password");
    bool ok = false;
    int v = settings.value("ftp", "active_port_first").toInt(&ok);
    // An invalid or missing value leaves the member's initial value in place.
    if (ok && v > 0 && v < 65536) activePortFirst_ = v;
    v = settings.value("ftp", "active_port_last").toInt(&ok);
    // A last port below the first, or an invalid one, collapses the active range to the single
    // first port.
    if (ok && v >= activePortFirst_ && v < 65536) activePortLast_ = v;
    else activePortLast_ = activePortFirst_;
    const qint64 b = settings.value("ftp", "upload_block_size").toLongLong(&ok);
    if (ok && b > 0) blockSize_ = b;
    const qint64 q = settings.value("ftp", "upload_queue_size").toLongLong(&ok);
    if (ok && q >= 0) queueLimit_ = q;
    const qint64 l = settings.value("ftp", "max_listing_bytes").toLongLong(&ok);
    if (ok && l > 0) listingLimit_ = l;
    // Past this limit the socket stops reading, so the limit check in onControlReadyRead also sees
    // at most this much.
    control_->setReadBufferSize(kReplyLimit);

    connect(control_, &QTcpSocket::readyRead, this, &CFtpConnection::onControlReadyRead);
    connect(listener_, &QTcpServer::newConnection, this, &CFtpConnection::onNewDataConnection);
}

CFtpConnection::~CFtpConnection() {
    // Say goodbye to the server unless a transfer is still running.
    if (control_->state() == QAbstractSocket::ConnectedState && !downloading_ && !uploading_) {
        try {
            (void)ProcessQUITCommand();  // the connection goes whatever the server answers
        } catch (...) {
        }
    }
    // Data side and transfer state are dropped first; the control socket is aborted only
    // afterwards.
    BreakeConnection();
    control_->abort();
    timeout_->StopTimer();
}

void CFtpConnection::setTimeout(short seconds) {
    timeoutSeconds_ = seconds;
    // The counter takes the new limit straight away; timeoutSeconds_ keeps a copy of it.
    timeout_->setTimeoutValue(seconds);
}

// ---------------------------------------------------------------- errors

QString CFtpConnection::errorText(int number) {
    switch (number) {
    case ftperr::Reply421: return QStringLiteral("Service not available, closing control connection.");
    case ftperr::Reply425: return QStringLiteral("Can't open data connection.");
    case ftperr::Reply426: return QStringLiteral("Connection closed; transfer aborted.");
    case ftperr::Reply451: return QStringLiteral("Requested action aborted: local error in processing.");
    case ftperr::Reply500: return QStringLiteral("Syntax error, command unrecognized.");
    case ftperr::Reply501: return QStringLiteral("Syntax error in parameters or arguments.");
    case ftperr::Reply502: return QStringLiteral("Command not implemented.");
    case ftperr::Reply503: return QStringLiteral("Bad sequence of commands.");
    case ftperr::Reply504: return QStringLiteral("Command not implemented for that parameter.");
    case ftperr::Reply530: return QStringLiteral("Not logged in.");
    case ftperr::Reply532: return QStringLiteral("Need account for storing files.");
    case ftperr::Reply550:
        return QStringLiteral("Requested action not taken. File unavailable (e.g., file not found, no access).");
    case ftperr::Reply551: return QStringLiteral("Requested action aborted: page type unknown.");
    case ftperr::Reply552:
        return QStringLiteral(
            "Requested file action aborted. Exceeded storage allocation (for current directory or dataset).");
    case ftperr::Reply553: return QStringLiteral("Requested action not taken. File name not allowed.");
    case ftperr::TransferInProgress: return QStringLiteral("Can't close control connection. Transfer in progress.");
    default: return {};
    }
}

// A code that is mapped but has no errorText (331, 332 and 350) sets lastError_ and keeps the
// previous lastErrorText_. 450 and 452 share one number but each keeps its own text.
void CFtpConnection::TranslateReplyCode(int code) {
    int number = -1;
    QString text;
    switch (code) {
    case 331: number = ftperr::Reply331; break;
    case 332: number = ftperr::Reply332; break;
    case 350: number = ftperr::Reply350; break;
    case 421: number = ftperr::Reply421; break;
    case 425: number = ftperr::Reply425; break;
    case 426: number = ftperr::Reply426; break;
    case 450: number = ftperr::Reply450Or452; text = QStringLiteral("Requested file action not taken."); break;
    case 451: number = ftperr::Reply451; break;
    case 452:
        number = ftperr::Reply450Or452;
        text = QStringLiteral("Requested action not taken. Insufficient storage space in system.");
        break;
    case 500: number = ftperr::Reply500; break;
    case 501: number = ftperr::Reply501; break;
    case 502: number = ftperr::Reply502; break;
    case 503: number = ftperr::Reply503; break;
    case 504: number = ftperr::Reply504; break;
    case 530: number = ftperr::Reply530; break;
    case 532: number = ftperr::Reply532; break;
    case 550: number = ftperr::Reply550; break;
    case 551: number = ftperr::Reply551; break;
    case 552: number = ftperr::Reply552; break;
    case 553: number = ftperr::Reply553; break;
    default: return;  // positive replies and unknown codes record nothing
    }
    lastError_ = number;
    if (text.isEmpty()) text = errorText(number);
    if (!text.isEmpty()) lastErrorText_ = text;
}

// Turns Qt's socket error into the class's error number; any error not listed gives 14.
int CFtpConnection::TranslateSocketError(int qtSocketError) {
    switch (QAbstractSocket::SocketError(qtSocketError)) {
    case QAbstractSocket::AddressInUseError: return 0;
    case QAbstractSocket::SocketAddressNotAvailableError: return 1;
    case QAbstractSocket::UnfinishedSocketOperationError: return 2;
    case QAbstractSocket::ConnectionRefusedError: return 6;
    case QAbstractSocket::RemoteHostClosedError: return 7;
    case QAbstractSocket::HostNotFoundError: return 9;
    case QAbstractSocket::DatagramTooLargeError: return 16;
    case QAbstractSocket::NetworkError: return 18;
    case QAbstractSocket::SocketResourceError: return 20;
    case QAbstractSocket::UnsupportedSocketOperationError: return 29;
    case QAbstractSocket::SocketTimeoutError: return 33;
    case QAbstractSocket::TemporaryError: return 35;
    default: return 14;  // invalid operation in this state
    }
}

// A null socket, or one with no error, means the connection simply is not open, and gets
// WrongState with a fixed text.
CFtpConnection::SocketFailure CFtpConnection::socketFailure(const QTcpSocket* socket) const {
    if (!socket || socket->error() == QAbstractSocket::UnknownSocketError)
        return {ftperr::WrongState, QStringLiteral("The connection to the server is not open.")};
    return {TranslateSocketError(socket->error()), socket->errorString()};
}

template <class R, class F>
R CFtpConnection::handled(const char* procedure, R failure, F&& body) {
    try {
        return body();
    } catch (const SocketFailure& e) {
        recordError(e.classNumber, e.text);
        return failure;
    } catch (const RuntimeFailure& e) {
        lastErrorText_ = e.text;
        throw platform::VbError(e.number + kRaisedErrorBase, e.text,
                                QStringLiteral("CFtpConnection.") + QLatin1String(procedure));
    } catch (const platform::VbError& e) {
        // raised by an inner procedure of the class: passed on unchanged
        lastErrorText_ = e.description();
        throw;
    }
}

// Names travel inside one command line: a line break or NUL would start another command.
bool CFtpConnection::nameAllowed(const QString& name) {
    if (!name.contains(QChar('\r')) && !name.contains(QChar('\n')) && !name.contains(QChar(0))) return true;
    // The command is not sent; the call records 553 and answers false.
    recordError(ftperr::Reply553, errorText(ftperr::Reply553));
    return false;
}

// A server that sends without end gets no more memory: both connections are dropped,
// nothing more is read, and the operation fails with `text` (error 16).
void CFtpConnection::failOverflow(const QString& text) {
    // Only the first overflow is kept; later calls just clear the buffers and drop the sockets
    // again.
    if (!overflow_) overflow_ = SocketFailure{ftperr::MessageTooLong, text};
    replyBuffer_.clear();
    lineTail_.clear();
    listingBuffer_.clear();
    closeData();
    listener_->close();
    // abort() closes at once and discards what is buffered, so no more replies arrive for the
    // current operation.
    control_->abort();
}

// Hands the kept overflow to the caller, which raises or records it. Clearing it first lets the
// next operation start clean.
CFtpConnection::SocketFailure CFtpConnection::takeOverflow() {
    const SocketFailure f = *overflow_;
    overflow_.reset();
    timeout_->StopTimer();
    return f;
}

// ---------------------------------------------------------------- waiting and replies

bool CFtpConnection::waitUntil(const std::function<bool()>& done, bool restartTimer, bool stopTimer) {
    if (restartTimer) timeout_->StartTimer();
    for (;;) {
        if (done()) break;
        // An inner wait may have stopped the counter; every wait stays bounded.
        if (!timeout_->isRunning()) timeout_->StartTimer();
        if (timeout_->Timeout()) {
            lastError_ = ftperr::TimedOut;
            return false;
        }
        // Socket signals are delivered only here, because every operation waits synchronously.
        platform::processEventsDroppingInput(events_);
    }
    if (stopTimer) timeout_->StopTimer();
    return true;
}

void CFtpConnection::sendCommand(const QString& text, const QString& shown) {
    // An overflow that arrived between operations is raised by the next command, before anything
    // is sent.
    if (overflow_) throw takeOverflow();  // came while no operation ran
    if (control_->state() != QAbstractSocket::ConnectedState) throw socketFailure(nullptr);
    const QByteArray line = text.toUtf8() + "\r\n";
    // A short write counts as a socket failure of the control connection.
    if (control_->write(line) != line.size()) throw socketFailure(control_);
    control_->flush();
    // A null shown echoes the command itself; PASS passes a masked text so the password is never
    // echoed.
    emit ReplyMessage(shown.isNull() ? text + QStringLiteral("\r\n") : shown);
}

// A reply ends at the line that carries its code followed by a blank (or nothing); a
// line without a code is a reply of its own. What follows stays in the buffer.
std::optional<QByteArray> CFtpConnection::takeReply(QByteArray& buffer) {
    // Example: "220-Hi\r\n more\r\n220 Ready\r\n230 x\r\n" returns the first three lines and
    // leaves "230 x\r\n". An incomplete reply returns nullopt and leaves the buffer untouched.
    const qsizetype eol = buffer.indexOf('\n');
    if (eol < 0) return std::nullopt;
    const QByteArray first = stripEol(buffer.left(eol));
    qsizetype end = eol + 1;
    if (first.size() >= 4 && isDigit(first[0]) && isDigit(first[1]) && isDigit(first[2]) && first[3] == '-') {
        const QByteArray code = first.left(3);
        for (;;) {
            const qsizetype e = buffer.indexOf('\n', end);
            if (e < 0) return std::nullopt;
            const QByteArray line = stripEol(buffer.mid(end, e - end));
            end = e + 1;
            // "220" alone or "220 text" ends the reply; "220-text" or " 220" inside it does not.
            if (line.startsWith(code) && (line.size() == 3 || line[3] == ' ')) break;
        }
    }
    QByteArray reply = buffer.left(end);
    buffer.remove(0, end);
    return reply;
}

int CFtpConnection::GetReplyCode(const QByteArray& reply) {
    if (reply.size() < 3) return 0;
    bool ok = false;
    // Example: " 22" reads as 22 after trimming, "ab" (shorter than 3) gives 0, and "abc" raises
    // Type mismatch (13) through handled.
    const int code = QString::fromLatin1(reply.left(3)).trimmed().toShort(&ok);
    if (!ok) throw RuntimeFailure{13, QStringLiteral("Type mismatch")};
    return code;
}

// The whole next reply; empty after a time-out (error 58) or when the control connection
// is gone (its socket error).
QByteArray CFtpConnection::waitReply(bool stopTimer) {
    std::optional<QByteArray> reply;
    bool lost = false;
    const bool ok = waitUntil(
        [&] {
            // The socket is drained directly, in case its readyRead has not been delivered yet.
            if (control_->bytesAvailable() > 0) onControlReadyRead();
            if (overflow_) return true;
            reply = takeReply(replyBuffer_);
            if (reply) return true;
            // The buffer is checked before the connection state, so a reply that the server sent
            // just before closing is still returned.
            lost = control_->state() != QAbstractSocket::ConnectedState;
            return lost;
        },
        true, stopTimer);
    if (overflow_) throw takeOverflow();
    if (!ok) return {};
    if (!reply) {
        const SocketFailure f = socketFailure(control_);
        recordError(f.classNumber, f.text);
        // Both branches return an empty reply; only with stopTimer is the counter stopped here.
        if (!stopTimer) return {};
        timeout_->StopTimer();
        return {};
    }
    return *reply;
}

// The code of the reply that ends a transfer command; each 150/125 before it calls
// onStarted. 0 after a time-out (error 58), when the control connection is gone (its
// socket error), or, with stopWhenEnded, when a 426 or a cancel has ended the transfer.
int CFtpConnection::waitTransferReply(const std::function<void()>& onStarted, bool stopWhenEnded) {
    QByteArray reply;
    // A time-out leaves reply empty: code 0, with error 58 recorded.
    (void)waitUntil([&] {
        if (control_->bytesAvailable() > 0) onControlReadyRead();
        if (overflow_) return true;
        // Takes every 150/125 reply already buffered in one pass, calling onStarted for each,
        // until a final reply appears or the buffer runs out.
        for (;;) {
            std::optional<QByteArray> r = takeReply(replyBuffer_);
            if (!r) {
                // transferEnded_ is set by apply426Rule or CancelTransfer while this loop waits.
                if (stopWhenEnded && transferEnded_) return true;
                if (control_->state() != QAbstractSocket::ConnectedState) {
                    const SocketFailure f = socketFailure(control_);
                    recordError(f.classNumber, f.text);
                    return true;
                }
                return false;
            }
            const int code = GetReplyCode(*r);
            if (code != 150 && code != 125) {
                reply = *r;
                return true;
            }
            onStarted();
        }
    }, true, false);
    // Stopped here on every path, because waitUntil was told not to stop it.
    timeout_->StopTimer();
    if (overflow_) throw takeOverflow();
    // An empty reply (time-out, lost connection, ended transfer) gives code 0.
    return GetReplyCode(reply);
}

// Sends one command and returns the code of its reply (0 after a time-out).
int CFtpConnection::exchange(const QString& command, const QString& shown) {
    sendCommand(command, shown);
    return GetReplyCode(waitReply());
}

bool CFtpConnection::simpleCommand(const char* procedure, const QString& command, int expected) {
    return handled(procedure, false, [&] {
        const int code = exchange(command);
        if (code == expected) return true;
        // An unexpected code, including 0, records its error text when one is known and answers
        // false.
        TranslateReplyCode(code);
        return false;
    });
}

void CFtpConnection::onControlReadyRead() {
    const QByteArray piece = control_->readAll();
    if (piece.isEmpty()) return;
    // Written as a subtraction so the sum cannot overflow. Example: with 61440 bytes already
    // buffered, a piece of 8192 exceeds 65536 - 61440 = 4096 and triggers the overflow.
    if (piece.size() > kReplyLimit - replyBuffer_.size()) {
        failOverflow(QStringLiteral("The server's reply is too long (more than %1 bytes).").arg(kReplyLimit));
        return;
    }
    replyBuffer_ += piece;
    // Holds only the latest piece; DownloadFile checks whether it starts with "426".
    lastServerResponse_ = QString::fromUtf8(piece);
    // Any bytes from the server count as activity and keep the counter from expiring.
    timeout_->Reset();

    // A 426 line ends the running transfer and the control connection. Only the first
    // four bytes of a line decide, so only they are kept of a line still arriving.
    bool got426 = false;
    for (qsizetype from = 0;;) {
        const qsizetype eol = piece.indexOf('\n', from);
        const qsizetype end = eol < 0 ? piece.size() : eol;
        // lineTail_ carries at most four bytes of a line across pieces. Example: "42" followed by
        // "6 Aborted\r\n" builds "426 " and is detected.
        lineTail_ += piece.mid(from, std::min<qsizetype>(4 - lineTail_.size(), end - from));
        if (eol < 0) break;
        const QByteArray& l = lineTail_;
        // "426\r" is accepted too, for a bare "426" line ending in CRLF.
        if (l.startsWith("426") && (l.size() == 3 || l[3] == ' ' || l[3] == '-' || l[3] == '\r')) got426 = true;
        lineTail_.clear();
        from = eol + 1;
    }
    if (got426) apply426Rule();

    // The last two bytes of the piece are replaced with CRLF for display; a one-byte piece is not
    // echoed.
    if (piece.size() >= 2) emit ReplyMessage(QString::fromUtf8(piece.left(piece.size() - 2)) + QStringLiteral("\r\n"));
}

// The control connection is closed whether or not a transfer runs; only a running transfer also
// loses its data socket and state.
void CFtpConnection::apply426Rule() {
    if (downloading_ || uploading_) {
        closeData();
        endTransferState();
        transferEnded_ = true;
    }
    control_->close();
    busy_ = false;
}

// ---------------------------------------------------------------- login and commands

bool CFtpConnection::Connect() {
    // Leftovers of an earlier session are cleared before anything is read.
    replyBuffer_.clear();
    lineTail_.clear();
    overflow_.reset();
    BusyGuard busy(this);
    // Without a server name nothing is tried and no error is recorded.
    if (ftpServer_.isEmpty()) return false;
    bool loggedIn = false;
    try {
        return handled("Connect", false, [&] {
            control_->abort();
            control_->connectToHost(ftpServer_, port_);
            bool failed = false;
            const bool ok = waitUntil([&] {
                switch (control_->state()) {
                // These states are emitted on every pass of the wait loop, so the same state can
                // be signalled many times.
                case QAbstractSocket::HostLookupState: emit StateChanged(ResolvingHost); return false;
                case QAbstractSocket::ConnectingState: emit StateChanged(HostResolved); return false;
                case QAbstractSocket::ConnectedState: return true;
                // Falling back to Unconnected after connectToHost means refused or unknown host,
                // reported without waiting for the time-out.
                case QAbstractSocket::UnconnectedState: failed = true; return true;
                default: return false;
                }
            });
            if (failed) {
                timeout_->StopTimer();
                throw socketFailure(control_);  // refused or unknown host: at once
            }
            if (ok) {
                emit StateChanged(Connected);
                // The counter keeps running from the connect wait into the greeting and the login;
                // it is stopped at the end.
                const int greeting = GetReplyCode(waitReply(false));
                if (greeting == 220) {
                    const int user = ProcessUSERCommand();
                    if (user == 230) loggedIn = true;
                    else if (user == 331) loggedIn = ProcessPASSCommand() == 230;
                    // The login stands without the folder's name: it is asked again when needed.
                    if (loggedIn) (void)ProcessPWDCommand();
                } else if (greeting == 120) {
                    // A 120 or 421 greeting records an error, and Connect answers false.
                    lastError_ = ftperr::Greeting120;
                } else if (greeting == 421) {
                    lastError_ = ftperr::Reply421;
                }
            }
            timeout_->StopTimer();
            if (loggedIn) emit StateChanged(LoggedIn);
            return loggedIn;
        });
    } catch (...) {
        if (loggedIn) emit StateChanged(LoggedIn);
        throw;
    }
}

int CFtpConnection::ProcessUSERCommand() {
    return handled("ProcessUSERCommand", 0, [&] {
        emit StateChanged(SendingUser);
        if (userName_.isEmpty()) userName_ = QStringLiteral("anonymous");
        // The configured anonymous password is used only when no password was set.
        if (password_.isEmpty() && userName_ == QLatin1String("anonymous")) password_ = anonymousPassword_;
        if (!nameAllowed(userName_) || !nameAllowed(password_)) {
            // nameAllowed has already recorded 553; this overwrites it with 501, which is what the
            // caller sees.
            recordError(ftperr::Reply501, errorText(ftperr::Reply501));
            return 0;
        }
        const int code = exchange(QStringLiteral("USER ") + userName_);
        if (code == 230 || code == 331) return code;
        TranslateReplyCode(code);
        return 0;
    });
}

int CFtpConnection::ProcessPASSCommand() {
    return handled("ProcessPASSCommand", 0, [&] {
        const int code = exchange(QStringLiteral("PASS ") + password_,
                                  QStringLiteral("PASS **********\r\n"));
        // Every code is returned; the caller checks for 230 itself.
        if (code != 230) TranslateReplyCode(code);
        return code;
    });
}

bool CFtpConnection::ProcessPWDCommand() {
    return handled("ProcessPWDCommand", false, [&] {
        sendCommand(QStringLiteral("PWD"), {});
        const QByteArray reply = waitReply();
        const int code = GetReplyCode(reply);
        if (code != 257) {
            TranslateReplyCode(code);
            return false;
        }
        // The path is quoted; a quote inside it is doubled.
        const QString text = QString::fromUtf8(reply);
        qsizetype i = text.indexOf(QChar('"'));
        if (i < 0) return false;
        QString path;
        for (++i; i < text.size(); ++i) {
            if (text[i] == QChar('"')) {
                if (i + 1 < text.size() && text[i + 1] == QChar('"')) {
                    path += QChar('"');
                    ++i;
                    continue;
                }
                currentDirectory_ = path;
                return true;
            }
            path += text[i];
        }
        return false;
    });
}

bool CFtpConnection::ProcessTYPECommand(int mode) {
    // Mode 0 is ASCII; any other value selects binary.
    return simpleCommand("ProcessTYPECommand", mode == 0 ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I"), 200);
}

bool CFtpConnection::ProcessRESTCommand(qint64 startPoint) {
    return simpleCommand("ProcessRESTCommand", QStringLiteral("REST ") + QString::number(startPoint), 350);
}

bool CFtpConnection::ProcessQUITCommand() { return simpleCommand("ProcessQUITCommand", QStringLiteral("QUIT"), 221); }

// Succeeds only when the first reply to ABOR is 426.
bool CFtpConnection::ProcessABORCommand() { return simpleCommand("ProcessABORCommand", QStringLiteral("ABOR"), 426); }

void CFtpConnection::setTransferMode(int mode) {
    BusyGuard busy(this);
    // TYPE is sent only when the mode changes; if it fails, transferMode_ keeps its old value.
    if (mode != transferMode_ && ProcessTYPECommand(mode)) transferMode_ = mode;
}

bool CFtpConnection::SetCurrentDirectory(const QString& strNewDirectory) {
    BusyGuard busy(this);
    if (!nameAllowed(strNewDirectory)) return false;
    return simpleCommand("ProcessCWDCommand", QStringLiteral("CWD ") + strNewDirectory, 250);
}

bool CFtpConnection::DeleteFile(const QString& strFileName) {
    BusyGuard busy(this);
    if (!nameAllowed(strFileName)) return false;
    return simpleCommand("ProcessDELECommand", QStringLiteral("DELE ") + strFileName, 250);
}

bool CFtpConnection::RemoveDirectory(const QString& strDirName) {
    BusyGuard busy(this);
    if (!nameAllowed(strDirName)) return false;
    return simpleCommand("ProcessRMDCommand", QStringLiteral("RMD ") + strDirName, 250);
}

bool CFtpConnection::CreateDirectory(const QString& strDirName) {
    BusyGuard busy(this);
    if (!nameAllowed(strDirName)) return false;
    return simpleCommand("ProcessMKDCommand", QStringLiteral("MKD ") + strDirName, 257);
}

bool CFtpConnection::SetParentAsCurrentDirectory() {
    BusyGuard busy(this);
    return simpleCommand("ProcessCDUPCommand", QStringLiteral("CDUP"), 250);
}

bool CFtpConnection::RenameFile(const QString& strOldFileName, const QString& strNewFileName) {
    BusyGuard busy(this);
    if (!nameAllowed(strOldFileName) || !nameAllowed(strNewFileName)) return false;
    // RNTO is sent only after RNFR is answered with 350.
    if (!simpleCommand("ProcessRNFRCommand", QStringLiteral("RNFR ") + strOldFileName, 350)) return false;
    return simpleCommand("ProcessRNTOCommand", QStringLiteral("RNTO ") + strNewFileName, 250);
}

QString CFtpConnection::GetCurrentDirectory() {
    BusyGuard busy(this);
    return ProcessPWDCommand() ? currentDirectory_ : QString();
}

bool CFtpConnection::CloseConnection() {
    BusyGuard busy(this);
    // No QUIT while a transfer runs; the call records TransferInProgress instead.
    if (downloading_ || uploading_) {
        recordError(ftperr::TransferInProgress, errorText(ftperr::TransferInProgress));
        return false;
    }
    // The sockets are closed whatever QUIT answered.
    const bool ok = ProcessQUITCommand();
    closeData();
    listener_->close();
    control_->close();
    return ok;
}

// Ends the data side and all transfer state but leaves the control connection open.
void CFtpConnection::BreakeConnection() {
    closeData();
    listener_->close();
    if (downloading_ || uploading_) endTransferState();
    transferEnded_ = true;
    fileOpen_ = false;
    busy_ = false;
    timeout_->StopTimer();
}

// ---------------------------------------------------------------- data connections

void CFtpConnection::adoptDataSocket(QTcpSocket* socket) {
    // Any earlier data socket is dropped first. The new one is re-parented so that it is destroyed
    // with the connection.
    closeData();
    data_ = socket;
    socket->setParent(this);
    socket->setReadBufferSize(kReadBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &CFtpConnection::onDataReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &CFtpConnection::onDataBytesWritten);
}

// data_ is cleared before the abort, so that handlers run by the abort see no socket. deleteLater
// is used because this may run inside one of the socket's own signals.
void CFtpConnection::closeData() {
    if (!data_) return;
    QTcpSocket* s = data_;
    data_ = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

// The data connection has ended (or was never opened); what it still holds is read first.
bool CFtpConnection::dataClosed() {
    // Without a socket the connection counts as open only while active mode still waits for the
    // server to connect.
    if (!data_) return !listener_->isListening();
    if (data_->bytesAvailable() > 0) onDataReadyRead();
    if (!data_) return !listener_->isListening();  // dropped while reading
    const auto st = data_->state();
    // ClosingState counts as ended, because the server has already finished sending.
    return st == QAbstractSocket::UnconnectedState || st == QAbstractSocket::ClosingState;
}

bool CFtpConnection::openDataConnection() { return passiveMode_ ? ProcessPASVCommand() : ProcessPORTCommand(); }

int CFtpConnection::GetNextActivePort() {
    // Example with the range 5000..5002: 5000, 5001, 5002, then back to 5000. A value of 0 means
    // no port has been used yet.
    if (nextActivePort_ == 0 || nextActivePort_ >= activePortLast_) nextActivePort_ = activePortFirst_;
    else ++nextActivePort_;
    return nextActivePort_;
}

bool CFtpConnection::ProcessPORTCommand() {
    emit StateChanged(OpeningData);
    closeData();
    listener_->close();
    const QHostAddress local = control_->localAddress();
    bool listening = false;
    int port = 0;
    // Each port of the range is tried at most once, starting after the one used last.
    for (int tries = activePortLast_ - activePortFirst_ + 1; tries > 0 && !listening; --tries) {
        port = GetNextActivePort();
        listening = listener_->listen(local, quint16(port));
    }
    return handled("ProcessPORTCommand", false, [&] {
        // Inside handled, so a range with no free port gives a recorded AddressInUse and false
        // rather than an exception.
        if (!listening) throw SocketFailure{ftperr::AddressInUse, listener_->errorString()};
        bool v4 = false;
        const quint32 a = local.toIPv4Address(&v4);
        if (!v4) {
            listener_->close();
            throw SocketFailure{ftperr::ProtocolNotSupported,
                                QStringLiteral("Active mode needs an IPv4 control connection.")};
        }
        const QString cmd = QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
                                .arg(a >> 24).arg((a >> 16) & 255).arg((a >> 8) & 255).arg(a & 255)
                                .arg(port / 256).arg(port % 256);
        const int code = exchange(cmd);
        if (code == 200) {
            emit StateChanged(DataReady);
            return true;
        }
        TranslateReplyCode(code);
        listener_->close();
        return false;
    });
}

// Only the server of the control connection may open the data connection.
void CFtpConnection::onNewDataConnection() {
    while (QTcpSocket* s = listener_->nextPendingConnection()) {
        // ConvertV4MappedToIPv4 makes an IPv4-mapped IPv6 peer compare equal to its IPv4 form.
        if (!s->peerAddress().isEqual(control_->peerAddress(), QHostAddress::ConvertV4MappedToIPv4)) {
            s->abort();
            s->deleteLater();
            continue;
        }
        adoptDataSocket(s);
        // Once one socket is adopted, the listener is closed so no other connection is accepted.
        listener_->close();
        timeout_->Reset();
        // Bytes that arrived before the handlers were connected would otherwise wait for the next
        // readyRead.
        if (s->bytesAvailable() > 0) onDataReadyRead();
        break;
    }
}

bool CFtpConnection::ProcessPASVCommand() {
    return handled("ProcessPASVCommand", false, [&] {
        emit StateChanged(OpeningData);
        sendCommand(QStringLiteral("PASV"), {});
        const QByteArray reply = waitReply();
        const int code = GetReplyCode(reply);
        if (code == 227) return MakePassiveDataConnection(reply);
        TranslateReplyCode(code);
        return false;
    });
}

bool CFtpConnection::MakePassiveDataConnection(const QByteArray& reply) {
    return handled("MakePassiveDataConnection", false, [&] {
        const qsizetype open = reply.indexOf('('), close = reply.indexOf(')');
        if (open < 0 || close < open) throw RuntimeFailure{13, QStringLiteral("Type mismatch")};
        // Example: "(h1,h2,h3,h4,19,137)" gives the six fields, and the last two give port 19 ×
        // 256 + 137 = 5001.
        const QList<QByteArray> parts = reply.mid(open + 1, close - open - 1).split(',');
        if (parts.size() != 6) throw RuntimeFailure{13, QStringLiteral("Type mismatch")};
        int n[6];
        for (int i = 0; i < 6; ++i) {
            bool ok = false;
            n[i] = parts[i].trimmed().toInt(&ok);
            if (!ok) throw RuntimeFailure{13, QStringLiteral("Type mismatch")};
        }
        // Each number is one byte; the port is computed only from checked bytes.
        for (const int v : n)
            if (v < 0 || v > 255)
                throw SocketFailure{ftperr::ArgumentOutOfRange, QStringLiteral("Number out of range in the passive reply.")};
        const int port = n[4] * 256 + n[5];
        if (port == 0)
            throw SocketFailure{ftperr::ArgumentOutOfRange, QStringLiteral("Port out of range in the passive reply.")};
        // The data connection goes to the server we are talking to, whatever address
        // the reply names (a reply must not send the client elsewhere).
        const QHostAddress host = control_->peerAddress();
        auto* s = new QTcpSocket(this);
        adoptDataSocket(s);
        s->connectToHost(host, quint16(port));
        bool failed = false;
        const bool ok = waitUntil([&] {
            // A null socket means closeData dropped it during the wait, for example after an
            // overflow.
            if (!data_) return failed = true;
            if (data_->state() == QAbstractSocket::ConnectedState) return true;
            if (data_->state() == QAbstractSocket::UnconnectedState) return failed = true;
            return false;
        }, true, false);
        timeout_->StopTimer();
        // With data_ gone this reports WrongState.
        if (failed) throw socketFailure(data_);
        // A time-out has recorded TimedOut (58) in waitUntil.
        if (!ok) return false;
        emit StateChanged(DataReady);
        QHostAddress shown = host;
        bool v4 = false;
        const quint32 a = host.toIPv4Address(&v4);
        if (v4) shown = QHostAddress(a);
        emit ReplyMessage(QStringLiteral("Connecting to: ") + shown.toString() + QChar(':') +
                          QString::number(port) + QStringLiteral("\r\n"));
        return true;
    });
}

// ---------------------------------------------------------------- transfers

CFtpConnection::RuntimeFailure CFtpConnection::fileFailure(const QFile& file, bool forReading) {
    // 53 if a file to read does not exist, 70 on a permission error, and 75 for any other problem.
    const QFileInfo info(file.fileName());
    if (forReading && !info.exists()) return {53, QStringLiteral("File not found: ") + file.fileName()};
    if (file.error() == QFileDevice::PermissionsError) return {70, QStringLiteral("Permission denied: ") + file.fileName()};
    return {75, QStringLiteral("Path/File access error: ") + file.fileName() + QStringLiteral(": ") + file.errorString()};
}

// A local failure ends the data connection; it is raised once the server's reply is in.
void CFtpConnection::failLocal(int number, const QString& text) {
    // Only the first local failure is kept. Dropping the data connection lets the server's final
    // reply arrive.
    if (!localError_) localError_ = RuntimeFailure{number, text};
    closeData();
}

void CFtpConnection::endTransferState() {
    if (localFile_.isOpen()) localFile_.close();
    if (downloadFile_.fd >= 0) ::close(downloadFile_.fd);
    downloadFile_.fd = -1;
    listingBuffer_.clear();
    bytesReceived_ = 0;
    bytesSent_ = 0;
    uploadRemaining_ = 0;
    uploadReadAll_ = false;
    downloading_ = false;
    uploading_ = false;
    fileOpen_ = false;
}

CFtpConnection::RuntimeFailure CFtpConnection::writeFailure(const QString& file, int error) {
    if (error == EACCES || error == EPERM) return {70, QStringLiteral("Permission denied: ") + file};
    return {75, QStringLiteral("Path/File access error: ") + file + QStringLiteral(": ") +
                    QString::fromLocal8Bit(std::strerror(error))};
}

// Runs at the first 150/125 reply or the first data block, whichever comes first; fileOpen_ makes
// every later call return at once.
bool CFtpConnection::openDownloadFile() {
    if (fileOpen_) return true;
    // Never through a link at the file's name. A fresh download replaces what stood
    // there; a restart keeps the first bytes and drops whatever followed them.
    int fd = -1;
    int error = 0;
    QString parentPath, name;
    platform::Fd parent{platform::openParent(localFileName_, &parentPath, &name)};
    if (parent.fd < 0) {
        error = errno;
    } else {
        struct stat st {};
        if (startPoint_ <= 0 && platform::entryStat(parent.fd, name, &st) && !S_ISDIR(st.st_mode) &&
            platform::removeNameAt(parent.fd, name) != 0)
            error = errno;  // whatever stays is opened and emptied below
        fd = platform::openFileAt(parent.fd, name, O_RDWR | O_CREAT | (startPoint_ > 0 ? 0 : O_TRUNC), 0666);
        if (fd < 0) error = errno;
        else if (startPoint_ > 0 && (::ftruncate(fd, startPoint_) != 0 || ::lseek(fd, startPoint_, SEEK_SET) < 0)) error = errno;
        else error = 0;
    }
    if (fd < 0 || error != 0) {
        if (fd >= 0) ::close(fd);
        // EIO stands in when no errno was left behind.
        const RuntimeFailure f = writeFailure(localFileName_, error ? error : EIO);
        failLocal(f.number, f.text);
        return false;
    }
    downloadFile_.fd = fd;
    fileOpen_ = true;
    bytesReceived_ = 0;
    return true;
}

void CFtpConnection::onDataReadyRead() {
    if (!data_) return;
    // The path taken by listings and uploads: all data is read at once, and the counter is reset
    // for any bytes received.
    if (!downloading_ || uploading_) {
        const QByteArray bytes = data_->readAll();
        if (bytes.isEmpty()) return;
        timeout_->Reset();
        if (uploading_) return;  // the server has nothing to send on an upload's connection: not kept
        // Uses the same subtraction form as the reply limit, so the sum cannot overflow.
        if (bytes.size() > listingLimit_ - listingBuffer_.size()) {
            failOverflow(QStringLiteral("The server's listing is too long (more than %1 bytes).").arg(listingLimit_));
            return;
        }
        listingBuffer_ += bytes;
        return;
    }
    if (readBlock_.size() != kReadBlockSize) readBlock_.resize(kReadBlockSize);
    qint64 got = 0;
    while (data_) {
        const qint64 n = data_->read(readBlock_.data(), kReadBlockSize);
        if (n <= 0) break;
        got += n;
        // After a local failure the socket is still drained, but the bytes are dropped.
        if (localError_ || !openDownloadFile()) continue;  // the data connection is being dropped
        errno = 0;
        if (!platform::writeAll(downloadFile_.fd, readBlock_.constData(), size_t(n))) {
            // ENOSPC is used when writeAll failed without setting errno.
            const RuntimeFailure f = writeFailure(localFileName_, errno ? errno : ENOSPC);
            failLocal(f.number, f.text);
            continue;
        }
        bytesReceived_ += n;
    }
    if (got == 0) return;
    timeout_->Reset();
    if (fileOpen_ && !localError_) emit DownloadProgress(bytesReceived_);
}

// The order of steps matters: TYPE, then the data connection, then REST, then RETR. The data
// connection must exist before RETR, and REST must come just before it.
bool CFtpConnection::DownloadFile(const QString& strFileName, const QString& strLocalFileName, int vTransferMode,
                                  qint64 lStartPoint) {
    BusyGuard busy(this);
    if (!nameAllowed(strFileName)) return false;
    if (!ProcessTYPECommand(vTransferMode)) return false;
    transferMode_ = vTransferMode;
    if (!openDataConnection()) return false;
    // REST is sent only for a positive start point.
    if (lStartPoint > 0 && !ProcessRESTCommand(lStartPoint)) return false;

    // Set before RETR, because onStarted and onDataReadyRead both check downloading_.
    downloading_ = true;
    transferEnded_ = false;
    localError_.reset();
    startPoint_ = lStartPoint;
    localFileName_ = strLocalFileName;
    bool retr = false;
    try {
        retr = ProcessRETRCommand(strFileName);
    } catch (...) {
        closeData();
        endTransferState();
        throw;
    }
    if (!retr) {
        downloading_ = false;
        endTransferState();
        // transferEnded_ here means a 426 or a cancel came during the RETR wait.
        if (transferEnded_) TranslateReplyCode(426);
        return false;
    }
    if (!waitUntil([&] { return dataClosed(); }, true, false)) return false;  // stays set until cancelled
    if (overflow_) {  // the data connection went with the control connection: the file may be short
        endTransferState();
        const SocketFailure f = takeOverflow();
        recordError(f.classNumber, f.text);
        return false;
    }
    emit StateChanged(TransferFinished);
    endTransferState();
    timeout_->StopTimer();
    // A 426 is detected either by the line check in onControlReadyRead or by the start of the last
    // piece received.
    if (transferEnded_ || lastServerResponse_.startsWith(QLatin1String("426"))) {
        TranslateReplyCode(426);
        return false;
    }
    return true;
}

bool CFtpConnection::ProcessRETRCommand(const QString& remoteName) {
    return handled("ProcessRETRCommand", false, [&] {
        listingBuffer_.clear();
        sendCommand(QStringLiteral("RETR ") + remoteName, {});
        const int code = waitTransferReply(
            [&] {
                if (downloading_) {
                    // A failure is kept (localError_) and raised once the server's reply is in.
                    (void)openDownloadFile();
                    emit StateChanged(TransferStarted);
                }
            },
            true);
        // The local failure takes precedence over the server's code and is raised through handled
        // as a VbError.
        if (localError_) {
            const RuntimeFailure f = *localError_;
            localError_.reset();
            throw f;
        }
        if (code == 226 || code == 250) return true;
        TranslateReplyCode(code);
        return false;
    });
}

bool CFtpConnection::UploadFile(const QString& strLocalFileName, const QString& strRemoteFileName,
                                int vTransferMode, qint64 lStartPoint) {
    BusyGuard busy(this);
    if (!nameAllowed(strRemoteFileName)) return false;
    // The local file must be readable before the server is asked to store anything.
    {
        QFile probe(strLocalFileName);
        // The probe closes at the end of this block; it only proves that the file can be read.
        if (QFileInfo(strLocalFileName).isDir() || !probe.open(QIODevice::ReadOnly)) {
            RuntimeFailure f = fileFailure(probe, true);
            // A directory always gives 75, whatever open() reported.
            if (QFileInfo(strLocalFileName).isDir()) f = {75, QStringLiteral("Path/File access error: ") + strLocalFileName};
            lastErrorText_ = f.text;
            // Raised directly rather than through handled, naming UploadData as the procedure.
            throw platform::VbError(f.number + kRaisedErrorBase, f.text, QStringLiteral("CFtpConnection.UploadData"));
        }
    }
    // Unlike DownloadFile, TYPE is sent only when the mode differs from the current one.
    if (transferMode_ != vTransferMode) {
        if (!ProcessTYPECommand(vTransferMode)) return false;
        transferMode_ = vTransferMode;
    }
    if (!openDataConnection()) return false;
    // Always, also from the start: a restart point that an earlier command left on the
    // server must not shift this file. A start below 1 sends the whole file, so REST 0.
    if (!ProcessRESTCommand(qMax<qint64>(0, lStartPoint))) return false;

    localFileName_ = strLocalFileName;
    uploading_ = true;
    transferEnded_ = false;
    localError_.reset();
    bool stored = false;
    try {
        stored = ProcessSTORCommand(strRemoteFileName, lStartPoint);
    } catch (...) {
        closeData();
        endTransferState();
        throw;
    }
    if (!stored) {
        closeData();
        endTransferState();
        return false;
    }
    // uploading_ is still true when completeUpload never ran, that is, when the file had not been
    // fully flushed before the final reply came.
    if (uploading_ || transferEnded_) {
        // confirmed before the whole file went out: not an upload of the file
        closeData();
        endTransferState();
        TranslateReplyCode(426);
        return false;
    }
    // The result does not depend on whether the data connection ended in time, because the server
    // has already answered.
    if (waitUntil([&] { return dataClosed(); }, true, false)) emit StateChanged(TransferFinished);
    timeout_->StopTimer();
    return true;  // the server has confirmed the upload
}

bool CFtpConnection::ProcessSTORCommand(const QString& remoteName, qint64 startPoint) {
    return handled("ProcessSTORCommand", false, [&] {
        listingBuffer_.clear();
        sendCommand(QStringLiteral("STOR ") + remoteName, {});
        const int code = waitTransferReply([&] {
            emit StateChanged(TransferStarted);
            // fileOpen_ makes this run once, even if the server sends more than one 150/125.
            if (uploading_ && !fileOpen_) UploadData(startPoint);
        });
        if (localError_) {
            const RuntimeFailure f = *localError_;
            localError_.reset();
            throw platform::VbError(f.number + kRaisedErrorBase, f.text, QStringLiteral("CFtpConnection.UploadData"));
        }
        if (code == 226 || code == 250) return true;
        TranslateReplyCode(code);
        return false;
    });
}

bool CFtpConnection::waitDataConnected(bool stopTimer) {
    bool failed = false;
    const bool ok = waitUntil([&] {
        if (!data_) {
            // In active mode there is no socket until the server connects, so waiting continues
            // while the listener is open.
            if (listener_->isListening()) return false;  // the server has not connected yet
            return failed = true;
        }
        const auto st = data_->state();
        if (st == QAbstractSocket::ConnectedState) return true;
        if (st == QAbstractSocket::UnconnectedState || st == QAbstractSocket::ClosingState) return failed = true;
        return false;
    }, true, stopTimer);
    if (failed) {
        const SocketFailure f = socketFailure(data_);
        recordError(f.classNumber, f.text);
    }
    return ok && !failed;
}

// First step of an upload: open the file, then hand the first block to the socket.
void CFtpConnection::UploadData(qint64 startPoint) {
    // Set first, so that a failed open is not retried on a later 150.
    fileOpen_ = true;
    localFile_.setFileName(localFileName_);
    if (!localFile_.open(QIODevice::ReadOnly)) {
        const RuntimeFailure f = fileFailure(localFile_, true);
        failLocal(f.number, f.text);
        uploading_ = false;
        return;
    }
    const qint64 size = localFile_.size();
    if (startPoint >= 1) {
        const qint64 from = std::min(startPoint, size);
        localFile_.seek(from);
        // Example: size 100 and start 150 seek to 100 and leave nothing to send, while bytesSent_
        // reports 150.
        bytesSent_ = startPoint;
        uploadRemaining_ = size - from;
    } else {
        bytesSent_ = 0;
        uploadRemaining_ = size;
    }
    uploadReadAll_ = false;
    // Also an empty file waits for the data connection, so that closing it ends the stream.
    if (!waitDataConnected(false)) {
        closeData();
        uploading_ = false;
        localFile_.close();
        return;
    }
    uploadStep();
}

// Hands the next block to the data socket, or ends the stream after the last one.
void CFtpConnection::uploadStep() {
    if (!uploading_ || !data_) return;
    if (uploadRemaining_ <= 0) {
        // Completion waits until the socket has flushed; onDataBytesWritten calls this step again.
        if (data_->bytesToWrite() == 0) completeUpload();
        return;
    }
    // Blocks are queued on the socket up to a bounded amount, so memory does not grow
    // with the file and the socket never runs dry between two notifications.
    do {
        // Example: a 64 KiB block with 100 KiB remaining writes 64 KiB, then the remaining 36 KiB
        // if the queue is still under its limit.
        const qint64 n = std::min(blockSize_, uploadRemaining_);
        const QByteArray block = localFile_.read(n);
        // A short read counts as a local failure, which drops the data connection.
        if (block.size() != n) {
            const RuntimeFailure f = fileFailure(localFile_, true);
            failLocal(f.number, f.text);
            return;
        }
        uploadRemaining_ -= n;
        data_->write(block);
    } while (uploadRemaining_ > 0 && data_->bytesToWrite() < queueLimit_);
}

void CFtpConnection::completeUpload() {
    // The socket has already flushed here, so closing it marks the end of the file at once.
    if (data_) data_->disconnectFromHost();  // the server sees the end of the file
    localFile_.close();
    emit StateChanged(TransferFinished);
    bytesSent_ = 0;
    uploadRemaining_ = 0;
    fileOpen_ = false;
    uploading_ = false;
}

void CFtpConnection::onDataBytesWritten(qint64 bytes) {
    timeout_->Reset();
    if (!uploading_) return;
    bytesSent_ += bytes;
    emit UploadProgress(bytesSent_);
    // max(…, 1) means that with a zero queue limit the next block goes only once the socket is
    // empty.
    if (data_ && data_->bytesToWrite() < std::max<qint64>(queueLimit_, 1)) uploadStep();
}

bool CFtpConnection::CancelTransfer() {
    BusyGuard busy(this);
    // The ABOR result is returned, but the transfer state ends whatever the server replied.
    const bool ok = ProcessABORCommand();
    if (downloading_ || uploading_) {
        endTransferState();
        transferEnded_ = true;
    }
    fileOpen_ = false;
    timeout_->StopTimer();
    return ok;
}

// ---------------------------------------------------------------- listing

bool CFtpConnection::EnumFiles(CFtpFiles& oFiles) {
    BusyGuard busy(this);
    listingBuffer_.clear();  // what a failed listing brought is not part of this one
    if (!openDataConnection()) return false;
    emit StateChanged(ListingStarted);
    if (!ProcessLISTCommand()) return false;
    // The 226 has confirmed the listing: a data connection that does not report its end
    // within the time-out still gives what it brought (error 58 stays recorded).
    (void)waitUntil([&] { return dataClosed(); }, true, false);
    // Bytes still buffered after a timed-out wait are taken too.
    if (data_ && data_->bytesAvailable() > 0) onDataReadyRead();
    if (overflow_) {
        const SocketFailure f = takeOverflow();
        recordError(f.classNumber, f.text);
        return false;
    }
    oFiles = ParseFileList(platform::decodeText(listingBuffer_));
    emit StateChanged(ListingFinished);
    listingBuffer_.clear();
    timeout_->StopTimer();
    return true;
}

bool CFtpConnection::ProcessLISTCommand() {
    return handled("ProcessLISTCommand", false, [&] {
        sendCommand(QStringLiteral("LIST"), QStringLiteral("LIST"));
        // No start action is needed: listing bytes reach listingBuffer_ through onDataReadyRead's
        // non-download path.
        const int code = waitTransferReply([] {});
        if (code == 226 || code == 250) return true;
        TranslateReplyCode(code);
        return false;
    });
}

}  // namespace ftp
