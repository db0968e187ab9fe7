// Text that reads against its background, measured as drawn: the contrast arithmetic of WCAG 2
// and the pen that gives drawn text the least contrast wanted.
#ifndef READABLECOLOUR_H
#define READABLECOLOUR_H

#include <QColor>
#include <QFont>

// The least contrast of text against its background (the WCAG AA level for text).
inline constexpr double MinTextContrast = 4.5;

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
double relativeLuminance(const QColor &colour);
// The contrast ratio of two colours, 1 (the same luminance) to 21 (black on white).
double contrastRatio(const QColor &a, const QColor &b);

// The text colour as given where its drawn text reads against the background (at least
// MinTextContrast); otherwise (a disabled widget's pale grey) the grey nearest the background
// whose drawn text still reads: darker on a light background, lighter on a dark one. Measured
// as drawn: anti-aliased strokes are lighter than the pen, so the pen needs a margin that
// depends on the font and how the platform renders it. Draws text: worth keeping the result.
QColor readableTextColour(const QFont &font, qreal devicePixelRatio, const QColor &text,
                          const QColor &background);

#endif // READABLECOLOUR_H
