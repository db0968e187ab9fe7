#include "workerpool.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>

QByteArray workerRequest(const QString &file)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("file"), file}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

std::optional<QString> readWorkerRequest(const QByteArray &line)
{
    const QJsonValue file = QJsonDocument::fromJson(line).object().value(QStringLiteral("file"));
    if (!file.isString() || file.toString().isEmpty())
        return std::nullopt;
    return file.toString();
}

QByteArray workerAnswer(const FileOutcome &outcome)
{
    const CaseResult &result = outcome.result;
    const QJsonObject answer{{QStringLiteral("output"), outcome.output},
                             {QStringLiteral("kind"), static_cast<int>(result.kind)},
                             {QStringLiteral("seconds"), result.seconds},
                             {QStringLiteral("message"), result.message},
                             {QStringLiteral("text"), result.text}};
    // Compact JSON has no line break inside: one line, after a break of its own.
    return '\n' + QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<FileOutcome> readWorkerAnswer(const QByteArray &line, const CaseResult &base)
{
    const QJsonObject answer = QJsonDocument::fromJson(line).object();
    const int kind = answer.value(QStringLiteral("kind")).toInt(-1);
    if (kind < CaseResult::Passed || kind > CaseResult::Skipped ||
        !answer.value(QStringLiteral("output")).isString())
        return std::nullopt;
    FileOutcome outcome{answer.value(QStringLiteral("output")).toString(), base};
    outcome.result.kind = static_cast<CaseResult::Kind>(kind);
    outcome.result.seconds = answer.value(QStringLiteral("seconds")).toDouble();
    outcome.result.message = answer.value(QStringLiteral("message")).toString();
    outcome.result.text = answer.value(QStringLiteral("text")).toString();
    return outcome;
}

struct WorkerPool::Worker {
    std::unique_ptr<QProcess> process;
    // Runs while a file is handed out; kills a worker stuck beyond the file's time (a library
    // call that never returns: nothing inside the worker can end that).
    std::unique_ptr<QTimer> watchdog;
    bool stuck = false;
    std::optional<std::size_t> file; // the file handed out and not yet answered
    QByteArray pending;              // output after the last complete line
    bool running = true;
};

WorkerPool::WorkerPool(QString program, QStringList arguments, int count,
                       std::vector<CaseResult> files,
                       std::vector<std::chrono::milliseconds> answerWithin, Answered answered)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_count(count),
      m_files(std::move(files)), m_answerWithin(std::move(answerWithin)),
      m_answered(std::move(answered))
{
}

WorkerPool::~WorkerPool()
{
    // Every worker has been told there is nothing more (or stop() ended it): wait for the
    // ends, so that none outlives the run.
    m_stopping = true;
    for (const auto &worker : m_workers)
        if (worker->running) {
            worker->process->closeWriteChannel();
            if (!worker->process->waitForFinished(10000))
                worker->process->kill();
            worker->process->waitForFinished(1000);
        }
}

void WorkerPool::start()
{
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(m_count), m_files.size());
    for (std::size_t i = 0; i < count; ++i)
        startWorker();
}

void WorkerPool::startWorker()
{
    m_workers.push_back(std::make_unique<Worker>());
    Worker &worker = *m_workers.back();
    worker.process = std::make_unique<QProcess>();
    QProcess *process = worker.process.get();
    // Nothing of the run is left behind when this process is killed.
    killWithThisProcess(*process);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [this, &worker] { readAnswers(worker, false); });
    QObject::connect(process, &QProcess::finished, process,
                     [this, &worker](int code, QProcess::ExitStatus status) {
                         if (worker.stuck)
                             ended(worker,
                                   QStringLiteral("no answer within %1 of real time; "
                                                  "the worker was killed")
                                       .arg(durationText(worker.watchdog->intervalAsDuration())));
                         else
                             ended(worker, status == QProcess::CrashExit
                                               ? QStringLiteral("it crashed or was killed")
                                               : QStringLiteral("exit status %1").arg(code));
                     });
    worker.watchdog = std::make_unique<QTimer>();
    worker.watchdog->setSingleShot(true);
    QObject::connect(worker.watchdog.get(), &QTimer::timeout, process, [&worker] {
        worker.stuck = true;
        worker.process->kill();
    });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [this, &worker](QProcess::ProcessError error) {
                         // A crash is reported by finished too; a failed start only here.
                         if (error == QProcess::FailedToStart)
                             ended(worker, QStringLiteral("it could not start: ") +
                                               worker.process->errorString());
                     });
    // The file is the worker's from the start: a worker that cannot start fails it, so that
    // every worker started takes one file further.
    const std::size_t file = m_nextFile++;
    worker.file = file;
    process->start(m_program, m_arguments);
    if (worker.running)
        give(worker, file);
}

void WorkerPool::give(Worker &worker, std::size_t file)
{
    worker.file = file;
    worker.watchdog->start(m_answerWithin[file]);
    worker.process->write(workerRequest(m_files[file].file));
}

void WorkerPool::handOut(Worker &worker)
{
    if (m_stopping || !worker.running)
        return;
    if (m_nextFile == m_files.size()) {
        // Nothing more: the worker ends at the end of its input.
        worker.process->closeWriteChannel();
        return;
    }
    give(worker, m_nextFile++);
}

void WorkerPool::readAnswers(Worker &worker, bool ended)
{
    worker.pending += worker.process->readAllStandardOutput();
    auto take = [&](const QByteArray &line) {
        if (line.isEmpty())
            return;
        if (worker.file) {
            if (std::optional<FileOutcome> outcome =
                    readWorkerAnswer(line, m_files[*worker.file])) {
                const std::size_t index = *worker.file;
                worker.file.reset();
                worker.watchdog->stop();
                m_answered(index, *outcome);
                handOut(worker);
                return;
            }
        }
        // Whatever else reached the worker's standard output (a replacement library writing
        // there) is passed on, on standard error, where it cannot be taken for a report.
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    qsizetype from = 0;
    for (qsizetype end; (end = worker.pending.indexOf('\n', from)) >= 0; from = end + 1)
        take(worker.pending.mid(from, end - from));
    worker.pending.remove(0, from);
    if (ended) {
        take(worker.pending);
        worker.pending.clear();
    }
}

void WorkerPool::ended(Worker &worker, const QString &why)
{
    // errorOccurred and finished can both report one end.
    if (!worker.running)
        return;
    worker.running = false;
    worker.watchdog->stop();
    readAnswers(worker, true);
    if (worker.file) {
        const std::size_t index = *worker.file;
        worker.file.reset();
        FileOutcome outcome{QString(), m_files[index]};
        outcome.result.kind = CaseResult::Failed;
        // Stopping, the worker was asked to end its file as interrupted: one that could not
        // (stuck in a library call) was interrupted all the same.
        outcome.result.message =
            QStringLiteral("FAIL %1: %2the worker process ended without a result (%3)")
                .arg(m_files[index].file, m_stopping ? QStringLiteral("interrupted; ") : QString(),
                     why);
        outcome.output = outcome.result.message + QLatin1Char('\n');
        m_answered(index, outcome);
    }
    // A new worker, with a fresh terminal, for the files left.
    if (!m_stopping && m_nextFile < m_files.size())
        startWorker();
}

void WorkerPool::stop(int graceMilliseconds)
{
    m_stopping = true;
    for (const auto &worker : m_workers)
        if (worker->running) {
            worker->process->closeWriteChannel();
            worker->process->terminate();
        }
    const QDeadlineTimer grace(graceMilliseconds);
    for (const auto &worker : m_workers)
        if (worker->running && !worker->process->waitForFinished(
                                   static_cast<int>(std::max<qint64>(grace.remainingTime(), 0)))) {
            worker->process->kill();
            worker->process->waitForFinished(1000);
        }
}
