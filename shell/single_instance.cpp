/*
 * Keeps one running copy per user by pairing a lock file with an owner-only local socket in a
 * folder only this user can enter. `privateFolder` picks that folder, preferring $XDG_RUNTIME_DIR
 * and falling back to an owner-only folder under the temp base. `claim` first tries to hand the
 * request to a listener. Otherwise it waits for the lock, tries forwarding once more, and then
 * listens itself. A later start reaches `accept` on the primary, which reads one length-prefixed
 * frame, acknowledges it with "K" and emits the payload from the event loop.
 */
#include "single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fl::shell {

// Both paths are fixed names inside `folder`, so every start given the same folder meets the same
// lock and socket.
SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      socketPath_(QDir(folder).filePath(QStringLiteral("ferrowline.socket"))),
      lock_(QDir(folder).filePath(QStringLiteral("ferrowline.lock"))) {
    // Only a lock whose process is gone counts as stale, however old it is.
    lock_.setStaleLockTime(0);
}

namespace {

// True when `path` is a folder (not a link to one) of this user that nobody else may enter;
// otherwise why not in `why`. One that was open to others is refused, not repaired: someone else
// may already have left a socket or a lock in it.
bool ownPrivateFolder(const QByteArray& path, QString* why) {
    // O_NOFOLLOW makes the open fail when the path itself is a link, and O_DIRECTORY when it is
    // not a folder. The checks below then inspect the very folder that was opened.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    // Any group or other permission bit refuses the folder: 0700 passes, while 0750 or 0755 do
    // not.
    if (ok && st.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 belongs to another user").arg(QString::fromLocal8Bit(path));
        ok = false;
    } else if (ok && (st.st_mode & 077) != 0) {
        *why = QStringLiteral("%1 is open to other users").arg(QString::fromLocal8Bit(path));
        ok = false;
    } else if (!ok) {
        *why = QStringLiteral("%1 is not a folder").arg(QString::fromLocal8Bit(path));
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<QString> SingleInstance::privateFolder(const QByteArray& xdgRuntimeDir, const QString& tmpBase,
                                                     QString* error) {
    QString why;
    // An empty $XDG_RUNTIME_DIR, or one failing the checks, falls through to the temp base; the
    // reason it failed is discarded.
    if (!xdgRuntimeDir.isEmpty() && ownPrivateFolder(xdgRuntimeDir, &why))
        return QString::fromLocal8Bit(xdgRuntimeDir);
    // Example: effective uid 1000 with tmpBase /tmp gives /tmp/ferrowline-1000.
    const QByteArray folder = QDir(tmpBase).filePath(QStringLiteral("ferrowline-%1").arg(::geteuid())).toLocal8Bit();
    // An existing folder is accepted here and judged below, so one made earlier, or made by
    // someone else, still meets the ownership and mode checks.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(QString::fromLocal8Bit(folder), QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    if (!ownPrivateFolder(folder, &why)) {
        *error = QStringLiteral("no private folder for the instance socket: %1").arg(why);
        return std::nullopt;
    }
    return QString::fromLocal8Bit(folder);
}

std::optional<QString> SingleInstance::privateFolder(QString* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    // An empty $TMPDIR counts as unset.
    return privateFolder(QByteArray(runtime ? runtime : ""),
                         (tmp && *tmp) ? QString::fromLocal8Bit(tmp) : QStringLiteral("/tmp"), error);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QByteArray SingleInstance::frame(char type, const QByteArray& payload) {
    QByteArray out(4, '\0');
    // The length counts the type byte plus the payload. A 3-byte payload gives 00 00 00 04, then
    // the type, then the 3 bytes: 8 bytes in all.
    qToBigEndian<quint32>(static_cast<quint32>(payload.size() + 1), out.data());
    out.append(type);
    out.append(payload);
    return out;
}

bool SingleInstance::forward(const QByteArray& request, int waitMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    // No server within `waitMs` means nobody is listening yet.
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
    // Forwarding is tried before the lock, so a later start usually ends without waiting.
    if (!replace && forward(request, 500)) return Role::forwarded;
    const QDeadlineTimer deadline(replace ? 15000 : 5000);
    // `tryLock` waits up to 100 ms each turn. With `replace` no forwarding is tried, so the loop
    // ends only when the holder lets go or 15 s pass.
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
    // Removes a socket file left behind, which `listen` would otherwise fail on.
    QLocalServer::removeServer(socketPath_);
    server_ = std::make_unique<QLocalServer>();
    // Restricts the socket to this user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // On failure the lock is given back, so a later start can try again.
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
    // Drains every pending connection in one go.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The 5 s abort timer below is parented to the socket, so it goes away with it.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its frame is dropped.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // `peek` leaves the bytes in place, so `readyRead` may fire several times until the
            // whole frame has arrived; only then is the header consumed.
            const QByteArray head = socket->peek(4);
            if (head.size() < 4) return;
            const quint32 length = qFromBigEndian<quint32>(head.constData());
            // A length of 0 (no type byte) or above 64 KiB ends the connection.
            if (length < 1 || length > static_cast<quint32>(MAX_FRAME)) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
            socket->read(4);
            const QByteArray body = socket->read(length);
            // The acknowledgement goes out for any complete frame, even one whose type is then
            // ignored.
            socket->write("K");
            socket->flush();
            socket->disconnectFromServer();
            if (body.at(0) != REQUEST) return;
            const QByteArray payload = body.mid(1);
            // The zero-delay timer makes the signal fire after this socket callback has returned.
            QTimer::singleShot(0, this, [this, payload] { emit requestReceived(payload); });
        });
    }
}

}  // namespace fl::shell
