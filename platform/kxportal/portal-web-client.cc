/*
 * Sends GET and POST requests through one QNetworkAccessManager and turns each reply into a
 * WebAnswer. Get and Post refuse non-http(s) URLs at once through the callback; otherwise they set
 * a transfer timeout and pass the reply to Track. Track aborts a body that grows past the bound,
 * then on finish maps that overrun, a transport error or a non-200 status to a network failure,
 * and a 200 body to Parse. The destructor detaches and aborts outstanding replies, so no callback
 * runs after it.
 */
#include "platform/kxportal/portal-web-client.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "platform/kxportal/portal-commands.h"

namespace kxportal {

namespace {

bool IsWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

WebAnswer Failure(int code, const QString& message) {
  WebAnswer answer;
  answer.errcode = code;
  answer.errmsg = message;
  return answer;
}

WebAnswer Parse(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return Failure(kPortalErrBadReply, QStringLiteral("reply is not a JSON object"));
  }
  const QJsonObject object = document.object();
  const QJsonValue code = object.value(QLatin1String("errcode"));
  // QJsonValue holds every JSON number as a double, so this accepts any numeric errcode; a quoted
  // "0" fails here.
  if (!code.isDouble()) {
    return Failure(kPortalErrBadReply, QStringLiteral("reply has no errcode"));
  }
  WebAnswer answer;
  answer.errcode = code.toInt(kPortalErrBadReply);
  answer.errmsg = object.value(QLatin1String("errmsg")).toString();
  // A missing or non-object "data" yields an empty QJsonObject.
  answer.data = object.value(QLatin1String("data")).toObject();
  return answer;
}

}  // namespace

PortalWebClient::PortalWebClient() {
  // Redirects only to the same scheme or from http to https.
  network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

PortalWebClient::~PortalWebClient() {
  // Outstanding replies are children of the manager; abort them without calling back.
  for (QNetworkReply* reply : network_.findChildren<QNetworkReply*>()) {
    // Dropping the connections to this object first keeps the finished lambda from running when
    // abort emits finished.
    reply->disconnect(this);
    reply->abort();
  }
}

void PortalWebClient::Get(const QUrl& url, const QString& bearer, AnswerFunction done) {
  if (!IsWebUrl(url)) {
    // This callback runs before Get returns, while real answers arrive later from the event loop.
    done(Failure(kPortalErrBadRequest, QStringLiteral("not an http(s) URL")));
    return;
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(kTimeoutMs);
  if (!bearer.isEmpty()) {
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
  }
  Track(network_.get(request), std::move(done));
}

void PortalWebClient::Post(const QUrl& url, const QJsonObject& body, AnswerFunction done) {
  if (!IsWebUrl(url)) {
    done(Failure(kPortalErrBadRequest, QStringLiteral("not an http(s) URL")));
    return;
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(kTimeoutMs);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  Track(network_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)),
        std::move(done));
}

void PortalWebClient::Track(QNetworkReply* reply, AnswerFunction done) {
  // The body is bounded while it arrives, not after: a huge answer is cut off early.
  QObject::connect(reply, &QNetworkReply::downloadProgress, this,
                   [reply](qint64 received, qint64 total) {
                     // total is -1 when the length is unknown, so only received bounds such
                     // bodies; a declared length over the bound aborts before the body arrives.
                     if (received > kMaxBodyBytes || total > kMaxBodyBytes) {
                       // abort also ends in finished with a cancel error; the mark lets the
                       // finished handler report the size instead.
                       reply->setProperty("xo_too_large", true);
                       reply->abort();
                     }
                   });
  QObject::connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
    // Deferred deletion keeps reply valid for the rest of this lambda.
    reply->deleteLater();
    if (reply->property("xo_too_large").toBool()) {
      done(Failure(kPortalErrNetwork, QStringLiteral("reply too large")));
      return;
    }
    if (reply->error() != QNetworkReply::NoError) {
      done(Failure(kPortalErrNetwork, reply->errorString()));
      return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any other status, 204 included, is a failure even if its body is valid JSON.
    if (status != 200) {
      done(Failure(kPortalErrNetwork, QStringLiteral("HTTP status %1").arg(status)));
      return;
    }
    done(Parse(reply->read(kMaxBodyBytes + 1)));
  });
}

}  // namespace kxportal
