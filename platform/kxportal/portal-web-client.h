// PortalWebClient: the service module's requests to the maker's web service, over Qt Network.
//
// Every answer of the web service is a JSON object {"errcode": int, "errmsg": text, "data": ...};
// a request ends in exactly one WebAnswer: the service's own code and message, or one of the
// module's failure codes (kPortalErrNetwork for no answer, a transport error, an HTTP status
// other than 200 or a body above kMaxBodyBytes; kPortalErrBadReply for a body that is not such an
// object). Only http and https URLs are requested.
//
// Lives on the GUI thread (the thread of the Qt application object) and is used only there; its
// callbacks run there. Destroying it aborts what is outstanding without calling back.
#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

namespace kxportal {

struct WebAnswer {
  int errcode = 0;
  QString errmsg;
  QJsonObject data;  // "data" of the answer; empty when it is missing or not an object
};

class PortalWebClient final : public QObject {
 public:
  static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;
  static constexpr int kTimeoutMs = 15000;

  using AnswerFunction = std::function<void(const WebAnswer& answer)>;

  PortalWebClient();
  ~PortalWebClient() override;
  PortalWebClient(const PortalWebClient&) = delete;
  PortalWebClient& operator=(const PortalWebClient&) = delete;

  // GET url. bearer, when not empty, goes in an Authorization header.
  void Get(const QUrl& url, const QString& bearer, AnswerFunction done);
  // POST body (a JSON object) to url.
  void Post(const QUrl& url, const QJsonObject& body, AnswerFunction done);

 private:
  void Track(QNetworkReply* reply, AnswerFunction done);

  QNetworkAccessManager network_;
};

}  // namespace kxportal
