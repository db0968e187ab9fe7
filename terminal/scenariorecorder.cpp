/*
 * Turns a live session at the terminal into a YAML scenario that can be replayed: what is typed,
 * pressed or sent becomes action steps, and what the terminal shows or transmits becomes expect
 * steps. start() must come first and finish() last. In between, an action has beginAction() write
 * what is still pending and a wait, while refreshed() gathers display, lamp, cursor and port
 * changes until writeAnswer() turns them into expectations. Two times steer this: the session's
 * own, and m_replayAt, the session time a replay is reckoned to have reached.
 */
#include "scenariorecorder.h"

#include "codepage.h"
#include "datafiles.h"
#include "expectation.h"
#include "keyrules.h"
#include "loglines.h"
#include "mappingreader.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace
{

// A date (2026-12-15, 15.12.2026, 12/15/26) or a time (13:15, 13:15:11, 13:15:11.250), not
// part of a longer run of digits.
const QRegularExpression &dateOrTime()
{
    // Only the shape is checked, not the ranges, so 99:99 matches too. The look-arounds refuse a
    // match that touches another digit: 113:15 holds no time, as 13:15 would start right after a
    // 1.
    static const QRegularExpression pattern(QStringLiteral(
        "(?<![0-9])(?:[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}|[0-9]{1,2}[./][0-9]{1,2}[./][0-9]{2,4}|"
        "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?(?:[.,][0-9]{1,3})?)(?![0-9])"));
    return pattern;
}

// A character as RE2 reads it literally.
void appendLiteral(QString &pattern, QChar c)
{
    const char16_t u = c.unicode();
    // Control characters go first: they are also below 0x80 and no letters, so the next branch
    // would put a backslash before the raw character. A tab becomes \x09, a percent sign \%, and
    // letters, digits, spaces and everything beyond ASCII stay as they are.
    if (u < 0x20 || u == 0x7F)
        pattern += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
    else if (u < 0x80 && !c.isLetterOrNumber() && u != u' ' && u != u'_')
        pattern += u'\\' + c;
    else
        pattern += c;
}

// The line cut into the dates and times the terminal made up (true) and the texts between
// them (false); a date or time it was given (in given) is text. Empty: none made up.
std::vector<std::pair<QString, bool>> timePieces(const QString &line, const QSet<QString> &given)
{
    // "At 13:15 ok" gives "At " (false), "13:15" (true) and " ok" (false). If 13:15 was given, the
    // result is empty and callers take the line literally.
    std::vector<std::pair<QString, bool>> pieces;
    qsizetype at = 0;
    bool madeUp = false;
    QRegularExpressionMatchIterator it = dateOrTime().globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // at stays where it is, so the given time becomes part of the next text piece.
        if (given.contains(m.captured()))
            continue;
        if (m.capturedStart() > at)
            pieces.emplace_back(line.mid(at, m.capturedStart() - at), false);
        pieces.emplace_back(m.captured(), true);
        madeUp = true;
        at = m.capturedEnd();
    }
    if (!madeUp)
        return {};
    if (at < line.size())
        pieces.emplace_back(line.mid(at), false);
    return pieces;
}

// The last characters typed that are kept to find a date or time typed one at a time.
constexpr qsizetype TypedTailLength = 64;

// The internal port's trace of a key: KEY 65, KEY 65 IGNORED, KEY ? IGNORED.
const QRegularExpression &keyTrace()
{
    static const QRegularExpression pattern(
        QStringLiteral("^KEY (?:[0-9]{1,3}|\\?)(?: IGNORED)?$"));
    return pattern;
}

// The internal port, which traces what the terminal does.
constexpr int InternalPort = 2;

QString withSign(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// A comment's text: one line, nothing that could drive a terminal it is shown on.
QString commentText(const QString &text)
{
    return escapedText(text, Backslash::AsIs);
}

} // namespace

bool ScenarioRecorder::Changes::any() const
{
    // A lamp mask of zero means no lamp differs; one changed line, lamp or cursor property is
    // enough.
    return lamps != 0 || cursor || std::find(lines.begin(), lines.end(), true) != lines.end();
}

// The clock reads m_elapsed through this, so a copied or moved recorder would go on reading the
// timer of the one it came from. The timer itself is started in start().
ScenarioRecorder::ScenarioRecorder(std::unique_ptr<QFileDevice> file, qint64 maxBytes)
    : m_file(std::move(file)), m_maxBytes(maxBytes), m_clock([this] { return m_elapsed.elapsed(); })
{
}

ScenarioRecorder::~ScenarioRecorder() = default;

QString ScenarioRecorder::yamlQuoted(const QString &text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\')
            quoted += u'\\' + c;
        else if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            quoted += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029 || u == 0xFEFF || u >= 0xFFFE || c.isSurrogate())
            // Line breaks to some readers, a byte order mark, non-characters, and half
            // characters that UTF-8 cannot carry: escaped.
            quoted += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    quoted += u'"';
    return quoted;
}

std::optional<QString> ScenarioRecorder::timePattern(const QString &line,
                                                     const QSet<QString> &given)
{
    // The whole line is anchored, with each digit run of a made-up time loosened: "At 13:15 ok"
    // becomes ^At \d+:\d+ ok$. A replay at another moment then still matches, while the words
    // around the time must be the same.
    const auto pieces = timePieces(line, given);
    if (pieces.empty())
        return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    QString pattern = QStringLiteral("^");
    for (const auto &[piece, isTime] : pieces) {
        if (!isTime) {
            for (const QChar c : piece)
                appendLiteral(pattern, c);
            continue;
        }
        QString time = piece;
        // Dots are escaped before the digits are replaced, and the other separators mean nothing
        // special to a regular expression: 15.12.2026 becomes \d+\.\d+\.\d+.
        time.replace(u'.', QStringLiteral("\\."));
        time.replace(digits, QStringLiteral("\\d+"));
        pattern += time;
    }
    pattern += u'$';
    return pattern;
}

bool ScenarioRecorder::isKeyTrace(std::string_view line)
{
    // The longest trace, KEY 255 IGNORED, has 15 characters, so the length test spares longer
    // lines the regular expression without losing a trace.
    return line.size() <= 16 &&
           keyTrace().match(QLatin1String(line.data(), qsizetype(line.size()))).hasMatch();
}

QString ScenarioRecorder::duration(qint64 ms)
{
    // 250 gives 250ms, 3000 gives 3s and 1250 gives 1.25s. The fraction is padded to three digits
    // before its trailing zeros are cut, so that 1050 becomes 1.05s and not 1.5s.
    if (ms < 1000)
        return QStringLiteral("%1ms").arg(ms);
    if (ms % 1000 == 0)
        return QStringLiteral("%1s").arg(ms / 1000);
    QString fraction = QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    return QStringLiteral("%1.%2s").arg(ms / 1000).arg(fraction);
}

qint64 ScenarioRecorder::withinFor(qint64 ms)
{
    // Adds a quarter, rounded up, then rounds up to the next 100 ms and adds the margin. For 250
    // that is 250 + 63 = 313, then 400, plus WithinMargin; a negative answer counts as 0.
    const qint64 answer = std::max<qint64>(ms, 0);
    const qint64 withQuarter = answer + (answer + 3) / 4;
    return (withQuarter + 99) / 100 * 100 + WithinMargin;
}

qint64 ScenarioRecorder::waitFor(qint64 pause)
{
    // A pause under the threshold gives 0, which beginAction() takes as no wait step at all.
    // Longer ones are rounded to the nearest multiple of WaitRounding, so the result can be a
    // little more or less than the pause.
    if (pause < WaitThreshold)
        return 0;
    return (pause + WaitRounding / 2) / WaitRounding * WaitRounding;
}

void ScenarioRecorder::start(const Session &session, const QString &path)
{
    // Without a file nothing is recorded, and a second call must not write another header into the
    // middle of the steps.
    if (!m_file || m_started)
        return;
    m_started = true;
    m_keyTraces = session.keyTraces;
    m_elapsed.start();
    const QString when = session.start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QString header;
    // For editors that check YAML as it is typed (the YAML language server).
    header += QStringLiteral("# yaml-language-server: $schema=%1\n")
                  .arg(dataFileReference(ScenarioSchemaFile));
    header += QStringLiteral("# A session at the panel, recorded by %1 from %2 (%3).\n")
                  .arg(commentText(session.program), when,
                       commentText(session.start.timeZoneAbbreviation()));
    header += QStringLiteral("# Library: %1\n").arg(commentText(session.library));
    QString app;
    if (!session.app.isEmpty()) {
        // Relative to the scenario's own folder, not the working directory: for /tests/a.yaml and
        // /apps/door the entry is ../apps/door. The comment in the header keeps the path as it was
        // passed.
        app = QDir(QFileInfo(path).absolutePath()).relativeFilePath(session.app);
        header += QStringLiteral("# Application: %1\n").arg(commentText(session.app));
    } else {
        header += QStringLiteral("# Application: the library's built-in one\n");
    }
    header += QStringLiteral(
        "# Each step's comment is its time since the session started (a wait's, the time it\n"
        "# waits until). Play it with emulator-run; docs/recording-sessions.md tells how it\n"
        "# was recorded and what to loosen by hand.\n");
    if (!m_keyTraces)
        header += QStringLiteral("# The internal port's key traces (KEY 65) are not expected "
                                 "(--record-key-traces expects them).\n");
    header += QStringLiteral("name: %1\n")
                  .arg(yamlQuoted(session.name.isEmpty() ? QStringLiteral("session of %1").arg(when)
                                                         : session.name));
    if (!app.isEmpty())
        header += QStringLiteral("app: %1\n").arg(yamlQuoted(app));
    header += QStringLiteral("clock: %1\n")
                  .arg(session.start.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    // The longest a scenario may take: the session's own length is not known yet.
    header += QStringLiteral("timeout: 1440m\nsteps:\n");
    write(header.toUtf8());
    // The terminal as a replay's state starts: nothing shown, no lamps.
    m_view = View();
    // The key that viewChanged() gives an empty line, so a line that is still empty does not count
    // as changed at the first snapshot.
    for (int i = 0; i < DisplayLineCount; ++i)
        m_view.key[i] = QStringLiteral("=");
    m_base = m_view;
}

bool ScenarioRecorder::write(const QByteArray &bytes, bool closing)
{
    if (!recording())
        return false;
    // Ordinary steps must stay ClosingRoom below the limit. What is written with closing set, the
    // note from stop() and the last step from finish(), may use that room.
    if (m_written + bytes.size() > m_maxBytes - (closing ? 0 : ClosingRoom)) {
        stop(QStringLiteral("the file would pass %1 bytes, the most a scenario file may have")
                 .arg(m_maxBytes));
        return false;
    }
    // One write, then flushed: a whole step reaches the file, or the file is cut back to
    // where it was.
    qint64 done = 0;
    while (done < bytes.size()) {
        // A write that stopped short is tried again for the rest: only a write that takes
        // nothing gives the system's reason (a full disk), where the short one gives none.
        const qint64 n = m_file->write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done == bytes.size() && m_file->flush()) {
        // Counts whole writes only, which makes it the length to cut the file back to after a
        // failure. For that to hold, the file has to be empty when it is handed to the recorder.
        m_written += bytes.size();
        return true;
    }
    if (done == bytes.size())
        m_file->flush(); // the same: the second try says why
    // Read before resize(), whose own failure would replace the reason the write failed. No
    // closing note is tried here, since the file has just refused to take bytes.
    QString error = m_file->errorString();
    m_stopped = true;
    if (m_file->resize(m_written))
        error += QStringLiteral(" (the file ends with its last whole step)");
    else
        error += QStringLiteral(" (and the file cannot be cut back to its last whole step: %1)")
                     .arg(m_file->errorString());
    if (m_notice)
        m_notice(QStringLiteral("the scenario recording stopped: cannot write: %1").arg(error));
    return false;
}

void ScenarioRecorder::stop(const QString &why)
{
    if (!recording())
        return;
    const QString at = duration(now());
    // The note has to be written before m_stopped is set, because write() takes nothing once the
    // recording is over.
    write(QStringLiteral("# The recording stopped here at %1: %2.\n").arg(at, why).toUtf8(), true);
    m_stopped = true;
    if (m_notice)
        m_notice(QStringLiteral("the scenario recording stopped at %1: %2").arg(at, why));
}

void ScenarioRecorder::writeStep(const QString &step, qint64 time, const QString &note)
{
    writeStep(step, duration(time), note);
}

void ScenarioRecorder::writeStep(const QString &step, const QString &when, const QString &note)
{
    // The step goes in as it is, so callers quote any text in it first. Only the note passes
    // through commentText(), which keeps it on this line. YAML needs the space before the # to see
    // a comment there.
    QString line = QStringLiteral("- ") + step + QStringLiteral("  # ") + when;
    if (!note.isEmpty())
        line += QStringLiteral(": ") + commentText(note);
    line += u'\n';
    write(line.toUtf8());
}

void ScenarioRecorder::beginAction(qint64 time)
{
    if (time >= LongestSession)
        stop(QStringLiteral("the session is longer than a scenario may play (a day)"));
    // The order matters: the typed characters come before what they caused, and both move the
    // times the wait is reckoned from. If no snapshot came since the last action, its effects are
    // not known yet and stay in the open answer, to be expected after a later action.
    writeTyped();
    if (m_seenSinceAction)
        writeAnswer();
    // The pause is what the replay still lacks to reach this action. With the replay at 1200 and
    // the action at 3000 it is 1800, which waitFor() rounds or drops.
    if (const qint64 wait = waitFor(time - m_replayAt)) {
        // Where the wait starts in the session depends on how far the replay was behind;
        // where it ends does not: the action it waits for.
        writeStep(QStringLiteral("wait: ") + duration(wait),
                  QStringLiteral("until ") + duration(time), {});
        // Advanced by the rounded wait and not set to time: what rounding or a dropped short pause
        // leaves over is counted in the next pause, so the differences do not add up over a long
        // session.
        m_replayAt += wait;
    }
}

void ScenarioRecorder::actionWritten(qint64 time)
{
    // From here on, the time an answer takes is measured from this action. If a snapshot had been
    // seen, the earlier answer is already dealt with and the view becomes the new base; if not,
    // the gathered changes are kept.
    m_syncSession = time;
    m_lastChange = time;
    if (std::exchange(m_seenSinceAction, false))
        resetAnswer();
}

void ScenarioRecorder::resetAnswer()
{
    // The next answer is the difference from this view, so what has been expected once is not
    // expected again until it changes.
    m_base = m_view;
    m_frames.clear();
    for (auto &lines : m_lines)
        lines.clear();
    m_linesDropped.fill(0);
    m_answerOpen = false;
}

void ScenarioRecorder::noteGiven(const QString &text)
{
    // A time the user or a host supplied comes out the same in a replay, so timePieces() leaves it
    // as literal text. Only times not found here are loosened to a pattern.
    QRegularExpressionMatchIterator it = dateOrTime().globalMatch(text);
    while (it.hasNext()) {
        const QString time = it.next().captured();
        if (m_given.contains(time))
            continue;
        // The set answers the lookups and the queue remembers the order, so both must hold the
        // same strings. A repeated time keeps its old place, and the one noted first is dropped
        // first.
        m_given.insert(time);
        m_givenOrder.push_back(time);
        if (m_givenOrder.size() > MaxGivenTimes) {
            m_given.remove(m_givenOrder.front());
            m_givenOrder.pop_front();
        }
    }
}

void ScenarioRecorder::noteTyped(unsigned char code)
{
    // Backspace takes back the last character; on an empty tail chop() does nothing.
    if (code == 8) {
        m_typedTail.chop(1);
        return;
    }
    if (code < 0x20) {
        // Enter, Escape: the typed line ends here.
        m_typedTail.clear();
        return;
    }
    m_typedTail += decodeCp1250(std::string_view(reinterpret_cast<const char *>(&code), 1));
    if (m_typedTail.size() > TypedTailLength)
        m_typedTail.remove(0, m_typedTail.size() - TypedTailLength);
    // Searched after every character, so shorter forms are noted on the way: typing 15.12.2026
    // notes 15.12.20, then 15.12.202, then the whole date.
    noteGiven(m_typedTail);
}

void ScenarioRecorder::typingInterrupted()
{
    // Nothing is written yet. The mark makes the next character start a type step of its own, so
    // that the effect of the earlier ones is expected between the two.
    if (!m_typed.isEmpty())
        m_typingInterrupted = true;
}

void ScenarioRecorder::typed(unsigned char code)
{
    if (!recording())
        return;
    noteTyped(code);
    const QString character = decodeCp1250(std::string_view(reinterpret_cast<char *>(&code), 1));
    // Enter, Backspace and Escape by name; a byte a type step cannot give, by its code.
    if (code < 0x20 || character.size() != 1 || character.at(0).unicode() == 0 ||
        encodeCp1250(character) != QByteArray(1, static_cast<char>(code)) ||
        !isTerminalCharacter(code)) {
        keyPressed(code);
        return;
    }
    const qint64 time = now();
    // The pause is measured from the previous character, not the first, so a long text typed
    // steadily stays one step.
    if (!m_typed.isEmpty() && time - m_typedLast < TypingPause && !m_typingInterrupted) {
        m_typed += static_cast<char>(code);
        m_typedLast = time;
        // Snapshots taken before this character do not show what it did; the next action writes an
        // answer only if another snapshot follows.
        m_seenSinceAction = false;
        return;
    }
    beginAction(time);
    // The answer to the characters starts with the first of them.
    actionWritten(time);
    // The step is held back until the typing ends. beginAction() has already written the wait for
    // its first character, so the step lands in the right place when writeTyped() writes it.
    m_typed = QByteArray(1, static_cast<char>(code));
    m_typedFirst = m_typedLast = time;
    m_typingInterrupted = false;
}

void ScenarioRecorder::writeTyped()
{
    if (m_typed.isEmpty())
        return;
    // Emptied before the step is written, so the characters cannot be written twice.
    const QByteArray typed = std::exchange(m_typed, {});
    writeStep(QStringLiteral("type: ") +
                  yamlQuoted(decodeCp1250(
                      std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())))),
              m_typedFirst);
    // Typed all at once in a replay; what the characters did is measured from the last.
    m_syncSession = m_typedLast;
}

void ScenarioRecorder::keyPressed(unsigned char code)
{
    if (!recording() || code == 0)
        return;
    if (code >= 200)
        m_typedTail.clear(); // a function or arrow key: the typed line ends here
    const qint64 time = now();
    beginAction(time);
    // A key without a name is written as its number.
    const std::optional<QString> name = keyNameOf(code);
    writeStep(QStringLiteral("key: ") + (name ? *name : QString::number(code)), time);
    actionWritten(time);
}

void ScenarioRecorder::inputsSet(int mask)
{
    if (!recording())
        return;
    const qint64 time = now();
    beginAction(time);
    QStringList on;
    // Bit 0 is input 1, so a mask of 5 gives [1, 3] and a mask of 0 gives an empty list. The step
    // names all inputs that are on, not just those that changed.
    for (int input = 0; input < 4; ++input)
        if (mask & (1 << input))
            on << QString::number(input + 1);
    writeStep(QStringLiteral("inputs: [%1]").arg(on.join(QStringLiteral(", "))), time);
    actionWritten(time);
}

void ScenarioRecorder::sent(int port, std::string_view text, const QString &link)
{
    sentFrom(port, text,
             link.isEmpty() ? QStringLiteral("the %1 field's OK").arg(portTitle(port))
                            : QStringLiteral("from the host on %1").arg(link));
}

void ScenarioRecorder::clientSent(int port, std::string_view text)
{
    sentFrom(port, text, QStringLiteral("from a control client"));
}

void ScenarioRecorder::restarted()
{
    if (!recording())
        return;
    // What was typed and answered before the restart is still valid and must reach the file before
    // the note that ends it.
    writeTyped();
    writeAnswer();
    stop(QStringLiteral("a control client restarted the terminal, which no scenario step does"));
}

void ScenarioRecorder::sentFrom(int port, std::string_view text, const QString &from)
{
    if (!recording() || port < 0 || port >= LinkPortCount)
        return;
    const qint64 time = now();
    beginAction(time);
    // Noted after beginAction(), which may still write the answer to the previous action: a time
    // in this text must not count as given there.
    noteGiven(decodeCp1250(text));
    writeStep(QStringLiteral("send: {port: %1, text: %2}")
                  .arg(portKey(port), yamlQuoted(decodeCp1250(text))),
              time, from);
    actionWritten(time);
}

void ScenarioRecorder::refreshed(const TerminalState &state)
{
    if (!recording())
        return;
    // A step whose time is up is written before this snapshot's changes (the last
    // snapshot's port lines are in by now).
    const qint64 time = now();
    // After stop() the snapshot is still gathered, but no further step gets into the file.
    if (time >= LongestSession)
        stop(QStringLiteral("the session is longer than a scenario may play (a day)"));
    else if (!m_typed.isEmpty()) {
        if (time - m_typedLast >= TypingPause)
            writeTyped();
    } else if (m_answerOpen &&
               (time - m_lastChange >= QuietTime || time - m_answerSince >= QuietTime)) {
        // Written once quiet, and at least every second while the changes go on, so that
        // a session that ends by a crash keeps what was answered.
        writeAnswer();
    }
    // Set after the pending steps and before the changes are gathered: from now on the next action
    // knows that the last one had a chance to show its effect.
    m_seenSinceAction = true;
    viewChanged(state, time);
    for (int port = 0; port < LinkPortCount; ++port)
        if (const std::string_view text = state.transmitted(port); !text.empty())
            transmitted(port, text, time);
}

void ScenarioRecorder::viewChanged(const TerminalState &state, qint64 time)
{
    const TerminalChanges &changes = state.changes();
    bool changed = false;
    // The typed characters' own echo is on the cursor's row; anything else ends their step.
    bool echoOnly = true;
    // The new row of the cursor, while m_view.row holds the old one until the end of this method.
    // An echo may touch either line, but a move to another row ends the typing step.
    const int32_t row = state.row();
    for (int i = 0; i < DisplayLineCount; ++i) {
        if (!changes.lines[i])
            continue;
        QString text = state.line(i);
        const std::optional<QString> pattern = timePattern(text, m_given);
        // The key decides whether a line changed. A clock going from 13:15:11 to 13:15:12 has the
        // same pattern and so the same key, and opens no answer. The first character keeps a
        // literal text from equalling a pattern.
        QString key = pattern ? u'~' + *pattern : u'=' + text;
        m_view.text[i] = std::move(text);
        if (key != m_view.key[i]) {
            m_view.key[i] = std::move(key);
            changed = true;
            echoOnly = echoOnly && (i == m_view.row || i == row);
        }
    }
    if ((changes.status & LampBits) != 0 || row != m_view.row)
        echoOnly = false;
    if (!echoOnly)
        typingInterrupted();
    if ((changes.status & LampBits) != 0 || changes.cursor) {
        m_view.lamps = state.status() & LampBits;
        m_view.column = state.column();
        m_view.row = row;
        m_view.shown = state.cursorShown();
        changed = true;
    }
    if (changed) {
        // Each frame is a whole view with its time, from which firstHeld() finds when the final
        // state first showed. The oldest are dropped to keep the memory bounded.
        m_frames.push_back({time, m_view});
        if (m_frames.size() > MaxFrames)
            m_frames.pop_front();
        // Only the change that opens the answer sets its start, while m_lastChange moves with
        // every one. refreshed() needs both, for a terminal gone quiet and for one that never
        // does.
        if (!std::exchange(m_answerOpen, true))
            m_answerSince = time;
        m_lastChange = time;
    }
}

void ScenarioRecorder::transmitted(int port, std::string_view text, qint64 time)
{
    bool expected = false;
    // Cut into lines as the replay's terminal state cuts them.
    forEachLogLine(text, [&](std::string_view line, std::size_t) {
        // A key's trace is its own echo, and expected only when asked for.
        const bool trace = port == InternalPort && isKeyTrace(line);
        if (!trace)
            typingInterrupted();
        if (trace && !m_keyTraces)
            return;
        expected = true;
        m_lines[port].push_back({decodeCp1250(line), time});
        // The latest lines are kept, and the number dropped is told in the comment of the answer's
        // first expectation.
        if (m_lines[port].size() > static_cast<std::size_t>(MaxLinesPerAnswer)) {
            m_lines[port].pop_front();
            ++m_linesDropped[port];
        }
    });
    if (!expected)
        return;
    if (!std::exchange(m_answerOpen, true))
        m_answerSince = time;
    m_lastChange = time;
}

QString ScenarioRecorder::lineMatcher(const QString &text) const
{
    // Picks the strictest test that can hold in a replay: equality without a made-up time,
    // otherwise the pattern, otherwise a part of the text. An empty result means there is nothing
    // to test, as for a line too long for a pattern that is all times, and callers leave the line
    // out.
    const auto pieces = timePieces(text, m_given);
    if (pieces.empty())
        return QStringLiteral("equals: ") + yamlQuoted(text);
    // There is a value here: timePattern() returns none only when timePieces() is empty for the
    // same text and given times.
    const QString pattern = *timePattern(text, m_given);
    if (TextMatcher::make(TextMatcher::Matches, pattern, nullptr))
        return QStringLiteral("matches: ") + yamlQuoted(pattern);
    // Too long a pattern: the longest text between the dates and times, if there is one.
    QString longest;
    for (const auto &[piece, isTime] : pieces)
        if (!isTime && piece.trimmed().size() > longest.size())
            longest = piece.trimmed();
    return longest.isEmpty() ? QString() : QStringLiteral("contains: ") + yamlQuoted(longest);
}

QString ScenarioRecorder::displayMatcher(int line, const View &view) const
{
    const QString matcher = lineMatcher(view.text[line]);
    // The matcher is filled in last, so a %1 in the displayed text is not taken for a placeholder.
    return matcher.isEmpty() ? QString() : QStringLiteral("{line: %1, %2}").arg(line).arg(matcher);
}

ScenarioRecorder::Changes ScenarioRecorder::changesOf(const View &from, const View &to) const
{
    Changes changes;
    // A line without a matcher does not count as changed, since no expectation could test it.
    for (int i = 0; i < DisplayLineCount; ++i)
        changes.lines[i] = from.key[i] != to.key[i] && !displayMatcher(i, to).isEmpty();
    // Exclusive or leaves the lamps that differ: from 0011 to 0110 gives 0101. A lamp that went on
    // and off again in between leaves no bit.
    changes.lamps = from.lamps ^ to.lamps;
    changes.cursor = from.column != to.column || from.row != to.row || from.shown != to.shown;
    return changes;
}

bool ScenarioRecorder::sameIn(const Changes &changes, const View &a, const View &b)
{
    // Compares only the parts marked in changes; a line that ended as it began may differ in
    // between without mattering.
    for (int i = 0; i < DisplayLineCount; ++i)
        if (changes.lines[i] && a.key[i] != b.key[i])
            return false;
    if (((a.lamps ^ b.lamps) & changes.lamps) != 0)
        return false;
    return !changes.cursor || (a.column == b.column && a.row == b.row && a.shown == b.shown);
}

qint64 ScenarioRecorder::firstHeld(const Changes &changes, qint64 from) const
{
    // The view at from: the last change at or before it (the answer's start without one).
    const View *atFrom = &m_base;
    // Finds the earliest time, not before from, at which the changed parts looked as they do now.
    // With from at 1200 and frames at 1100 (old) and 1500 (final) the result is 1500; had the
    // frame at 1100 been final, it would be 1200.
    auto next = m_frames.begin();
    for (; next != m_frames.end() && next->time <= from; ++next)
        atFrom = &next->view;
    if (sameIn(changes, *atFrom, m_view))
        return from;
    for (; next != m_frames.end(); ++next)
        if (sameIn(changes, next->view, m_view))
            return next->time;
    return m_frames.empty() ? from : m_frames.back().time;
}

void ScenarioRecorder::writeAnswer()
{
    if (!recording() || !m_answerOpen)
        return;
    // The net difference since the base: something shown and taken away again is not expected.
    const Changes changes = changesOf(m_base, m_view);
    std::size_t expects = 0;
    qint64 linesUntil = m_syncSession;
    for (const auto &lines : m_lines) {
        // The port with the most lines sets the number of expect steps, as each step takes at most
        // one line of a port.
        expects = std::max(expects, lines.size());
        if (!lines.empty())
            linesUntil = std::max(linesUntil, lines.back().time);
    }
    // The changes cancelled out or cannot be tested. The answer is dropped without moving
    // m_replayAt, so the time it took is left for the next wait.
    if (expects == 0 && !changes.any()) {
        resetAnswer();
        return;
    }
    // The display is looked for from the last port line on, because the last step expects both
    // together.
    const qint64 held = firstHeld(changes, linesUntil);
    const qint64 answer = held - m_syncSession;
    const QString within = QStringLiteral("within: ") + duration(withinFor(answer));
    // Changes on the display, lamps or cursor alone still need one step to carry them.
    expects = std::max<std::size_t>(expects, 1);
    QString dropped;
    for (int port = 0; port < LinkPortCount; ++port)
        if (m_linesDropped[port])
            dropped += QStringLiteral("%1 earlier %2 lines not expected; ")
                           .arg(m_linesDropped[port])
                           .arg(portKey(port));
    dropped.chop(2);
    for (std::size_t k = 0; k < expects; ++k) {
        QStringList parts;
        QStringList ports;
        qint64 time = m_syncSession;
        // Each port's last line goes into the last expectation, the ones before it before.
        for (int port = 0; port < LinkPortCount; ++port) {
            const auto &lines = m_lines[port];
            // Lines are aligned at the end. With three lines on one port and one on another there
            // are three steps; the second port skips two and its line goes into the third.
            const std::size_t skip = expects - lines.size();
            if (k < skip)
                continue;
            const Line &line = lines[k - skip];
            const QString matcher = lineMatcher(line.text);
            if (matcher.isEmpty())
                continue;
            ports << QStringLiteral("%1: {%2}").arg(portKey(port), matcher);
            time = std::max(time, line.time);
        }
        const bool last = k + 1 == expects;
        if (last) {
            QStringList display;
            for (int i = 0; i < DisplayLineCount; ++i)
                if (changes.lines[i])
                    display << displayMatcher(i, m_view);
            if (!display.isEmpty())
                parts << QStringLiteral("display: [%1]").arg(display.join(QStringLiteral(", ")));
            QStringList lamps;
            for (const Lamp &lamp : Lamps)
                if (changes.lamps & lamp.bit)
                    lamps << QStringLiteral("%1: %2").arg(QLatin1String(lamp.name),
                                                          withSign(m_view.lamps & lamp.bit));
            if (!lamps.isEmpty())
                parts << QStringLiteral("lamp: {%1}").arg(lamps.join(QStringLiteral(", ")));
            if (changes.cursor) {
                // A position outside the display is left out, and only whether the cursor is shown
                // is expected.
                const bool inside = m_view.row >= 0 && m_view.row < DisplayLineCount &&
                                    m_view.column >= 0 && m_view.column < DisplayColumns;
                parts << (inside ? QStringLiteral("cursor: {row: %1, column: %2, shown: %3}")
                                       .arg(m_view.row)
                                       .arg(m_view.column)
                                       .arg(m_view.shown ? QStringLiteral("true")
                                                         : QStringLiteral("false"))
                                 : QStringLiteral("cursor: {shown: %1}")
                                       .arg(m_view.shown ? QStringLiteral("true")
                                                         : QStringLiteral("false")));
            }
            time = held;
        }
        if (!ports.isEmpty())
            parts.prepend(QStringLiteral("port: {%1}").arg(ports.join(QStringLiteral(", "))));
        if (parts.isEmpty())
            continue;
        // All steps of the answer get the same limit, reckoned to the moment the whole answer was
        // there.
        parts << within;
        writeStep(QStringLiteral("expect: {%1}").arg(parts.join(QStringLiteral(", "))), time,
                  k == 0 ? dropped : QString());
    }
    // A replay is taken to need as long for the answer as the session did, so only the time beyond
    // it is left to wait.
    m_replayAt += answer;
    m_syncSession = held;
    resetAnswer();
}

void ScenarioRecorder::finish()
{
    if (!recording())
        return;
    writeTyped();
    writeAnswer();
    // Writing the pending steps may have reached the size limit or failed, and then the recording
    // has ended already.
    if (!recording())
        return;
    // One part a line, so that the parts a test should not care about are cut line by line.
    QString step =
        QStringLiteral("- expect:  # %1\n    name: the end of the session\n").arg(duration(now()));
    // The last step states the whole final view and not a difference: every line that can be
    // tested, empty ones included, and every lamp, on or off.
    QString display;
    for (int i = 0; i < DisplayLineCount; ++i)
        if (const QString matcher = displayMatcher(i, m_view); !matcher.isEmpty())
            display += QStringLiteral("      - %1\n").arg(matcher);
    if (!display.isEmpty())
        step += QStringLiteral("    display:\n") + display;
    step += QStringLiteral("    lamp:\n");
    for (const Lamp &lamp : Lamps)
        step += QStringLiteral("      %1: %2\n")
                    .arg(QLatin1String(lamp.name), withSign(m_view.lamps & lamp.bit));
    const bool inside = m_view.row >= 0 && m_view.row < DisplayLineCount && m_view.column >= 0 &&
                        m_view.column < DisplayColumns;
    const QString shown = m_view.shown ? QStringLiteral("true") : QStringLiteral("false");
    step += inside ? QStringLiteral("    cursor: {row: %1, column: %2, shown: %3}\n")
                         .arg(m_view.row)
                         .arg(m_view.column)
                         .arg(shown)
                   : QStringLiteral("    cursor: {shown: %1}\n").arg(shown);
    // One write for the whole step, so the file does not end in half of it.
    write(step.toUtf8(), true);
    m_stopped = true;
}
