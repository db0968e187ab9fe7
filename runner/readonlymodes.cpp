#include "readonlymodes.h"

#include "console.h"
#include "controlschema.h"
#include "scenario.h"
#include "scenarioschema.h"

#include <QJsonDocument>

std::optional<int> runReadOnly(const RunOptions &options)
{
    switch (options.mode) {
    case RunOptions::Mode::Check:
        return checkScenarios(options);
    case RunOptions::Mode::PrintSchema:
    case RunOptions::Mode::PrintControlSchema:
        return printSchema(options);
    case RunOptions::Mode::Play:
    case RunOptions::Mode::Serve:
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

int printSchema(const RunOptions &options)
{
    const QJsonObject schema =
        options.mode == RunOptions::Mode::PrintControlSchema ? controlSchema() : scenarioSchema();
    standardOutput() << QString::fromUtf8(QJsonDocument(schema).toJson(QJsonDocument::Indented));
    standardOutput().flush();
    return 0;
}
