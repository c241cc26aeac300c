#pragma once
// Light and dark colour schemes made from one seed colour: tonal palettes that keep the seed's
// hue and set lightness by tone (CIE L*), in the manner of Material 3.

#include <QColor>
#include <QVariantMap>

namespace panel {

// The colour of `seedHue`/`chroma` at lightness `tone` (0..100), brought into sRGB by lowering
// the chroma as far as needed.
QColor toneColor(double hueDegrees, double chroma, double tone);
// Hue (degrees) and chroma of a colour in CIE LCh(ab).
void hueChroma(const QColor& color, double* hueDegrees, double* chroma);

// Named roles: primary, onPrimary, primaryContainer, onPrimaryContainer, secondaryContainer,
// onSecondaryContainer, surface, surfaceContainer, surfaceContainerHigh, onSurface,
// surfaceVariant, onSurfaceVariant, outline, outlineVariant, error, onError, errorContainer,
// onErrorContainer, scrim.
QVariantMap colorScheme(const QColor& seed, bool dark);

}  // namespace panel
