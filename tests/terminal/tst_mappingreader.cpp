// The mapping checks' free functions, by name: parseDuration (durations as files, requests and
// options write them) and keyNameOf (the name a recorded key step gives a code), the latter
// read back by the key step's own check.
#include "mappingreader.h"

#include <QTest>

Q_DECLARE_METATYPE(std::optional<qint64>)

class MappingReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void parseDuration_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("ms");
        const std::optional<qint64> none;
        QTest::newRow("milliseconds") << "250ms" << std::optional<qint64>(250);
        QTest::newRow("seconds") << "2s" << std::optional<qint64>(2000);
        QTest::newRow("a fraction of a second") << "1.5s" << std::optional<qint64>(1500);
        QTest::newRow("minutes") << "2m" << std::optional<qint64>(120000);
        QTest::newRow("zero") << "0ms" << std::optional<qint64>(0);
        QTest::newRow("blanks around and before the unit")
            << " 3 s\t" << std::optional<qint64>(3000);
        // Rounded to the nearest millisecond, halves away from zero.
        QTest::newRow("half a millisecond rounds up") << "0.5ms" << std::optional<qint64>(1);
        QTest::newRow("under half rounds down") << "0.4999ms" << std::optional<qint64>(0);
        QTest::newRow("a thousandth of a second") << "0.001s" << std::optional<qint64>(1);
        // Past any limit a caller sets, without overflowing: at most 10^15 ms.
        QTest::newRow("just under the cap")
            << "999999999999999ms" << std::optional<qint64>(999999999999999);
        QTest::newRow("at the cap") << "1000000000000s" << std::optional<qint64>(1000000000000000);
        QTest::newRow("over the cap")
            << "1000000000001s" << std::optional<qint64>(1000000000000000);
        QTest::newRow("far over the cap")
            << "99999999999999999999999999m" << std::optional<qint64>(1000000000000000);
        QTest::newRow("no unit") << "5" << none;
        QTest::newRow("an unknown unit") << "1h" << none;
        QTest::newRow("a unit in capitals") << "5MS" << none;
        QTest::newRow("negative") << "-1s" << none;
        QTest::newRow("no digit after the point") << "1.s" << none;
        QTest::newRow("no digit before the point") << ".5s" << none;
        QTest::newRow("an exponent") << "1e3ms" << none;
        QTest::newRow("two numbers") << "1s 2s" << none;
        QTest::newRow("empty") << "" << none;
    }
    void parseDuration()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, ms);
        const std::optional<Milliseconds> parsed = ::parseDuration(text);
        QCOMPARE(parsed.has_value(), ms.has_value());
        if (ms)
            QCOMPARE(qint64(parsed->count()), *ms);
    }

    void keyNameOf_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name"); // empty: none
        const std::pair<int, const char *> named[] = {
            {13, "Enter"}, {8, "Backspace"}, {27, "Escape"}, {210, "Up"}, {211, "Down"},
            {212, "Left"}, {213, "Right"},   {200, "F1"},    {201, "F2"}, {202, "F3"},
            {203, "F4"},   {222, "F8"},      {220, "F9"}};
        for (const auto &[code, name] : named)
            QTest::addRow("%d is %s", code, name) << code << QString::fromLatin1(name);
        // Codes that no named key sends: typed characters, keys the terminal does not have.
        for (int code : {0, 9, 10, 32, 97, 127, 199, 204, 209, 214, 221, 223, 255})
            QTest::addRow("%d has no name", code) << code << QString();
    }
    void keyNameOf()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        const std::optional<QString> found = ::keyNameOf(static_cast<unsigned char>(code));
        QCOMPARE(found.value_or(QString()), name);
    }

    // Every name keyNameOf gives is one a key step takes, and presses the code it was given
    // for; every code without a name is written as its number, which a key step takes too.
    void keyStepsReadBackWhatKeyNameOfWrites()
    {
        int named = 0;
        for (int code = 1; code < 256; ++code) {
            const std::optional<QString> name = ::keyNameOf(static_cast<unsigned char>(code));
            named += name ? 1 : 0;
            MappingReader reader{QString()};
            const YAML::Node step(name ? name->toStdString() : std::to_string(code));
            const std::optional<QByteArray> codes =
                reader.key(step, YAML::Mark(), QStringLiteral("key"));
            QVERIFY2(codes, qPrintable(reader.errors.join('\n')));
            QCOMPARE(*codes, QByteArray(1, static_cast<char>(code)));
        }
        QCOMPARE(named, 13);
    }
};

QTEST_APPLESS_MAIN(MappingReaderTest)
#include "tst_mappingreader.moc"
