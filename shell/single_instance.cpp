#include "single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

namespace fl::shell {

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      socketPath_(QDir(folder).filePath(QStringLiteral("ferrowline.socket"))),
      lock_(QDir(folder).filePath(QStringLiteral("ferrowline.lock"))) {
    // Only a lock whose process is gone counts as stale, however old it is.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QByteArray SingleInstance::frame(char type, const QByteArray& payload) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(payload.size() + 1), out.data());
    out.append(type);
    out.append(payload);
    return out;
}

bool SingleInstance::forward(const QByteArray& request, int waitMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(waitMs)) return false;
    socket.write(frame(REQUEST, request));
    if (!socket.waitForBytesWritten(2000)) return false;
    // The running instance says it has the whole request.
    return socket.waitForReadyRead(5000) && socket.read(1) == "K";
}

void SingleInstance::stopListening() {
    if (server_) server_->close();
}

SingleInstance::Role SingleInstance::claim(const QByteArray& request, bool replace) {
    if (!replace && forward(request, 500)) return Role::forwarded;
    const QDeadlineTimer deadline(replace ? 15000 : 5000);
    while (!lock_.tryLock(100)) {
        // Someone holds the lock: the running instance, or one starting up right now.
        if (!replace && forward(request, 200)) return Role::forwarded;
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("another instance holds %1 but does not answer").arg(lock_.fileName());
            return Role::failed;
        }
    }
    // With the lock, a socket nobody answers is a leftover of a crashed instance.
    if (!replace && forward(request, 200)) {
        lock_.unlock();
        return Role::forwarded;
    }
    QLocalServer::removeServer(socketPath_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        error_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath_, server_->errorString());
        server_.reset();
        lock_.unlock();
        return Role::failed;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Role::primary;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its frame is dropped.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray head = socket->peek(4);
            if (head.size() < 4) return;
            const quint32 length = qFromBigEndian<quint32>(head.constData());
            if (length < 1 || length > static_cast<quint32>(MAX_FRAME)) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
            socket->read(4);
            const QByteArray body = socket->read(length);
            socket->write("K");
            socket->flush();
            socket->disconnectFromServer();
            if (body.at(0) != REQUEST) return;
            const QByteArray payload = body.mid(1);
            QTimer::singleShot(0, this, [this, payload] { emit requestReceived(payload); });
        });
    }
}

}  // namespace fl::shell
