#pragma once
// A stand-in HTTP page inside the test process that takes one request and holds its
// answer until the test releases it, so a test can look at everything while a request
// waits, however slow the machine. Served by the thread's event loop (the HTTP waits run it).
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

class HeldServer {
public:
    HeldServer();
    QString baseUrl() const;  // "http://127.0.0.1:PORT"
    // The whole request has arrived and waits for its answer.
    bool holding() const { return whole_ && !released_; }
    QByteArray requestLine() const { return received_.left(received_.indexOf("\r\n")); }
    // Answers 200 with the body and closes the connection.
    void release(const QByteArray& body);

private:
    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    QByteArray received_;
    bool whole_ = false, released_ = false;
};
