/*
 * Serves one held HTTP exchange from the test's own event loop: newConnection keeps the latest
 * socket, readyRead collects its bytes and marks the request whole once headers and body are in,
 * and release writes the reply.
 */
#include "support/heldserver.h"

HeldServer::HeldServer() {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            socket_ = s;
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                received_ += s->readAll();
                const qsizetype end = received_.indexOf("\r\n\r\n");
                if (end < 0) return;
                qint64 length = 0;
                for (const QByteArray& line : received_.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                // Whole once the body after the blank line reaches Content-Length (0 when absent):
                // headers ending at index 100 with length 10 need 114 bytes.
                whole_ = received_.size() >= end + 4 + length;
            });
        }
    });
    server_.listen(QHostAddress::LocalHost);
}

QString HeldServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

void HeldServer::release(const QByteArray& body) {
    released_ = true;
    if (!socket_) return;
    socket_->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket_->disconnectFromHost();
}
