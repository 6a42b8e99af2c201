// The FTP client on any bytes from the server: the listing parser on the input as a listing,
// then a whole session (login, passive listing, change of folder) against a peer in this
// process that answers each command with the next piece of the input.
//
// Input: pieces separated by the byte 0x1E. The first piece is what the data connection
// carries, the second the greeting, each further piece the answer to the next command line
// (a piece may hold several replies). The peer closes the control connection when the
// pieces run out or when the client sends nothing for a while.
#include "fuzzsupport.h"
#include "ftp/ftpconnection.h"
#include "platform/errors.h"
#include "platform/textcodec.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdint>

namespace {

// A 227 reply naming a valid port names the peer's data listener instead: the client only
// ever connects to the peer, while replies whose numbers do not make a port reach the
// client as they are.
QByteArray redirectPassive(QByteArray piece, quint16 dataPort) {
    const qsizetype open = piece.indexOf('('), close = piece.indexOf(')');
    if (open < 0 || close < open) return piece;
    const QList<QByteArray> parts = piece.mid(open + 1, close - open - 1).split(',');
    if (parts.size() != 6) return piece;
    for (int i = 4; i < 6; ++i) {
        bool ok = false;
        const int n = parts[i].trimmed().toInt(&ok);
        if (!ok || n < 0 || n > 255) return piece;
    }
    QByteArray numbers;
    for (int i = 0; i < 4; ++i) numbers += parts[i] + ',';
    numbers += QByteArray::number(dataPort / 256) + ',' + QByteArray::number(dataPort % 256);
    return piece.replace(open + 1, close - open - 1, numbers);
}

class Peer {
public:
    explicit Peer(const QList<QByteArray>& pieces) : pieces_(pieces) {
        control_.listen(QHostAddress::LocalHost);
        data_.listen(QHostAddress::LocalHost);
        idle_.setSingleShot(true);
        idle_.setInterval(20);
        QObject::connect(&idle_, &QTimer::timeout, &context_, [this] { hangUp(); });
        QObject::connect(&control_, &QTcpServer::newConnection, &context_, [this] {
            QTcpSocket* s = control_.nextPendingConnection();
            if (!s || socket_) {
                delete s;
                return;
            }
            socket_ = s;
            QObject::connect(s, &QTcpSocket::readyRead, &context_, [this] { onCommand(); });
            sendNext();
        });
        QObject::connect(&data_, &QTcpServer::newConnection, &context_, [this] {
            while (QTcpSocket* s = data_.nextPendingConnection()) {
                s->write(pieces_.value(0));
                s->disconnectFromHost();
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    ~Peer() { delete socket_; }
    quint16 port() const { return control_.serverPort(); }

private:
    void onCommand() {
        buffer_ += socket_->readAll();
        qsizetype eol;
        while (socket_ && (eol = buffer_.indexOf('\n')) >= 0) {
            if (trace_) std::fprintf(stderr, "> %s", buffer_.left(eol + 1).constData());
            buffer_.remove(0, eol + 1);
            sendNext();
        }
    }
    void sendNext() {
        if (++next_ >= pieces_.size()) return hangUp();
        socket_->write(redirectPassive(pieces_[next_], data_.serverPort()));
        idle_.start();
    }
    void hangUp() {
        idle_.stop();
        if (socket_) socket_->disconnectFromHost();
    }

    QList<QByteArray> pieces_;
    const bool trace_ = qEnvironmentVariableIsSet("FUZZ_TRACE");  // shows the commands, for writing seeds
    int next_ = 0;
    QByteArray buffer_;
    QTcpServer control_, data_;
    QTcpSocket* socket_ = nullptr;
    QTimer idle_;
    QObject context_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    ftp::CFtpConnection::ParseFileList(platform::decodeText(input));

    Peer peer(input.split('\x1e'));
    ftp::CFtpConnection c;
    c.setFtpServer("127.0.0.1");
    c.setFtpPort(peer.port());
    c.setUserName("u");
    c.setPassword("p");
    c.setTimeout(2);
    c.setPassiveMode(true);
    try {
        if (c.Connect()) {
            ftp::CFtpFiles files;
            // each call runs whatever its predecessor got: the replies are what is fuzzed
            (void)c.EnumFiles(files);
            (void)c.SetCurrentDirectory("sub");
            c.GetCurrentDirectory();
            (void)c.CloseConnection();
        }
    } catch (const platform::VbError&) {
        // run-time failures are how the client reports replies it cannot read
    }
    fuzz::settle();
    return 0;
}
