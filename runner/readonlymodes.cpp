#include "readonlymodes.h"

#include "applicationerror.h"
#include "codepage.h"
#include "console.h"
#include "controlschema.h"
#include "inputfile.h"
#include "libraryfunction.h"
#include "scenario.h"
#include "scenarioschema.h"
#include "tavrik/em_check.h"

#include <QFile>
#include <QJsonDocument>
#include <QStringDecoder>

namespace
{

// The first line (from 1) of the text that is not UTF-8; 0 when every line is.
int firstLineNotUtf8(const QByteArray &text)
{
    int number = 0;
    for (const QByteArray &line : text.split('\n')) {
        ++number;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(line);
        if (decoder.hasError())
            return number;
    }
    return 0;
}

} // namespace

std::optional<int> runReadOnly(const RunOptions &options)
{
    switch (options.mode) {
    case RunOptions::Mode::Check:
        return checkScenarios(options);
    case RunOptions::Mode::CheckApp:
        return checkApplication(options);
    case RunOptions::Mode::PrintSchema:
    case RunOptions::Mode::PrintControlSchema:
        return printSchema(options);
    case RunOptions::Mode::Play:
    case RunOptions::Mode::Serve:
    case RunOptions::Mode::Fleet:
    case RunOptions::Mode::Debug:
    case RunOptions::Mode::Work:
        break;
    }
    return std::nullopt;
}

int checkScenarios(const RunOptions &options)
{
    int invalid = 0;
    for (const QString &file : options.files) {
        const ParsedScenario parsed = loadScenario(file);
        for (const QString &error : parsed.errors)
            standardError() << error << "\n";
        if (!parsed.errors.isEmpty())
            ++invalid;
    }
    standardError().flush();
    const qsizetype count = options.files.size();
    standardOutput() << QStringLiteral("%1 scenario file%2 checked: %3 valid, %4 invalid\n")
                            .arg(count)
                            .arg(count == 1 ? "" : "s")
                            .arg(count - invalid)
                            .arg(invalid);
    standardOutput().flush();
    return invalid ? 2 : 0;
}

int checkApplication(const RunOptions &options)
{
    const auto check = reinterpret_cast<EmulCheckApplicationFunction>(
        libraryFunction(EMUL_CHECK_APPLICATION_NAME));
    if (!check) {
        standardError() << "emulator-run: --check-app: the library has no application check "
                           "(" EMUL_CHECK_APPLICATION_NAME ")\n";
        standardError().flush();
        return 2;
    }
    // The library cuts its messages at 1 KiB, and a quoted text in them at 40 bytes.
    char message[4096] = {};
    if (!check(QFile::encodeName(options.app).constData(), message, sizeof message)) {
        // Shown as an application error is on stderr: the same message reads the same.
        const QByteArray text = encodeCp1250(QString::fromUtf8(message));
        standardError() << applicationErrorText(
                               std::string_view(text.constData(), std::size_t(text.size())))
                        << "\n";
        standardError().flush();
        return 2;
    }
    standardOutput() << options.app << ": loads\n";
    standardOutput().flush();
    // What the library reads as UTF-8 (its texts, whatever reaches the terminal) and refuses
    // where it is not: worth knowing before that line runs, but no reason not to load it.
    if (const std::optional<QByteArray> text =
            readInputFile(options.app, MaxApplicationFileBytes, nullptr)) {
        if (const int line = firstLineNotUtf8(*text)) {
            standardError() << options.app << ":" << line
                            << ": warning: not UTF-8; the terminal's functions refuse such a "
                               "text (terminal.raw takes code page 1250 bytes)\n";
            standardError().flush();
        }
    }
    return 0;
}

int printSchema(const RunOptions &options)
{
    const QJsonObject schema =
        options.mode == RunOptions::Mode::PrintControlSchema ? controlSchema() : scenarioSchema();
    standardOutput() << QString::fromUtf8(QJsonDocument(schema).toJson(QJsonDocument::Indented));
    standardOutput().flush();
    return 0;
}
