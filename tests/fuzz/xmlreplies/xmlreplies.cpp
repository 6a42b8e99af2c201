// The examination server's XML replies as the tool reads them: the exam settings, the free
// workstations and the workstation change, each asked of a server in this process that
// answers with the input.
//
// Input: the Content-Type of the reply up to the first line break, then the body.
#include "answerdata/candidatelists.h"
#include "answerdata/cloudchange.h"
#include "fuzzsupport.h"
#include "handin/examsettings.h"
#include "support/candidate.h"
#include "support/clientfolder.h"
#include "support/examserver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A plain HTTP server on a thread of its own (the client blocks this one): every request
// gets a 200 reply with the current type and body.
class HttpPeer {
public:
    HttpPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            fuzz::fail("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    quint16 port() const { return port_; }
    void setReply(const QByteArray& type, const QByteArray& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    // The requests read whole so far.
    int asked() const { return asked_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (readRequest(c)) {
                // counted before the reply goes: a client that has its reply was counted
                ++asked_;
                QByteArray reply;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reply = reply_;
                }
                for (qsizetype at = 0; at < reply.size();) {
                    const ssize_t n = send(c, reply.constData() + at, size_t(reply.size() - at), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += n;
                }
            }
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    // Reads the head and as much body as Content-Length says.
    static bool readRequest(int c) {
        QByteArray in;
        char buf[4096];
        qsizetype need = -1;
        for (;;) {
            if (need < 0) {
                const qsizetype end = in.indexOf("\r\n\r\n");
                if (end >= 0) {
                    qsizetype length = 0;
                    const qsizetype at = in.toLower().indexOf("\r\ncontent-length:");
                    if (at >= 0 && at < end) length = in.mid(at + 17, in.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
                    need = end + 4 + length;
                }
            }
            if (need >= 0 && in.size() >= need) return true;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, n);
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::mutex mutex_;
    QByteArray reply_;
};

struct Station {
    HttpPeer peer;
    ClientFolder client{ClientFolder::Test2,
                        {{"item_id", "VONK"}, {"proid", "P1"},
                         {"server", "http://127.0.0.1:" + QString::number(peer.port())}}};
    Station() {
        loadCandidate(client.test2Db());
        quickHttp(client.ws());
    }
    void askAll() {
        ws::Workstation& w = client.ws();
        ws::getShowScore(w, "1001");
        w.err.clear();
        w.state.upStuBakNo = kCandidateNo;
        ws::loadWsList(w);
        w.err.clear();
        w.state.upWsNow = "07";
        w.state.comWsNew.items = QStringList{"请选择要换到的考试机号", "12"};
        w.state.comWsNew.index = 1;
        (void)ws::requestChangeWsNo(w);  // the replies are what is fuzzed, not the outcome
        w.err.clear();
    }
};

Station* station = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startApp();
    station = new Station;
    fuzz::removeAtRunEnd(station->client.root());
    // The harness reaches the parsers: a good reply is read as one, every page is asked.
    station->peer.setReply("text/xml; charset=utf-8", "<root><showScore>3</showScore></root>");
    if (ws::getShowScore(station->client.ws(), "1001") != 3) fuzz::fail("the exam settings reply is not read");
    const int before = station->peer.asked();
    station->askAll();
    if (station->peer.asked() - before != 3) fuzz::fail("not every page was asked");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype eol = input.indexOf('\n');
    QByteArray type = eol < 0 ? QByteArray() : input.left(eol);
    type.replace('\r', ' ').replace('\0', ' ');  // a header line holds neither
    station->peer.setReply(type, eol < 0 ? input : input.mid(eol + 1));
    station->askAll();
    fuzz::settle();
    return 0;
}
