#include "readablecolour.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

// Words for measuring the contrast of drawn text: of round letters and v, whose anti-aliased
// strokes fill no whole pixel, so that their darkest pixel is lighter than the pen by more than
// that of letters with straight stems. A line of text has at least one such letter, or better.
constexpr const char *ContrastProbes[] = {"oooo", "ssss", "eeee", "aaaa", "cccc", "vvvv"};
// The drawn text's least contrast, with a margin for glyphs that fall on other pixel offsets.
constexpr double MinDrawnContrast = MinTextContrast + 0.1;

// The least contrast of the probe words as drawn in this font with this pen: for each word, its
// pixel farthest in contrast from the background.
double drawnContrast(const QFont &font, qreal devicePixelRatio, const QColor &pen,
                     const QColor &background)
{
    const QFontMetrics metrics(font);
    double least = std::numeric_limits<double>::max();
    for (const char *word : ContrastProbes) {
        const QString probe = QString::fromLatin1(word);
        const QSize size(metrics.horizontalAdvance(probe) + 4, metrics.height() + 4);
        QImage image(size * devicePixelRatio, QImage::Format_RGB32);
        image.setDevicePixelRatio(devicePixelRatio);
        image.fill(background);
        {
            QPainter painter(&image);
            painter.setFont(font);
            painter.setPen(pen);
            painter.drawText(QPointF(2, 2 + metrics.ascent()), probe);
        }
        double most = 1;
        for (int y = 0; y < image.height(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                most = std::max(most, contrastRatio(QColor(row[x]), background));
        }
        least = std::min(least, most);
    }
    return least;
}

} // namespace

double relativeLuminance(const QColor &colour)
{
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableTextColour(const QFont &font, qreal devicePixelRatio, const QColor &text,
                          const QColor &background)
{
    const auto reads = [&](const QColor &pen) {
        return drawnContrast(font, devicePixelRatio, pen, background) >= MinDrawnContrast;
    };
    if (reads(text))
        return text;
    // Black gives the most contrast on backgrounds above this luminance, white below it.
    const bool lightBackground = relativeLuminance(background) > 0.179;
    int readable = lightBackground ? 0 : 255;
    int unreadable = lightBackground ? 255 : 0;
    // Contrast grows steadily from the background's side to the far end.
    while (std::abs(readable - unreadable) > 1) {
        const int middle = (readable + unreadable) / 2;
        if (reads(QColor(middle, middle, middle)))
            readable = middle;
        else
            unreadable = middle;
    }
    return QColor(readable, readable, readable);
}
