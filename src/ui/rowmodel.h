#pragma once
// A list model of keyed rows for QML. update() brings it to a new list with the smallest change
// it can find: rows removed and inserted by key, dataChanged for the roles that differ, and a
// reset only when the surviving rows changed their order.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>

namespace panel {

class RowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the bridge")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    struct Row {
        QString key;          // identifies the row across updates
        QVariantList values;  // one value per role, in the order of the role names
    };

    explicit RowModel(const QStringList& roles, QObject* parent = nullptr);

    void update(const QList<Row>& rows);
    int count() const { return static_cast<int>(m_rows.size()); }
    // The row as a map of role name to value (empty for a bad index).
    Q_INVOKABLE QVariantMap get(int row) const;
    int roleIndex(const QString& role) const { return static_cast<int>(m_roles.indexOf(role)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // What the last updates did, for tests.
    int resets = 0;
    int inserts = 0;
    int removes = 0;
    int changes = 0;

signals:
    void countChanged();

private:
    QStringList m_roles;
    QList<Row> m_rows;
};

}  // namespace panel
