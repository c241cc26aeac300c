#pragma once
// The desktop's own file chooser: the FileChooser of the XDG desktop portal over D-Bus, which
// GNOME and KDE provide and sandboxed installs require. One question at a time; its answer comes
// on the Request object that the call returns. Where no portal answers in time, or it refuses,
// the window draws its own chooser instead (`unavailable`).

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace panel {

class PortalChooser : public QObject {
    Q_OBJECT
public:
    struct Ask {
        QString title;
        bool folder = false;    // a folder instead of files
        bool multiple = false;  // several files at once
        QString startFolder;    // where it opens
        // One filter by name with its glob patterns ("*.jpg"); none: every file.
        QString filterName;
        QStringList patterns;
    };

    explicit PortalChooser(QDBusConnection bus = QDBusConnection::sessionBus(),
                           QObject* parent = nullptr);

    // Asks the portal. Exactly one of chosen, cancelled or unavailable follows, later.
    void open(const Ask& ask);
    bool busy() const { return !m_request.isEmpty() || m_calling; }
    // How long the portal has to take the question before the window's own chooser is drawn.
    static constexpr int kAnswerMs = 3000;

signals:
    void chosen(const QList<QUrl>& urls);
    void cancelled();
    void unavailable();

private slots:
    void onResponse(uint response, const QVariantMap& results);

private:
    void listen(const QString& path);
    void stopListening();
    void giveUp();

    QDBusConnection m_bus;
    QString m_request;  // the Request object's path while an answer is awaited
    bool m_calling = false;
    QTimer m_deadline;
    quint64 m_asked = 0;
};

// The Request object's path that the portal makes for `handleToken` of the connection whose
// unique name is `uniqueName` (":1.42" -> "1_42").
QString portalRequestPath(const QString& uniqueName, const QString& handleToken);

}  // namespace panel
