// The contrast arithmetic of the transmit logs' text (WCAG 2's relative luminance and contrast
// ratio) and the pen it picks for text that would not read: its drawn text, measured here in
// pixels, reads against the background.
#include "readablecolour.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QTest>

namespace
{
// The least contrast of a word's most contrasting pixel, as this font draws it with this pen.
double drawnContrast(const QFont &font, const QColor &pen, const QColor &background)
{
    const QString word = QStringLiteral("oooo ssss vvvv");
    const QFontMetrics metrics(font);
    QImage image(QSize(metrics.horizontalAdvance(word) + 4, metrics.height() + 4),
                 QImage::Format_RGB32);
    image.fill(background);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(pen);
        painter.drawText(QPointF(2, 2 + metrics.ascent()), word);
    }
    double most = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, contrastRatio(QColor(image.pixel(x, y)), background));
    return most;
}
} // namespace

class ReadableColourTest : public QObject
{
    Q_OBJECT

private slots:
    void contrastRatios_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
        QTest::newRow("the same colour")
            << QColor(0x12, 0x80, 0xfe) << QColor(0x12, 0x80, 0xfe) << 1.0;
        // The lightest grey that reads on white (WCAG's own example figures).
        QTest::newRow("#767676 on white") << QColor(0x76, 0x76, 0x76) << QColor(Qt::white) << 4.54;
        QTest::newRow("#777777 on white") << QColor(0x77, 0x77, 0x77) << QColor(Qt::white) << 4.48;
        // Green weighs most, blue least.
        QTest::newRow("pure green on black") << QColor(0, 255, 0) << QColor(Qt::black) << 15.3;
        QTest::newRow("pure blue on black") << QColor(0, 0, 255) << QColor(Qt::black) << 2.44;
    }
    void contrastRatios()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        QVERIFY2(std::abs(contrastRatio(a, b) - ratio) < 0.01,
                 qPrintable(QString::number(contrastRatio(a, b), 'f', 3)));
    }

    void luminanceEnds()
    {
        QCOMPARE(relativeLuminance(Qt::black), 0.0);
        QCOMPARE(relativeLuminance(Qt::white), 1.0);
    }

    // A pen that reads stays; a pale one on a light background becomes a grey dark enough, a
    // dark one on a dark background a grey light enough: not the far end (black or white),
    // and its drawn text reads.
    void aPenThatWouldNotReadIsReplaced_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("kept");
        QTest::newRow("black on white, kept") << QColor(Qt::black) << QColor(Qt::white) << true;
        QTest::newRow("pale grey on white")
            << QColor(0xa0, 0xa0, 0xa0) << QColor(Qt::white) << false;
        QTest::newRow("pale grey on the classic grey")
            << QColor(0x80, 0x80, 0x80) << QColor(0xd4, 0xd0, 0xc8) << false;
        QTest::newRow("dark grey on black")
            << QColor(0x50, 0x50, 0x50) << QColor(0x10, 0x10, 0x10) << false;
    }
    void aPenThatWouldNotReadIsReplaced()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QFETCH(bool, kept);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(13);
        const QColor pen = readableTextColour(font, 1.0, text, background);
        if (kept) {
            QCOMPARE(pen, text);
            return;
        }
        QVERIFY(pen != text);
        QCOMPARE(pen.red(), pen.green());
        QCOMPARE(pen.green(), pen.blue());
        QVERIFY2(drawnContrast(font, pen, background) >= MinTextContrast, qPrintable(pen.name()));
        QVERIFY2(pen != QColor(Qt::black) && pen != QColor(Qt::white), qPrintable(pen.name()));
        // On the background's far side: darker on light, lighter on dark.
        QCOMPARE(relativeLuminance(pen) < relativeLuminance(background),
                 relativeLuminance(background) > 0.179);
    }
};

QTEST_MAIN(ReadableColourTest)
#include "tst_readablecolour.moc"
