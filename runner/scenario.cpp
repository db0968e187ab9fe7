#include "scenario.h"

#include "codepage.h"
#include "displayrules.h"
#include "keyrules.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <yaml-cpp/yaml.h>

namespace
{

std::regex_constants::syntax_option_type regexOptions()
{
    auto options = std::regex::ECMAScript;
#ifdef __GLIBCXX__
    // The breadth-first matcher: time linear in the text and no recursion per character,
    // whatever the pattern, where the default one can recurse once per character of a long
    // port line and take exponential time. It refuses back-references.
    options |= std::regex_constants::__polynomial;
#endif
    return options;
}

} // namespace

std::optional<TextMatcher> TextMatcher::make(Kind kind, const QString &text, QString *error)
{
    TextMatcher matcher;
    matcher.m_kind = kind;
    matcher.m_text = text;
    if (kind == Matches) {
        try {
            // Compiled alone first, so that a bad pattern is reported as written.
            std::wregex alone(text.toStdWString(), regexOptions());
            // Searching is matching the whole text with anything around the pattern: one
            // pass over the text. ^ and $ still stand for the text's start and end.
            matcher.m_regex = std::make_shared<const std::wregex>(
                L"[\\s\\S]*(?:" + text.toStdWString() + L")[\\s\\S]*", regexOptions());
        } catch (const std::regex_error &e) {
            if (error)
                *error = QString::fromLocal8Bit(e.what());
            return std::nullopt;
        }
    }
    return matcher;
}

bool TextMatcher::test(const QString &subject) const
{
    switch (m_kind) {
    case Equals:
        return subject == m_text;
    case Contains:
        return subject.contains(m_text);
    case Matches:
        return std::regex_match(subject.toStdWString(), *m_regex);
    }
    return false;
}

QString TextMatcher::describe() const
{
    static const char *const verbs[] = {"equals", "contains", "matches"};
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(verbs[m_kind]), m_text);
}

namespace
{

const char *const StepKinds[] = {"type", "key", "send", "inputs", "wait", "expect"};

struct NamedKey {
    const char *name;
    int qtKey;
};
constexpr NamedKey NamedKeys[] = {
    {"Enter", Qt::Key_Return},  {"Backspace", Qt::Key_Backspace},
    {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up},
    {"Down", Qt::Key_Down},     {"Left", Qt::Key_Left},
    {"Right", Qt::Key_Right},   {"F1", Qt::Key_F1},
    {"F2", Qt::Key_F2},         {"F3", Qt::Key_F3},
    {"F4", Qt::Key_F4},         {"F8", Qt::Key_F8},
    {"F9", Qt::Key_F9},
};

// The longest wait or limit a file may give: a day.
constexpr double MaxMilliseconds = 24.0 * 3600 * 1000;

QString quoted(const QString &text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

template <typename Names>
QString nameList(const Names &names)
{
    QStringList list;
    for (const auto &name : names)
        list << QString::fromLatin1(name);
    return list.join(QStringLiteral(", "));
}

QString typeName(const YAML::Node &node)
{
    switch (node.Type()) {
    case YAML::NodeType::Scalar:
        return QStringLiteral("a text");
    case YAML::NodeType::Sequence:
        return QStringLiteral("a list");
    case YAML::NodeType::Map:
        return QStringLiteral("a mapping");
    default:
        return QStringLiteral("nothing");
    }
}

QString scalar(const YAML::Node &node)
{
    return QString::fromStdString(node.Scalar());
}

// The codes that a named key sends: through the window's key rules, as the key pressed alone.
QByteArray keyCodes(int qtKey)
{
    QByteArray codes;
    if (const unsigned char code = functionKeyCode(virtualKeyOf(qtKey)))
        codes.append(static_cast<char>(code));
    for (char c : typedCharacters(qtKey, Qt::NoModifier, QString()))
        if (isTerminalCharacter(static_cast<unsigned char>(c)))
            codes.append(c);
    return codes;
}

class Parser
{
public:
    explicit Parser(QString file) : m_file(std::move(file)) {}

    QStringList errors;

    std::optional<Scenario> scenario(const YAML::Node &root)
    {
        Scenario scenario;
        scenario.file = m_file;
        scenario.name = m_file.section(QLatin1Char('/'), -1);
        if (!root.IsMap()) {
            error(root, YAML::Mark(),
                  QStringLiteral("expected a scenario (a mapping with steps), found %1")
                      .arg(typeName(root)));
            return std::nullopt;
        }
        bool haveSteps = false;
        entries(root, "the scenario", {"name", "timeout", "steps"},
                [&](const QString &key, const YAML::Node &value, const YAML::Mark &at) {
                    if (key == QLatin1String("name")) {
                        if (const auto name = text(value, at, "name"))
                            scenario.name = *name;
                    } else if (key == QLatin1String("timeout")) {
                        if (const auto timeout = duration(value, at, "timeout")) {
                            if (timeout->count() == 0)
                                error(value, at, QStringLiteral("timeout must be more than 0"));
                            else
                                scenario.timeout = *timeout;
                        }
                    } else {
                        haveSteps = true;
                        steps(value, at, scenario.steps);
                    }
                });
        if (!haveSteps)
            error(root, YAML::Mark(), QStringLiteral("no steps: a scenario needs a 'steps' list"));
        if (!errors.isEmpty())
            return std::nullopt;
        return scenario;
    }

private:
    QString m_file;

    // A node's place; a node without one (an empty value) is placed at its key.
    static YAML::Mark markOf(const YAML::Node &node, const YAML::Mark &fallback)
    {
        // An empty value is placed where the parser went on after it: the next line.
        const YAML::Mark mark = node.IsNull() ? YAML::Mark::null_mark() : node.Mark();
        return mark.is_null() || mark.line < 0 ? fallback : mark;
    }

    void error(const YAML::Node &node, const YAML::Mark &fallback, const QString &what)
    {
        errorAt(markOf(node, fallback), what);
    }

    void errorAt(const YAML::Mark &mark, const QString &what)
    {
        const int line = mark.is_null() ? 1 : mark.line + 1;
        const int column = mark.is_null() ? 1 : mark.column + 1;
        errors << QStringLiteral("%1:%2:%3: %4").arg(m_file).arg(line).arg(column).arg(what);
    }

    // Calls f(key, value, place of the key) for each entry of a mapping; a key that is not
    // one of known, or given twice, is an error.
    template <typename F>
    void entries(const YAML::Node &map, const char *what, std::initializer_list<const char *> known,
                 F &&f)
    {
        QStringList seen;
        for (const auto &entry : map) {
            const YAML::Node &key = entry.first;
            const YAML::Mark at = markOf(key, markOf(map, YAML::Mark()));
            if (!key.IsScalar()) {
                errorAt(at, QStringLiteral("expected a name in %1, found %2")
                                .arg(QLatin1String(what), typeName(key)));
                continue;
            }
            const QString name = scalar(key);
            if (std::none_of(known.begin(), known.end(),
                             [&](const char *k) { return name == QLatin1String(k); })) {
                errorAt(at, QStringLiteral("unknown key %1 in %2 (known: %3)")
                                .arg(quoted(name), QLatin1String(what), nameList(known)));
                continue;
            }
            if (seen.contains(name)) {
                errorAt(at, QStringLiteral("%1 given twice").arg(name));
                continue;
            }
            seen << name;
            f(name, entry.second, at);
        }
    }

    bool expectType(const YAML::Node &node, const YAML::Mark &at, const QString &what,
                    YAML::NodeType::value type, const char *expected)
    {
        if (node.Type() == type)
            return true;
        error(node, at,
              QStringLiteral("%1: expected %2, found %3")
                  .arg(what, QLatin1String(expected), typeName(node)));
        return false;
    }

    std::optional<QString> text(const YAML::Node &node, const YAML::Mark &at, const QString &what)
    {
        if (!expectType(node, at, what, YAML::NodeType::Scalar, "a text"))
            return std::nullopt;
        return scalar(node);
    }

    // The text in code page 1250, every character of it; an error names the first that has
    // no byte there, or a NUL, which would end the text early.
    std::optional<QByteArray> terminalText(const YAML::Node &node, const YAML::Mark &at,
                                           const QString &what)
    {
        const auto value = text(node, at, what);
        if (!value)
            return std::nullopt;
        for (const QChar c : *value) {
            const QByteArray byte = encodeCp1250(QString(c));
            if (c.unicode() == 0) {
                error(node, at,
                      QStringLiteral("%1: holds a NUL character, which would end the text")
                          .arg(what));
                return std::nullopt;
            }
            if (byte.size() != 1 || decodeCp1250(std::string_view(byte.constData(), 1)) != c) {
                error(node, at,
                      QStringLiteral("%1: character '%2' (U+%3) has no byte in code page 1250")
                          .arg(what, QString(c))
                          .arg(c.unicode(), 4, 16, QLatin1Char('0')));
                return std::nullopt;
            }
        }
        return encodeCp1250(*value);
    }

    std::optional<int> integer(const YAML::Node &node, const YAML::Mark &at, const QString &what,
                               int low, int high)
    {
        const auto value = text(node, at, what);
        if (!value)
            return std::nullopt;
        bool ok = false;
        const int number = value->toInt(&ok);
        if (!ok || !QRegularExpression(QStringLiteral("^-?[0-9]+$")).match(*value).hasMatch()) {
            error(node, at,
                  QStringLiteral("%1: expected a number %2-%3, found %4")
                      .arg(what)
                      .arg(low)
                      .arg(high)
                      .arg(quoted(*value)));
            return std::nullopt;
        }
        if (number < low || number > high) {
            error(
                node, at,
                QStringLiteral("%1: %2 is outside %3-%4").arg(what).arg(number).arg(low).arg(high));
            return std::nullopt;
        }
        return number;
    }

    std::optional<bool> onOff(const YAML::Node &node, const YAML::Mark &at, const QString &what)
    {
        const auto value = text(node, at, what);
        if (!value)
            return std::nullopt;
        const QString v = value->toLower();
        if (v == QLatin1String("on") || v == QLatin1String("true"))
            return true;
        if (v == QLatin1String("off") || v == QLatin1String("false"))
            return false;
        error(node, at,
              QStringLiteral("%1: expected on or off, found %2").arg(what, quoted(*value)));
        return std::nullopt;
    }

    std::optional<Milliseconds> duration(const YAML::Node &node, const YAML::Mark &at,
                                         const QString &what)
    {
        const auto value = text(node, at, what);
        if (!value)
            return std::nullopt;
        static const QRegularExpression form(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)\\s*(ms|s)$"));
        const QRegularExpressionMatch m = form.match(value->trimmed());
        if (!m.hasMatch()) {
            error(node, at,
                  QStringLiteral("%1: bad duration %2: write a number with ms or s, such as "
                                 "250ms or 2s")
                      .arg(what, quoted(*value)));
            return std::nullopt;
        }
        const double ms =
            m.captured(1).toDouble() * (m.captured(2) == QLatin1String("s") ? 1000 : 1);
        if (ms > MaxMilliseconds) {
            error(node, at, QStringLiteral("%1: %2 is longer than a day").arg(what, *value));
            return std::nullopt;
        }
        return Milliseconds(static_cast<Milliseconds::rep>(std::llround(ms)));
    }

    void steps(const YAML::Node &node, const YAML::Mark &at, std::vector<Step> &out)
    {
        if (!expectType(node, at, QStringLiteral("steps"), YAML::NodeType::Sequence, "a list"))
            return;
        for (const YAML::Node &item : node)
            if (auto s = step(item, markOf(node, at)))
                out.push_back(std::move(*s));
    }

    std::optional<Step> step(const YAML::Node &node, const YAML::Mark &listAt)
    {
        const YAML::Mark at = markOf(node, listAt);
        if (!node.IsMap() || node.size() == 0) {
            errorAt(at, QStringLiteral("expected a step (%1), found %2")
                            .arg(nameList(StepKinds), typeName(node)));
            return std::nullopt;
        }
        if (node.size() > 1) {
            QStringList kinds;
            for (const auto &entry : node)
                kinds << (entry.first.IsScalar() ? scalar(entry.first) : typeName(entry.first));
            errorAt(at, QStringLiteral("a step does one thing; this one has %1")
                            .arg(kinds.join(QStringLiteral(" and "))));
            return std::nullopt;
        }
        const auto entry = *node.begin();
        const YAML::Node &key = entry.first;
        const YAML::Node &value = entry.second;
        const YAML::Mark keyAt = markOf(key, at);
        const QString kind = key.IsScalar() ? scalar(key) : QString();
        const auto *found = std::find_if(std::begin(StepKinds), std::end(StepKinds),
                                         [&](const char *k) { return kind == QLatin1String(k); });
        if (found == std::end(StepKinds)) {
            errorAt(keyAt,
                    QStringLiteral("unknown step %1 (steps: %2)")
                        .arg(key.IsScalar() ? quoted(kind) : typeName(key), nameList(StepKinds)));
            return std::nullopt;
        }
        Step step;
        step.kind = static_cast<Step::Kind>(found - std::begin(StepKinds));
        step.line = at.line + 1;
        YAML::Emitter emitter;
        emitter.SetMapFormat(YAML::Flow);
        emitter.SetSeqFormat(YAML::Flow);
        emitter << node;
        step.source = QString::fromUtf8(emitter.c_str());

        const int before = static_cast<int>(errors.size());
        switch (step.kind) {
        case Step::Type:
            if (const auto t = terminalText(value, keyAt, kind)) {
                if (t->isEmpty())
                    error(value, keyAt, QStringLiteral("type: nothing to type"));
                for (const char c : *t) {
                    if (!isTerminalCharacter(static_cast<unsigned char>(c))) {
                        error(value, keyAt,
                              QStringLiteral("type: character %1 sends nothing to the terminal; "
                                             "use key: for Enter, Backspace, Escape")
                                  .arg(static_cast<int>(static_cast<unsigned char>(c))));
                        break;
                    }
                }
                step.keys = *t;
            }
            break;
        case Step::Key:
            if (const auto name = text(value, keyAt, kind)) {
                if (QRegularExpression(QStringLiteral("^[0-9]+$")).match(*name).hasMatch()) {
                    if (const auto code = integer(value, keyAt, QStringLiteral("key code"), 1, 255))
                        step.keys = QByteArray(1, static_cast<char>(*code));
                    break;
                }
                const auto *named = std::find_if(
                    std::begin(NamedKeys), std::end(NamedKeys), [&](const NamedKey &k) {
                        return name->compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0;
                    });
                if (named == std::end(NamedKeys)) {
                    QStringList names;
                    for (const NamedKey &k : NamedKeys)
                        names << QLatin1String(k.name);
                    error(value, keyAt,
                          QStringLiteral("unknown key %1 (keys: %2, or a code 1-255)")
                              .arg(quoted(*name), names.join(QStringLiteral(", "))));
                } else {
                    step.keys = keyCodes(named->qtKey);
                }
            }
            break;
        case Step::Send:
            send(value, keyAt, step);
            break;
        case Step::Inputs:
            if (expectType(value, keyAt, kind, YAML::NodeType::Sequence,
                           "a list of the inputs that are on, such as [1, 3], or [] for none")) {
                for (const YAML::Node &input : value)
                    if (const auto n =
                            integer(input, markOf(value, keyAt), QStringLiteral("input"), 1, 4))
                        step.inputs |= 1 << (*n - 1);
            }
            break;
        case Step::Wait:
            if (const auto d = duration(value, keyAt, kind))
                step.wait = *d;
            break;
        case Step::Expect:
            expectation(value, keyAt, step.expect);
            break;
        }
        if (errors.size() != before)
            return std::nullopt;
        return step;
    }

    std::optional<int> portNumber(const QString &name, const YAML::Node &node, const YAML::Mark &at)
    {
        QStringList names;
        for (int port = 0; port < PortCount; ++port) {
            if (name == portKey(port))
                return port;
            names << portKey(port);
        }
        error(node, at,
              QStringLiteral("unknown port %1 (ports: %2)")
                  .arg(quoted(name), names.join(QStringLiteral(", "))));
        return std::nullopt;
    }

    void send(const YAML::Node &value, const YAML::Mark &at, Step &step)
    {
        if (!expectType(value, at, QStringLiteral("send"), YAML::NodeType::Map,
                        "a mapping with port and text"))
            return;
        bool havePort = false;
        bool haveText = false;
        entries(value, "send", {"port", "text"},
                [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
                    if (key == QLatin1String("port")) {
                        havePort = true;
                        if (const auto name = text(v, keyAt, key))
                            if (const auto port = portNumber(*name, v, keyAt))
                                step.port = *port;
                    } else {
                        haveText = true;
                        if (const auto t = terminalText(v, keyAt, key))
                            step.text = *t;
                    }
                });
        if (!havePort || !haveText)
            error(value, at, QStringLiteral("send: %1 missing").arg(havePort ? "text" : "port"));
    }

    // equals, contains or matches: exactly one of them, in a mapping that may have other keys.
    std::optional<TextMatcher> matcher(const YAML::Node &map, const YAML::Mark &at,
                                       const QString &what)
    {
        static const char *const kinds[] = {"equals", "contains", "matches"};
        std::optional<TextMatcher> result;
        int given = 0;
        for (const auto &entry : map) {
            const QString key = entry.first.IsScalar() ? scalar(entry.first) : QString();
            for (int kind = 0; kind < 3; ++kind) {
                if (key != QLatin1String(kinds[kind]))
                    continue;
                ++given;
                const YAML::Mark keyAt = markOf(entry.first, at);
                if (const auto t = text(entry.second, keyAt, key)) {
                    QString problem;
                    result = TextMatcher::make(static_cast<TextMatcher::Kind>(kind), *t, &problem);
                    if (!result)
                        error(entry.second, keyAt,
                              QStringLiteral("bad regular expression \"%1\": %2").arg(*t, problem));
                }
            }
        }
        if (given != 1) {
            error(map, at,
                  QStringLiteral("%1: give %2 of equals, contains, matches")
                      .arg(what, given == 0 ? QStringLiteral("one") : QStringLiteral("only one")));
            return std::nullopt;
        }
        return result;
    }

    void displayPart(const YAML::Node &node, const YAML::Mark &at, Expectation &expect)
    {
        if (!expectType(node, at, QStringLiteral("display"), YAML::NodeType::Map,
                        "a mapping such as {line: 3, equals: text}"))
            return;
        DisplayPart part;
        bool ok = true;
        entries(node, "display", {"line", "equals", "contains", "matches"},
                [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
                    if (key == QLatin1String("line")) {
                        const auto line = integer(v, keyAt, key, 0, DisplayLineCount - 1);
                        ok = ok && line;
                        part.line = line.value_or(-1);
                    }
                });
        const auto m = matcher(node, markOf(node, at), QStringLiteral("display"));
        if (ok && m)
            expect.display.push_back({part.line, *m});
    }

    void expectation(const YAML::Node &node, const YAML::Mark &at, Expectation &expect)
    {
        if (!expectType(node, at, QStringLiteral("expect"), YAML::NodeType::Map,
                        "a mapping of what to expect"))
            return;
        bool something = false;
        entries(
            node, "expect", {"display", "lamp", "port", "cursor", "within", "name"},
            [&](const QString &key, const YAML::Node &v, const YAML::Mark &keyAt) {
                if (key == QLatin1String("name")) {
                    if (const auto name = text(v, keyAt, key))
                        expect.name = *name;
                    return;
                }
                if (key == QLatin1String("within")) {
                    if (const auto d = duration(v, keyAt, key))
                        expect.within = *d;
                    return;
                }
                something = true;
                if (key == QLatin1String("display")) {
                    if (v.IsSequence()) {
                        for (const YAML::Node &part : v)
                            displayPart(part, markOf(v, keyAt), expect);
                    } else {
                        displayPart(v, keyAt, expect);
                    }
                } else if (key == QLatin1String("lamp")) {
                    if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                    "a mapping such as {online: on}"))
                        return;
                    for (const auto &entry : v) {
                        const YAML::Mark lampAt = markOf(entry.first, keyAt);
                        const QString name =
                            entry.first.IsScalar() ? scalar(entry.first) : QString();
                        const auto *lamp =
                            std::find_if(std::begin(Lamps), std::end(Lamps), [&](const Lamp &l) {
                                return name == QLatin1String(l.name);
                            });
                        if (lamp == std::end(Lamps)) {
                            QStringList names;
                            for (const Lamp &l : Lamps)
                                names << QLatin1String(l.name);
                            errorAt(lampAt, QStringLiteral("unknown lamp %1 (lamps: %2)")
                                                .arg(entry.first.IsScalar() ? quoted(name)
                                                                            : typeName(entry.first),
                                                     names.join(QStringLiteral(", "))));
                            continue;
                        }
                        if (const auto on = onOff(entry.second, lampAt, name))
                            expect.lamps.push_back(
                                {static_cast<int>(lamp - std::begin(Lamps)), *on});
                    }
                } else if (key == QLatin1String("port")) {
                    if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                    "a mapping such as {com1: {equals: OK}}"))
                        return;
                    QList<int> seenPorts;
                    for (const auto &entry : v) {
                        const YAML::Mark portAt = markOf(entry.first, keyAt);
                        const QString name =
                            entry.first.IsScalar() ? scalar(entry.first) : QString();
                        const auto port = portNumber(name, entry.first, keyAt);
                        if (!port)
                            continue;
                        if (seenPorts.contains(*port)) {
                            errorAt(portAt, QStringLiteral("%1 given twice").arg(name));
                            continue;
                        }
                        seenPorts << *port;
                        const YAML::Node &m = entry.second;
                        if (!expectType(m, portAt, name, YAML::NodeType::Map,
                                        "a mapping such as {equals: OK}"))
                            continue;
                        entries(m, "port line", {"equals", "contains", "matches"},
                                [](const QString &, const YAML::Node &, const YAML::Mark &) {});
                        if (const auto matched = matcher(m, markOf(m, portAt), name))
                            expect.ports.push_back({*port, *matched});
                    }
                } else if (key == QLatin1String("cursor")) {
                    if (!expectType(v, keyAt, key, YAML::NodeType::Map,
                                    "a mapping such as {row: 3, column: 2, shown: true}"))
                        return;
                    CursorPart cursor;
                    entries(v, "cursor", {"row", "column", "shown"},
                            [&](const QString &name, const YAML::Node &c, const YAML::Mark &cAt) {
                                if (name == QLatin1String("row"))
                                    cursor.row = integer(c, cAt, name, 0, DisplayLineCount - 1);
                                else if (name == QLatin1String("column"))
                                    cursor.column = integer(c, cAt, name, 0, DisplayColumns - 1);
                                else
                                    cursor.shown = onOff(c, cAt, name);
                            });
                    if (!cursor.row && !cursor.column && !cursor.shown && v.size() == 0)
                        error(v, keyAt, QStringLiteral("cursor: give row, column or shown"));
                    expect.cursor = cursor;
                }
            });
        if (!something)
            error(node, at,
                  QStringLiteral("expect: nothing to expect; give display, lamp, port or cursor"));
    }
};

} // namespace

ParsedScenario parseScenario(const QString &file, const QByteArray &text)
{
    ParsedScenario result;
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(text.toStdString());
    } catch (const YAML::Exception &e) {
        const int line = e.mark.is_null() ? 1 : e.mark.line + 1;
        const int column = e.mark.is_null() ? 1 : e.mark.column + 1;
        result.errors << QStringLiteral("%1:%2:%3: YAML syntax: %4")
                             .arg(file)
                             .arg(line)
                             .arg(column)
                             .arg(QString::fromStdString(e.msg));
        return result;
    }
    if (documents.size() > 1) {
        result.errors << QStringLiteral(
                             "%1:%2:1: a second YAML document; a file holds one scenario")
                             .arg(file)
                             .arg(documents[1].Mark().is_null() ? 1 : documents[1].Mark().line + 1);
        return result;
    }
    Parser parser(file);
    result.scenario = parser.scenario(documents.empty() ? YAML::Node() : documents.front());
    result.errors = parser.errors;
    return result;
}

ParsedScenario loadScenario(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        ParsedScenario result;
        result.errors << QStringLiteral("%1: cannot read: %2").arg(file, f.errorString());
        return result;
    }
    return parseScenario(file, f.readAll());
}
