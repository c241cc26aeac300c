/*
 * Turns SVG path text into painter paths and paints them as named icons in one colour. The icon
 * table is built on first use: small helpers write path text for circles, rounded rectangles and a
 * gear, parseSvgPath reads it through PathReader, and arcTo turns arcs into cubic curves. Painting
 * looks up a name, scales the 24-unit grid to the wanted size and strokes or fills the parts in
 * list order. IconItem does this for a QML item and repaints when its name or colour changes.
 * appIconImage draws its own 256-unit picture through the same parser.
 */
#include "ui/icons.h"

#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>
#include <numbers>

namespace panel {

namespace {

// ---- SVG path data -------------------------------------------------------------------------

class PathReader {
public:
    explicit PathReader(const QString& data) : s(data) {}

    bool atEnd() {
        // Blanks and commas are skipped first, so trailing separators still count as the end.
        skip();
        return i >= s.size();
    }
    bool nextIsNumber() {
        skip();
        if (i >= s.size()) return false;
        const QChar c = s[i];
        return c.isDigit() || c == u'-' || c == u'+' || c == u'.';
    }
    // Reads s[i] without looking at the length, so call it only after atEnd() has returned false,
    // as the loop in parseSvgPath does.
    QChar command() {
        skip();
        return s[i++];
    }
    // Takes one number and leaves i on the character after it. A second dot or a new sign ends it,
    // so "1.5.5" reads as 1.5 and then .5, and "1.5-2" as 1.5 and then -2.
    bool number(double* out) {
        skip();
        const qsizetype start = i;
        if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) ++i;
        bool dot = false, digits = false;
        while (i < s.size() && (s[i].isDigit() || (s[i] == u'.' && !dot))) {
            if (s[i] == u'.')
                dot = true;
            else
                digits = true;
            ++i;
        }
        // An exponent counts only after a digit; the sign inside "2e-3" belongs to the same
        // number.
        if (digits && i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
            ++i;
            if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) ++i;
            while (i < s.size() && s[i].isDigit()) ++i;
        }
        if (!digits) return false;
        bool ok = false;
        *out = s.mid(start, i - start).toDouble(&ok);
        return ok;
    }
    // Arc flags may be written without separators ("a4 4 0 0110 0").
    bool flag(bool* out) {
        skip();
        if (i < s.size() && (s[i] == u'0' || s[i] == u'1')) {
            *out = s[i++] == u'1';
            return true;
        }
        return false;
    }

private:
    void skip() {
        while (i < s.size() && (s[i].isSpace() || s[i] == u',')) ++i;
    }
    // A reference, not a copy: the text must outlive the reader.
    const QString& s;
    qsizetype i = 0;
};

// An elliptical arc from the current point to `to`, as cubic curves (SVG endpoint form).
void arcTo(QPainterPath& path, double rx, double ry, double rotationDeg, bool large, bool sweep,
           QPointF to) {
    const QPointF from = path.currentPosition();
    // An arc that ends where it starts draws nothing, which is why a full circle has to be written
    // as two arcs.
    if (from == to) return;
    rx = std::abs(rx);
    ry = std::abs(ry);
    if (rx == 0 || ry == 0) {
        path.lineTo(to);
        return;
    }
    const double phi = rotationDeg * std::numbers::pi / 180;
    const double cp = std::cos(phi), sp = std::sin(phi);
    // Half the chord, then turned into the ellipse's own axes: with the chord's middle as origin
    // the start is (x1, y1) and the end (-x1, -y1).
    const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
    const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
    // Above 1 the radii are too short to span the chord, and both grow by the same factor until
    // they just do. Radius 5 with ends 20 apart gives 100 / 25 = 4, so the radius becomes 10.
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // Rounding can push num slightly below zero when the radii only just fit; the clamp keeps the
    // square root from giving NaN.
    double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
    // Two ellipses pass through both ends, with centres on opposite sides of the chord; the two
    // flags together pick one.
    if (large == sweep) coef = -coef;
    const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
    const double cx = cp * cx1 - sp * cy1 + (from.x() + to.x()) / 2;
    const double cy = sp * cx1 + cp * cy1 + (from.y() + to.y()) / 2;
    // The signed angle from u to v, between -pi and pi.
    auto angle = [](double ux, double uy, double vx, double vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
    double delta = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    // The angle found may run the wrong way round, so a full turn is added or taken off to match
    // the sweep flag. With y pointing down, sweep means clockwise on the screen.
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;

    // One cubic covers at most a quarter turn, which keeps it close to the true ellipse. A half
    // turn gives 2 segments and k = 4/3 * tan(pi/8), about 0.552.
    const int segments = static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2)));
    const double step = delta / segments;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    // Works on the unit circle at angle t, shifted by (ox, oy), then applies the radii, the
    // rotation and the centre. The offsets used below run along the tangent, so neighbouring
    // segments join smoothly.
    auto point = [&](double t, double ox, double oy) {
        const double x = rx * (std::cos(t) + ox), y = ry * (std::sin(t) + oy);
        return QPointF(cp * x - sp * y + cx, sp * x + cp * y + cy);
    };
    double t = theta1;
    for (int n = 0; n < segments; ++n) {
        const double t2 = t + step;
        const QPointF c1 = point(t, -k * std::sin(t), k * std::cos(t));
        const QPointF c2 = point(t2, k * std::sin(t2), -k * std::cos(t2));
        // The last segment ends on the given point itself, so rounding leaves no gap before the
        // next command.
        const QPointF end = n == segments - 1 ? to : point(t2, 0, 0);
        path.cubicTo(c1, c2, end);
        t = t2;
    }
}

// ---- The icons -----------------------------------------------------------------------------

QString circle(double cx, double cy, double r) {
    // Two half-turn arcs from the leftmost point and back. circle(12, 12, 10) starts at (2, 12),
    // goes 20 to the right and then 20 back.
    return QStringLiteral("M%1 %2a%3 %3 0 1 0 %4 0a%3 %3 0 1 0 %5 0z")
        .arg(cx - r)
        .arg(cy)
        .arg(r)
        .arg(2 * r)
        .arg(-2 * r);
}

QString roundRect(double x1, double y1, double x2, double y2, double r) {
    // Runs clockwise from the end of the top left corner, with a quarter arc at each corner.
    // roundRect(3, 4, 21, 16.5, 1.6) starts at (4.6, 4) and draws its top edge to x = 19.4. The
    // radius should be at most half the shorter side, or the edges run backwards.
    return QStringLiteral(
               "M%1 %2H%3a%5 %5 0 0 1 %5 %5V%4a%5 %5 0 0 1 -%5 %5H%1a%5 %5 0 0 1 -%5 -%5V%6"
               "a%5 %5 0 0 1 %5 -%5z")
        .arg(x1 + r)
        .arg(y1)
        .arg(x2 - r)
        .arg(y2 - r)
        .arg(r)
        .arg(y1 + r);
}

// A gear of eight teeth around (12, 12).
QString gear() {
    QString d;
    const double outer = 10.2, inner = 7.6;
    // Each tooth has four points: up from the inner radius, along the tip, and down again. The
    // first tooth starts at -14 degrees on radius 7.6, which is (19.374, 10.161); the line from
    // one tooth to the next forms the gap.
    for (int i = 0; i < 8; ++i) {
        const double c = i * 45.0;
        const double angles[] = {c - 14, c - 8, c + 8, c + 14};
        const double radii[] = {inner, outer, outer, inner};
        for (int j = 0; j < 4; ++j) {
            const double a = angles[j] * std::numbers::pi / 180;
            d += QStringLiteral("%1%2 %3 ")
                     .arg(QChar(i == 0 && j == 0 ? u'M' : u'L'))
                     .arg(12 + radii[j] * std::cos(a), 0, 'f', 3)
                     .arg(12 + radii[j] * std::sin(a), 0, 'f', 3);
        }
    }
    return d + u'z';
}

// The width is 0 because paintIcon uses it for strokes alone.
IconPart fill(const QString& d) {
    return {false, 0, parseSvgPath(d)};
}
IconPart stroke(const QString& d, double width = 2) {
    return {true, width, parseSvgPath(d)};
}

const QString kDocument = QStringLiteral("M6.5 2.8h8l4.7 4.7v13.7H6.5z");
const QString kDocumentFold = QStringLiteral("M14.5 2.8v4.7h4.7");
const QString kFolderOutline = QStringLiteral(
    "M3 6.5a1.5 1.5 0 0 1 1.5-1.5h5l2 2h8a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5h-15"
    "a1.5 1.5 0 0 1-1.5-1.5z");
// Given in absolute position around (12, 12), so it can be appended to the circles below as a
// further subpath.
const QString kPlus = QStringLiteral("M11 7h2v4h4v2h-4v4h-2v-4H7v-2h4z");

// Outlines joined with + into one fill are painted under the even-odd rule, so an area inside two
// of them becomes a hole. Separate list entries are painted over each other instead. Each joined
// piece must begin with an absolute M.
QHash<QString, QList<IconPart>> buildIcons() {
    QHash<QString, QList<IconPart>> icons;
    icons["settings"] = {stroke(gear(), 1.8), stroke(circle(12, 12, 3.2), 1.8)};
    // The inner rectangle lies 2 units inside the outer one and cuts out the screen, leaving a
    // frame.
    icons["computer"] = {fill(roundRect(3, 4, 21, 16.5, 1.6) + roundRect(5, 6, 19, 14.5, 0.2)),
                         fill(roundRect(1.5, 18.5, 22.5, 20.5, 1))};
    icons["add_circle"] = {fill(circle(12, 12, 10) + kPlus)};
    // The two circles leave a ring 2 units wide. The plus lies inside both circles and itself,
    // three outlines, so it is filled again; in add_circle above it lies inside two and is cut
    // out.
    icons["add_circle_outline"] = {fill(circle(12, 12, 10) + circle(12, 12, 8) + kPlus)};
    icons["remove_circle_outline"] = {
        fill(circle(12, 12, 10) + circle(12, 12, 8) + "M7 11h10v2H7z")};
    icons["more_vert"] = {fill(circle(12, 5.5, 2) + circle(12, 12, 2) + circle(12, 18.5, 2))};
    icons["lock"] = {fill(roundRect(5, 10, 19, 21, 2) + circle(12, 15.5, 1.7)),
                     stroke("M8 10V7.5a4 4 0 0 1 8 0V10")};
    icons["arrow_forward"] = {stroke("M4.5 12h14.5M13 6l6 6-6 6")};
    // The arc runs clockwise from (19, 12) around (12, 12) to (16.95, 7.05), seven eighths of a
    // turn, and the filled triangle is the arrow head.
    icons["refresh"] = {stroke("M19 12a7 7 0 1 1-2.05-4.95"), fill("M20 3.5v6h-6z")};
    icons["arrow_back"] = {stroke("M19.5 12H5M11 6l-6 6 6 6")};
    icons["chevron_right"] = {stroke("M9.5 6l6 6-6 6")};
    icons["arrow_upward"] = {stroke("M12 19.5V5M6 11l6-6 6 6")};
    icons["home"] = {stroke("M4 10.5L12 4l8 6.5V20h-5.5v-6h-5v6H4z")};
    icons["upload"] = {stroke("M12 16V5M7 10l5-5 5 5M5 19.5h14")};
    icons["download"] = {stroke("M12 4v11M7 10l5 5 5-5M5 19.5h14")};
    icons["image"] = {stroke(roundRect(3.5, 3.5, 20.5, 20.5, 2)),
                      fill("M6.5 17.5l3.5-4.5 2.5 3 3.5-4.5 4 6z" + circle(8.7, 8.7, 1.6))};
    icons["videocam"] = {fill(roundRect(2, 6, 16, 18, 2) + "M17 10.5l5-3.5v10l-5-3.5z")};
    // The page outline and its fold, then the three letters as thin strokes.
    icons["pdf"] = {stroke(kDocument + kDocumentFold, 1.6),
                    stroke("M8 18v-6h1.5a1.5 1.5 0 0 1 0 3H8"
                           "M11.2 12h.9c1.4 0 2.1 1.2 2.1 3s-.7 3-2.1 3h-.9z"
                           "M17.7 12h-2.2v6M15.5 15h1.8",
                           1.2)};
    icons["archive"] = {stroke(kFolderOutline, 1.8),
                        fill("M13 7h2v2h-2zM11 9h2v2h-2zM13 11h2v2h-2zM11 13h2v2h-2z"
                             "M12.2 15h2.6v3h-2.6z")};
    icons["file"] = {stroke(kDocument + kDocumentFold, 1.8)};
    icons["description"] = {stroke(kDocument + kDocumentFold, 1.8),
                            stroke("M9.5 12.5h6M9.5 16.5h6", 1.6)};
    icons["folder"] = {
        fill("M3 6a2 2 0 0 1 2-2h5l2 2h7a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5"
             "a2 2 0 0 1-2-2z")};
    icons["share"] = {stroke(circle(18, 5, 2.6) + circle(6, 12, 2.6) + circle(18, 19, 2.6), 1.8),
                      stroke("M8.3 10.7l7.4-4.4M8.3 13.3l7.4 4.4", 1.8)};
    icons["delete_outline"] = {
        stroke("M4 6.5h16M9.5 6.5V4h5v2.5M6.5 6.5l1 14h9l1-14"
               "M10.2 10.5v6M13.8 10.5v6",
               1.8)};
    icons["language"] = {stroke(circle(12, 12, 9.5) +
                                    "M12 2.5a4.5 9.5 0 0 1 0 19a4.5 9.5 0 0 1 0-19z"
                                    "M2.5 12h19M4 7.5h16M4 16.5h16",
                                1.6)};
    icons["move_to_inbox"] = {
        stroke(roundRect(3.5, 3.5, 20.5, 20.5, 2) + "M3.5 14h4.5l1.5 2.5h5l1.5-2.5h4.5", 1.8),
        stroke("M12 6.5v6.5M9 10l3 3 3-3", 1.8)};
    // Three quarters of a ring: the searching spinner, turned by the page.
    icons["progress_activity"] = {stroke("M12 3a9 9 0 1 1-9 9", 2.4)};
    icons["photo_library"] = {stroke("M3.5 7v11a2.5 2.5 0 0 0 2.5 2.5h11", 1.8),
                              stroke(roundRect(7.5, 3.5, 20.5, 16.5, 1.8), 1.8),
                              fill("M10 14l2.5-3.5 2 2.5 2-2.5 2.5 3.5z")};
    icons["close"] = {stroke("M6.5 6.5l11 11M17.5 6.5l-11 11")};
    // Lines of writing: a text to send.
    icons["notes"] = {stroke("M4.5 6.5h15M4.5 12h15M4.5 17.5h9", 1.8)};
    // The blank at the end of the first string below matters: without it "1.5" and "1.5" would
    // join to "1.51.5" and read as 1.51 and .5.
    icons["content_copy"] = {
        stroke(roundRect(9, 8, 20, 21, 2) +
                   "M15.5 8V5.5a1.5 1.5 0 0 0-1.5-1.5H5.5A1.5 1.5 0 0 0 4 5.5V15a1.5 "
                   "1.5 0 0 0 1.5 1.5H9",
               1.8)};
    icons["error_outline"] = {
        fill(circle(12, 12, 10) + circle(12, 12, 8) + "M11 7h2v6h-2z" + circle(12, 16, 1.2))};
    return icons;
}

const QHash<QString, QList<IconPart>>& icons() {
    // Built at the first call and kept until exit, so path text is parsed once and references into
    // the table stay valid.
    static const auto table = buildIcons();
    return table;
}

}  // namespace

// On an error the result is the path built up to there, with nothing to tell the caller that it
// was cut short.
QPainterPath parseSvgPath(const QString& data) {
    QPainterPath path;
    PathReader r(data);
    // The point is tracked here because relative coordinates, H and V need it. lastControl has a
    // meaning only when lastCommand is a curve of the same kind.
    QPointF current, start, lastControl;
    QChar lastCommand;
    while (!r.atEnd()) {
        QChar cmd = r.command();
        // A number with no command to belong to, such as one after Z, ends the parsing here.
        if (!cmd.isLetter()) break;
        const bool rel = cmd.isLower();
        const QChar up = cmd.toUpper();
        // current changes only once a whole set of values has been read, so all points of a
        // relative curve are offset from the start of that curve.
        auto pt = [&](double x, double y) {
            return rel ? QPointF(current.x() + x, current.y() + y) : QPointF(x, y);
        };
        bool first = true;
        // One command letter may be followed by several sets of values; each pass reads one set,
        // as in "l30-30 30 30", which is two lines.
        do {
            double a[7];
            auto read = [&](int n) {
                for (int k = 0; k < n; ++k)
                    if (!r.number(&a[k])) return false;
                return true;
            };
            if (up == u'Z') {
                path.closeSubpath();
                // A relative command after Z is offset from the start of the closed subpath. Z
                // takes no values, so it leaves the loop at once.
                current = start;
                break;
            } else if (up == u'M') {
                if (!read(2)) return path;
                current = pt(a[0], a[1]);
                // Only the first pair after M opens a subpath; further pairs are lines and leave
                // start alone.
                if (first) {
                    path.moveTo(current);
                    start = current;
                } else {
                    path.lineTo(current);
                }
            } else if (up == u'L') {
                if (!read(2)) return path;
                current = pt(a[0], a[1]);
                path.lineTo(current);
            } else if (up == u'H') {
                if (!read(1)) return path;
                current.setX(rel ? current.x() + a[0] : a[0]);
                path.lineTo(current);
            } else if (up == u'V') {
                if (!read(1)) return path;
                current.setY(rel ? current.y() + a[0] : a[0]);
                path.lineTo(current);
            } else if (up == u'C' || up == u'S') {
                QPointF c1;
                if (up == u'C') {
                    if (!read(6)) return path;
                    c1 = pt(a[0], a[1]);
                    // Moves the second control point and the end to a[0] to a[3], where S has them
                    // already, so the code below serves both.
                    a[0] = a[2], a[1] = a[3], a[2] = a[4], a[3] = a[5];
                } else {
                    if (!read(4)) return path;
                    const QChar prev = lastCommand.toUpper();
                    // S mirrors the previous second control point through the current point, for a
                    // smooth join. In the D of "pdf" the first curve has its control at (14.2,
                    // 13.2) and ends at (14.2, 15), so the next starts with (14.2, 16.8). After
                    // any other command the current point itself is used.
                    c1 = (prev == u'C' || prev == u'S') ? 2 * current - lastControl : current;
                }
                const QPointF c2 = pt(a[0], a[1]);
                const QPointF end = pt(a[2], a[3]);
                path.cubicTo(c1, c2, end);
                lastControl = c2;
                current = end;
            } else if (up == u'Q' || up == u'T') {
                QPointF c;
                QPointF end;
                if (up == u'Q') {
                    if (!read(4)) return path;
                    c = pt(a[0], a[1]);
                    end = pt(a[2], a[3]);
                } else {
                    if (!read(2)) return path;
                    const QChar prev = lastCommand.toUpper();
                    c = (prev == u'Q' || prev == u'T') ? 2 * current - lastControl : current;
                    end = pt(a[0], a[1]);
                }
                path.quadTo(c, end);
                lastControl = c;
                current = end;
            } else if (up == u'A') {
                bool large = false, sweep = false;
                // The order of these reads is the order in the text. The flags need flag(): in
                // "0110" it takes 0 and 1 and leaves 10 as x, where number() would swallow all
                // four digits.
                if (!r.number(&a[0]) || !r.number(&a[1]) || !r.number(&a[2]) || !r.flag(&large) ||
                    !r.flag(&sweep) || !r.number(&a[3]) || !r.number(&a[4]))
                    return path;
                const QPointF end = pt(a[3], a[4]);
                arcTo(path, a[0], a[1], a[2], large, sweep, end);
                current = end;
            } else {
                return path;
            }
            lastCommand = cmd;
            first = false;
        } while (r.nextIsNumber());
        // Needed for Z, which breaks out before the assignment above; an S or T after it must not
        // mirror an old control point.
        lastCommand = cmd;
    }
    return path;
}

const QList<IconPart>& iconParts(const QString& name) {
    static const QList<IconPart> none;
    // Both the table entry and the empty list are static, so the returned reference stays valid
    // after the call.
    const auto it = icons().constFind(name);
    return it == icons().constEnd() ? none : *it;
}

QStringList iconNames() {
    QStringList names = icons().keys();
    // A hash gives its keys in no fixed order; sorting makes the list the same each time.
    names.sort();
    return names;
}

void paintIcon(QPainter* painter, const QString& name, const QColor& color, double size) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Scales stroke widths along with the shapes: at size 48 a width of 2 becomes 4. An unknown
    // name has no parts and paints nothing.
    painter->scale(size / 24.0, size / 24.0);
    for (const IconPart& part : iconParts(name)) {
        if (part.stroke) {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(color, part.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->drawPath(part.path);
        } else {
            // The table is const, so the fill rule is set on a copy; the holes in the glyphs
            // depend on it.
            QPainterPath path = part.path;
            path.setFillRule(Qt::OddEvenFill);
            painter->setPen(Qt::NoPen);
            painter->setBrush(color);
            painter->drawPath(path);
        }
    }
    painter->restore();
}

IconItem::IconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setImplicitWidth(24);
    setImplicitHeight(24);
}

void IconItem::setName(const QString& name) {
    // Setting the same name again sends no signal and causes no repaint.
    if (name == m_name) return;
    m_name = name;
    emit nameChanged();
    update();
}

void IconItem::setColor(const QColor& color) {
    if (color == m_color) return;
    m_color = color;
    emit colorChanged();
    update();
}

void IconItem::paint(QPainter* painter) {
    // The icon stays square and centred: an item of 40 x 24 gets a side of 24 and is moved 8 to
    // the right.
    const double side = std::min(width(), height());
    painter->translate((width() - side) / 2, (height() - side) / 2);
    paintIcon(painter, m_name, m_color, side);
}

QImage appIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the area around the tile must be cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    // The same drawing as packaging/tidewright.svg.
    QLinearGradient tile(0, 16, 0, 240);
    tile.setColorAt(0, QColor(0x4D8BFF));
    tile.setColorAt(1, QColor(0x1F4FC4));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 52, 52);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 18, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The s commands mirror the curve before them: the first arch has its second control at (90,
    // 140) and ends at (109, 158), so the next begins towards (128, 176) and the wave has no kink.
    p.drawPath(parseSvgPath("M52 158c19-18 38-18 57 0s38 18 57 0s30-16 38-10"));
    p.setPen(QPen(QColor(255, 255, 255, 170), 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(parseSvgPath("M60 196c16-13 32-13 48 0s32 13 48 0s28-12 40-6"));
    p.setPen(QPen(Qt::white, 18, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(parseSvgPath("M128 124V54M98 84l30-30 30 30"));
    return image;
}

}  // namespace panel
