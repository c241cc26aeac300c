/*
 * Holds keyed rows for a view and changes them in place, so that the view is told of single rows
 * rather than of a whole new list. update first checks that keys are unique and the surviving rows
 * keep their order; then it removes, inserts and compares values, each step relying on the one
 * before, or else it resets. Role Qt::UserRole + i stands for name i in m_roles and value i in a
 * row, which ties data, roleNames and get together.
 */
#include "ui/rowmodel.h"

#include <QSet>

namespace panel {

RowModel::RowModel(const QStringList& roles, QObject* parent)
    : QAbstractListModel(parent), m_roles(roles) {}

int RowModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant RowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const int column = role - Qt::UserRole;
    const QVariantList& values = m_rows[index.row()].values;
    if (column < 0 || column >= values.size()) return {};
    return values[column];
}

QHash<int, QByteArray> RowModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i) names.insert(Qt::UserRole + i, m_roles[i].toUtf8());
    return names;
}

QVariantMap RowModel::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= m_rows.size()) return map;
    for (int i = 0; i < m_roles.size() && i < m_rows[row].values.size(); ++i)
        map.insert(m_roles[i], m_rows[row].values[i]);
    return map;
}

void RowModel::update(const QList<Row>& rows) {
    const int before = count();
    QSet<QString> newKeys;
    bool duplicates = false;
    // A key that occurs twice, in the old list or the new, makes matching by key ambiguous, so it
    // leads to a reset.
    for (const Row& row : rows) {
        if (newKeys.contains(row.key)) duplicates = true;
        newKeys.insert(row.key);
    }
    QSet<QString> oldKeys;
    for (const Row& row : m_rows) {
        if (oldKeys.contains(row.key)) duplicates = true;
        oldKeys.insert(row.key);
    }

    // The rows that stay must keep their order; otherwise start afresh.
    bool sameOrder = !duplicates;
    // j only moves forward, so a surviving key not found from there on has changed its order. Old
    // A B and new B A: A is found at 1, j becomes 2, and nothing is left for B.
    if (sameOrder) {
        qsizetype j = 0;
        for (const Row& row : m_rows) {
            if (!newKeys.contains(row.key)) continue;
            while (j < rows.size() && rows[j].key != row.key) ++j;
            if (j == rows.size()) {
                sameOrder = false;
                break;
            }
            ++j;
        }
    }
    if (!sameOrder) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
        ++resets;
        if (count() != before) emit countChanged();
        return;
    }

    // Removals, from the end so the indexes stay valid.
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        if (newKeys.contains(m_rows[i].key)) continue;
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        m_rows.removeAt(i);
        endRemoveRows();
        ++removes;
    }
    // Insertions in order; then the old rows line up with their new places.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Everything before i matches already, so a mismatch means a new key. Old A C and new A B
        // C: B goes in at 1 and pushes C to 2, where it is found.
        if (i < m_rows.size() && m_rows[i].key == rows[i].key) continue;
        beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
        m_rows.insert(i, rows[i]);
        endInsertRows();
        ++inserts;
    }
    // Changed values, role by role.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Both lists now have the same keys at the same places, so m_rows[i] exists and is the
        // same row. Rows just inserted compare equal and report nothing.
        QList<int> changedRoles;
        const QVariantList& now = rows[i].values;
        const QVariantList& was = m_rows[i].values;
        for (int r = 0; r < now.size(); ++r)
            if (r >= was.size() || now[r] != was[r]) changedRoles.append(Qt::UserRole + r);
        if (changedRoles.isEmpty()) continue;
        m_rows[i] = rows[i];
        const QModelIndex index = this->index(static_cast<int>(i));
        emit dataChanged(index, index, changedRoles);
        ++changes;
    }
    // Sent once after all the steps, and not at all when as many rows came as went.
    if (count() != before) emit countChanged();
}

}  // namespace panel
