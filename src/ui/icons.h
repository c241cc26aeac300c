#pragma once
// The window's icon set: small outline and filled glyphs on a 24 x 24 grid, described as SVG
// path data and painted with QPainter, so they take any colour and stay sharp at every size.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>

namespace panel {

// Parses SVG path data (M L H V C S Q T A Z, absolute and relative). Stops at the first error.
QPainterPath parseSvgPath(const QString& data);

struct IconPart {
    bool stroke = false;  // a stroked outline (round caps and joins) instead of a filled area
    double width = 0;     // stroke width on the 24-unit grid
    QPainterPath path;    // fills use the even-odd rule
};

// The parts of an icon by name; empty for an unknown name.
const QList<IconPart>& iconParts(const QString& name);
QStringList iconNames();

// Paints the named icon into the square `size` x `size` at the painter's origin.
void paintIcon(QPainter* painter, const QString& name, const QColor& color, double size);

// `Icon { name: "share"; color: ...; width: 24; height: 24 }` in QML.
class IconItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(Icon)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
    explicit IconItem(QQuickItem* parent = nullptr);
    QString name() const { return m_name; }
    void setName(const QString& name);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
};

// The application's own icon (a rounded tile with a wave and an arrow), for the window.
QImage appIconImage(int size);

}  // namespace panel
