#pragma once
// A blocking FTP client for the window's thread. Each operation sends its commands on
// the control connection and waits for the reply in a local event loop that runs no
// user input, so socket notifications and the time-out tick arrive while the caller
// waits. Failures are reported by the result and FtpGetLastError/GetFtpErrorDescription;
// run-time failures (a reply without a code, a local file error) are raised as VbError.
#include "ftp/ftpfiles.h"
#include "ftp/timeout.h"
#include "platform/fd.h"
#include "platform/settings.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace ftp {

// Error numbers of the class (FtpGetLastError).
namespace ftperr {
constexpr int AddressInUse = 0;
constexpr int WrongState = 4;
constexpr int ConnectionRefused = 6;
constexpr int ConnectionReset = 7;
constexpr int HostNotFound = 9;
constexpr int MessageTooLong = 16;  // also a reply or listing longer than the client holds
constexpr int ArgumentOutOfRange = 28;
constexpr int ProtocolNotSupported = 29;
constexpr int Greeting120 = 37;
constexpr int Reply331 = 38;
constexpr int Reply332 = 39;
constexpr int Reply350 = 40;
constexpr int Reply421 = 41;
constexpr int Reply425 = 42;
constexpr int Reply426 = 43;
constexpr int Reply451 = 45;
constexpr int Reply450Or452 = 46;
constexpr int Reply500 = 47;
constexpr int Reply501 = 48;
constexpr int Reply502 = 49;
constexpr int Reply503 = 50;
constexpr int Reply504 = 51;
constexpr int Reply530 = 52;
constexpr int Reply532 = 53;
constexpr int Reply550 = 54;
constexpr int Reply551 = 55;
constexpr int Reply552 = 56;
constexpr int Reply553 = 57;
constexpr int TimedOut = 58;
constexpr int TransferInProgress = 59;
}  // namespace ftperr

// A run-time error number n leaves the class as n + this (n − 2147220504).
constexpr int kRaisedErrorBase = -2147220504;

class CFtpConnection : public QObject {
    Q_OBJECT
public:
    // Values of StateChanged.
    enum State {
        ResolvingHost = 0, HostResolved = 1, Connected = 2, SendingUser = 3, LoggedIn = 4,
        OpeningData = 5, DataReady = 6, ListingStarted = 7, ListingFinished = 8,
        TransferStarted = 9, TransferFinished = 10,
    };

    // `settings` gives the anonymous password, the active-mode port range, the upload
    // block size and the largest listing held.
    explicit CFtpConnection(const platform::Settings& settings = platform::Settings(),
                            QObject* parent = nullptr);
    ~CFtpConnection() override;  // QUIT when still connected, then both sockets closed

    int FtpGetLastError() const { return lastError_; }
    QString CurrentDirectory() const { return currentDirectory_; }
    QString GetLastServerResponse() const { return lastServerResponse_; }
    int TransferMode() const { return transferMode_; }
    void setTransferMode(int mode);  // 0 ASCII, other binary; TYPE only on a change
    bool PassiveMode() const { return passiveMode_; }
    void setPassiveMode(bool passive) { passiveMode_ = passive; }
    [[nodiscard]] bool EnumFiles(CFtpFiles& oFiles);
    [[nodiscard]] bool SetCurrentDirectory(const QString& strNewDirectory);
    QString FtpServer() const { return ftpServer_; }
    void setFtpServer(const QString& server) { ftpServer_ = server; }
    quint16 FtpPort() const { return port_; }
    void setFtpPort(quint16 port) { port_ = port; }
    QString Password() const { return password_; }
    void setPassword(const QString& password) { password_ = password; }
    QString UserName() const { return userName_; }
    void setUserName(const QString& user) { userName_ = user; }
    [[nodiscard]] bool Connect();
    [[nodiscard]] bool RenameFile(const QString& strOldFileName, const QString& strNewFileName);
    [[nodiscard]] bool DeleteFile(const QString& strFileName);
    [[nodiscard]] bool RemoveDirectory(const QString& strDirName);
    [[nodiscard]] bool CreateDirectory(const QString& strDirName);
    [[nodiscard]] bool DownloadFile(const QString& strFileName, const QString& strLocalFileName, int vTransferMode,
                      qint64 lStartPoint);
    void BreakeConnection();
    [[nodiscard]] bool UploadFile(const QString& strLocalFileName, const QString& strRemoteFileName, int vTransferMode,
                    qint64 lStartPoint);
    short Timeout() const { return timeoutSeconds_; }
    void setTimeout(short seconds);
    bool Busy() const { return busy_; }
    QString GetCurrentDirectory();
    [[nodiscard]] bool CancelTransfer();
    [[nodiscard]] bool SetParentAsCurrentDirectory();
    QString GetFtpErrorDescription() const { return lastErrorText_; }
    [[nodiscard]] bool CloseConnection();

    // Listing text (UNIX or DOS form) to entries.
    static CFtpFiles ParseFileList(const QString& listing);
    // Date of a UNIX listing entry; the zero date when a value does not convert.
    static QDateTime GetListingDate(const QString& day, const QString& month, const QString& yearOrTime);
    // The description of a class error number ("" for the numbers whose text is kept).
    static QString errorText(int number);

signals:
    void StateChanged(int State);
    void DownloadProgress(qint64 lBytes);
    void UploadProgress(qint64 lBytes);
    void ReplyMessage(const QString& sMessage);

private:
    struct SocketFailure { int classNumber; QString text; };
    struct RuntimeFailure { int number; QString text; };
    friend struct BusyGuard;

    // The error handling of a procedure: socket failures are recorded and give
    // `failure`; run-time failures are raised with the procedure's name as source.
    template <class R, class F> R handled(const char* procedure, R failure, F&& body);

    [[nodiscard]] bool waitUntil(const std::function<bool()>& done, bool restartTimer = true, bool stopTimer = true);
    void sendCommand(const QString& text, const QString& shown);
    QByteArray waitReply(bool stopTimer = true);
    [[nodiscard]] int waitTransferReply(const std::function<void()>& onStarted, bool stopWhenEnded = false);
    static std::optional<QByteArray> takeReply(QByteArray& buffer);
    static int GetReplyCode(const QByteArray& reply);
    [[nodiscard]] int exchange(const QString& command, const QString& shown = {});
    [[nodiscard]] bool simpleCommand(const char* procedure, const QString& command, int expected);
    [[nodiscard]] bool nameAllowed(const QString& name);
    void failOverflow(const QString& text);
    SocketFailure takeOverflow();
    void recordError(int number, const QString& text) { lastError_ = number; lastErrorText_ = text; }
    void TranslateReplyCode(int code);
    static int TranslateSocketError(int qtSocketError);
    SocketFailure socketFailure(const QTcpSocket* socket) const;

    [[nodiscard]] int ProcessUSERCommand();
    [[nodiscard]] int ProcessPASSCommand();
    [[nodiscard]] bool ProcessPWDCommand();
    [[nodiscard]] bool ProcessTYPECommand(int mode);
    [[nodiscard]] bool ProcessRESTCommand(qint64 startPoint);
    [[nodiscard]] bool ProcessQUITCommand();
    [[nodiscard]] bool ProcessABORCommand();

    // Data connections and transfers.
    [[nodiscard]] bool openDataConnection();
    [[nodiscard]] bool ProcessPORTCommand();
    int GetNextActivePort();
    [[nodiscard]] bool ProcessPASVCommand();
    [[nodiscard]] bool MakePassiveDataConnection(const QByteArray& reply);
    [[nodiscard]] bool ProcessRETRCommand(const QString& remoteName);
    [[nodiscard]] bool ProcessSTORCommand(const QString& remoteName, qint64 startPoint);
    [[nodiscard]] bool ProcessLISTCommand();
    void UploadData(qint64 startPoint);
    void uploadStep();
    void completeUpload();
    [[nodiscard]] bool waitDataConnected(bool stopTimer);
    [[nodiscard]] bool openDownloadFile();
    void endTransferState();
    void failLocal(int number, const QString& text);
    static RuntimeFailure fileFailure(const QFile& file, bool forReading);
    static RuntimeFailure writeFailure(const QString& file, int error);

    void adoptDataSocket(QTcpSocket* socket);
    void closeData();
    bool dataClosed();
    void onControlReadyRead();
    void onDataReadyRead();
    void onDataBytesWritten(qint64 bytes);
    void onNewDataConnection();
    void apply426Rule();

    // settings
    QString anonymousPassword_;
    int activePortFirst_ = 1100;
    int activePortLast_ = 1199;
    qint64 blockSize_ = 4097;
    qint64 queueLimit_ = 0;  // bytes that may wait on the data socket; 0: one block at a time
    qint64 listingLimit_ = 64 * 1024 * 1024;

    QString userName_, password_, ftpServer_;
    quint16 port_ = 21;
    QString currentDirectory_;
    bool passiveMode_ = false;
    bool busy_ = false;
    short timeoutSeconds_ = 0;
    int transferMode_ = 0;
    int lastError_ = 0;
    QString lastErrorText_;
    QByteArray replyBuffer_;
    QByteArray lineTail_;  // start (up to 4 bytes) of the incomplete last line on the control connection
    QByteArray listingBuffer_;
    QByteArray readBlock_;  // reused for every block of a download
    QString lastServerResponse_;

    // running transfer
    QString localFileName_;
    QFile localFile_;           // an upload's source, opened for reading
    platform::Fd downloadFile_;  // a download's target
    bool fileOpen_ = false;
    bool downloading_ = false, uploading_ = false;
    bool transferEnded_ = false;  // ended by a 426, CancelTransfer or BreakeConnection
    qint64 bytesReceived_ = 0, bytesSent_ = 0;
    qint64 startPoint_ = 0;
    qint64 uploadRemaining_ = 0;  // bytes of the local file still to read
    bool uploadReadAll_ = false;  // the last block has been handed to the socket
    std::optional<RuntimeFailure> localError_;
    // The server sent more than a reply or a listing may hold: the connections are gone,
    // and the operation that runs (or else the next one) fails with this.
    std::optional<SocketFailure> overflow_;
    int nextActivePort_ = 0;

    CTimeout* timeout_;
    QTcpSocket* control_;
    QPointer<QTcpSocket> data_;
    QTcpServer* listener_;
    QEventLoop events_;
};

}  // namespace ftp
