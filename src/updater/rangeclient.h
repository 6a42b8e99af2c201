#pragma once
// One HTTP connection for the update download: HEAD and ranged GETs on one curl handle,
// so every range goes over the same connection when the server keeps it open. The
// transfer runs off the window's thread while the window repaints without user input.
#include "platform/http.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace upd {

struct RangeReply {
    bool ok = false;  // the exchange completed
    QString error;
    long status = 0;
    QByteArray contentLength, contentRange;  // null when missing
};

class RangeClient {
public:
    explicit RangeClient(const platform::HttpOptions& options);
    ~RangeClient();
    RangeClient(const RangeClient&) = delete;
    RangeClient& operator=(const RangeClient&) = delete;

    [[nodiscard]] RangeReply head(const QString& url);
    // range "" asks for the whole resource. sink false stops the transfer as failed.
    [[nodiscard]] RangeReply get(const QString& url, const QByteArray& range,
                   const std::function<bool(const char*, size_t)>& sink);
    // Connections opened so far (1 when every request reused the first).
    long connectionsOpened() const { return connects_; }

private:
    [[nodiscard]] RangeReply perform(const QString& url, bool head, const QByteArray& range,
                       const std::function<bool(const char*, size_t)>* sink);
    void* curl_;
    platform::HttpOptions options_;
    long connects_ = 0;
    class Aside;
    std::unique_ptr<Aside> aside_;
};

}  // namespace upd
