#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace fl::shell {

// One instance per user session: a local socket (owner-only) next to a lock file in the user's
// runtime folder. The first start listens; a later start hands its request to it and ends.
// Messages are framed: 4-byte big-endian length, then a 1-byte type, then the payload; the
// receiver answers one byte once it has the whole frame.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, forwarded, failed };
    static constexpr char REQUEST = 1;
    static constexpr int MAX_FRAME = 64 * 1024;

    // `folder`: where the socket and the lock live ($XDG_RUNTIME_DIR).
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running instance, or hands `request` to the one that runs. Blocks for at most a
    // few seconds, before the event loop runs.
    // With `replace`, waits (up to 15 s) for the running instance to end instead of forwarding.
    Role claim(const QByteArray& request, bool replace);
    // Later starts find nobody: used when this instance is about to end.
    void stopListening();
    // Why `claim` failed.
    QString error() const { return error_; }
    QString socketPath() const { return socketPath_; }

    static QByteArray frame(char type, const QByteArray& payload);

    // The folder the socket and the lock live in: only one that this user alone can enter, never a
    // shared folder. `xdgRuntimeDir` when it is such a folder; otherwise `tmpBase`/ferrowline-<uid>,
    // created owner-only, and used only when it is a real folder (not a link) owned by this user
    // and closed to others. Nothing (and `error` set) when neither can be had.
    static std::optional<QString> privateFolder(const QByteArray& xdgRuntimeDir, const QString& tmpBase, QString* error);
    // The same from this process's environment ($XDG_RUNTIME_DIR, $TMPDIR or /tmp).
    static std::optional<QString> privateFolder(QString* error);

signals:
    // A request from a later start, delivered from the event loop, never inside the socket's own
    // callback.
    void requestReceived(const QByteArray& request);

private:
    bool forward(const QByteArray& request, int waitMs);
    void accept();

    QString socketPath_;
    QLockFile lock_;
    std::unique_ptr<QLocalServer> server_;
    QString error_;
};

}  // namespace fl::shell
