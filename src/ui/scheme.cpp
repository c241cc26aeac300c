/*
 * Derives the colours of a light or dark interface from one seed colour. colorScheme has hueChroma
 * measure the seed, then asks toneColor for that hue at fixed lightness steps; the two convert
 * between sRGB and L*a*b* in opposite directions, by way of linear RGB and XYZ. A colour that sRGB
 * cannot hold gives up chroma while hue and lightness stay, so the lightness gap between a surface
 * and its text hardly depends on the seed.
 */
#include "ui/scheme.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace panel {

namespace {

// D65 white point.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The sRGB curve: a straight line near black, a power above it. 0.5 becomes about 0.214;
// fromLinear goes the other way.
double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double fromLinear(double c) {
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
// Below d³, about 0.0089, a straight line replaces the cube root, whose slope would grow without
// bound towards 0. labFInv has to switch at the matching point, d.
double labF(double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}
double labFInv(double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
}

// Linear sRGB of an L*a*b* colour.
void labToLinearRgb(double l, double a, double b, double rgb[3]) {
    // Lightness alone sets fy, and so y: l = 50 gives fy = 66/116, about 0.569, and y about 0.184.
    // a shifts only x, and b only z.
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
    rgb[0] = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    rgb[1] = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    rgb[2] = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
}

// The slack absorbs rounding in the matrices; without it, white or black could count as outside by
// a hair.
bool inGamut(const double rgb[3]) {
    constexpr double eps = 1e-4;
    return std::all_of(rgb, rgb + 3, [](double c) { return c >= -eps && c <= 1 + eps; });
}

// The inner clamp takes off the slack that inGamut allows, the outer one any rounding in the
// curve.
QColor fromLinearRgb(const double rgb[3]) {
    auto channel = [](double c) {
        return std::clamp(fromLinear(std::clamp(c, 0.0, 1.0)), 0.0, 1.0);
    };
    return QColor::fromRgbF(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

}  // namespace

void hueChroma(const QColor& color, double* hueDegrees, double* chroma) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()),
                 b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    const double a = 500 * (fx - fy), bb = 200 * (fy - fz);
    *chroma = std::hypot(a, bb);
    // atan2 gives -180 to 180 degrees, and negative angles are moved up: -90 becomes 270. For a
    // grey, a and bb are close to 0, so its hue rests on rounding.
    double h = std::atan2(bb, a) * 180 / std::numbers::pi;
    if (h < 0) h += 360;
    *hueDegrees = h;
}

// `tone` is the L* lightness, 0 to 100. The chroma is a wish: it is lowered as far as needed for
// the colour to fit.
QColor toneColor(double hueDegrees, double chroma, double tone) {
    const double hr = hueDegrees * std::numbers::pi / 180;
    double rgb[3];
    labToLinearRgb(tone, chroma * std::cos(hr), chroma * std::sin(hr), rgb);
    if (inGamut(rgb)) return fromLinearRgb(rgb);
    // Largest chroma that stays in gamut, by bisection.
    double lo = 0, hi = chroma;
    // lo stays inside the gamut, since chroma 0 is a grey, and hi outside. Thirty halvings narrow
    // a range of 48 to less than a millionth.
    for (int i = 0; i < 30; ++i) {
        const double mid = (lo + hi) / 2;
        labToLinearRgb(tone, mid * std::cos(hr), mid * std::sin(hr), rgb);
        (inGamut(rgb) ? lo : hi) = mid;
    }
    // rgb still holds the last mid tried, which may lie outside, so the colour is worked out again
    // from lo.
    labToLinearRgb(tone, lo * std::cos(hr), lo * std::sin(hr), rgb);
    return fromLinearRgb(rgb);
}

QVariantMap colorScheme(const QColor& seed, bool dark) {
    double hue = 0, chroma = 0;
    hueChroma(seed, &hue, &chroma);
    // A dull seed is lifted so that the primary colours stay colourful: chroma 10 becomes 48,
    // while 90 stays 90.
    const double primaryChroma = std::max(chroma, 48.0);
    auto primary = [&](double t) { return toneColor(hue, primaryChroma, t); };
    auto secondary = [&](double t) { return toneColor(hue, 16, t); };
    auto neutral = [&](double t) { return toneColor(hue, 4, t); };
    auto variant = [&](double t) { return toneColor(hue, 8, t); };
    // Hue and chroma are fixed here, so errors look the same whatever the seed.
    auto error = [&](double t) { return toneColor(35, 80, t); };

    QVariantMap s;
    // Both variants are computed and `dark` picks one. Tones go in pairs kept far apart: primary
    // 40 under onPrimary 100 in light, 80 under 20 in dark, a gap of 60 in both. Changing one tone
    // means checking its partner.
    auto set = [&](const char* role, const QColor& light, const QColor& darkColor) {
        s.insert(QLatin1String(role), dark ? darkColor : light);
    };
    set("primary", primary(40), primary(80));
    set("onPrimary", primary(100), primary(20));
    set("primaryContainer", primary(90), primary(30));
    set("onPrimaryContainer", primary(10), primary(90));
    set("secondaryContainer", secondary(90), secondary(30));
    set("onSecondaryContainer", secondary(10), secondary(90));
    set("surface", neutral(98), neutral(6));
    set("surfaceContainer", neutral(94), neutral(12));
    set("surfaceContainerHigh", neutral(92), neutral(17));
    set("onSurface", neutral(10), neutral(90));
    set("surfaceVariant", variant(90), variant(30));
    set("onSurfaceVariant", variant(30), variant(80));
    set("outline", variant(50), variant(60));
    set("outlineVariant", variant(80), variant(30));
    set("error", error(40), error(80));
    set("onError", error(100), error(20));
    set("errorContainer", error(90), error(30));
    set("onErrorContainer", error(10), error(90));
    set("scrim", QColor(0, 0, 0), QColor(0, 0, 0));
    // Snack bars: the scheme turned round.
    set("inverseSurface", neutral(20), neutral(90));
    set("inverseOnSurface", neutral(95), neutral(20));
    set("inversePrimary", primary(80), primary(40));
    return s;
}

}  // namespace panel
