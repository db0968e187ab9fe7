// -j N: the scenario files played by N worker processes at once. Each worker is a copy of
// emulator-run with its own library; it plays one file after another, each on a freshly
// started terminal, as one process does without -j, and so pays for starting a process once
// rather than once per file. The pool hands a worker its next file as soon as it has answered
// the one before. A worker that ends without answering, or that has not answered a file within
// its time (then it is killed), fails only that file; a new worker takes its place for the
// files left. No worker outlives the pool's process: on Linux the kernel kills them when it
// ends (childprocess.h), and everywhere a worker stops when its input ends (workerinput.h).
#ifndef WORKERPOOL_H
#define WORKERPOOL_H

#include "report.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QProcess;
class QTimer;

// The exchange with a worker: one request line per file on its standard input, one answer
// line per file on its standard output, each a JSON object. An answer starts on a line of its
// own, whatever the library may have written to standard output before it.
QByteArray workerRequest(const QString &file);
std::optional<QString> readWorkerRequest(const QByteArray &line);
QByteArray workerAnswer(const FileOutcome &outcome);
// The outcome of base's file from an answer line; nullopt when the line is no answer.
std::optional<FileOutcome> readWorkerAnswer(const QByteArray &line, const CaseResult &base);

class WorkerPool
{
public:
    using Answered = std::function<void(std::size_t index, const FileOutcome &outcome)>;

    // Each worker runs `program arguments`; at most count of them at once. files are the
    // cases of the files to play (file and name set), each with the real time its worker may
    // take to answer it (answerWithin, in the same order); answered is called once for each
    // file handed out, in whatever order the answers come.
    WorkerPool(QString program, QStringList arguments, int count, std::vector<CaseResult> files,
               std::vector<std::chrono::milliseconds> answerWithin, Answered answered);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Starts the workers; the answers come while the event loop runs.
    void start();
    // Ends the run early: no file is handed out any more, and each worker is asked to stop
    // (the end of its input and SIGTERM: the file it plays ends as interrupted and is
    // answered; one stuck in a library call exits without an answer, and its file is
    // reported as interrupted) and waited for; one that has not ended within the grace time
    // is killed. Files never handed out get no answer.
    void stop(int graceMilliseconds = 10000);

private:
    struct Worker;
    void startWorker();
    void handOut(Worker &worker);
    void give(Worker &worker, std::size_t file);
    void readAnswers(Worker &worker, bool ended);
    void ended(Worker &worker, const QString &why);

    QString m_program;
    QStringList m_arguments;
    int m_count;
    std::vector<CaseResult> m_files;
    std::vector<std::chrono::milliseconds> m_answerWithin;
    Answered m_answered;
    std::size_t m_nextFile = 0;
    bool m_stopping = false;
    // Every worker started, ended ones too: a process is not deleted inside its own signal.
    std::vector<std::unique_ptr<Worker>> m_workers;
};

#endif // WORKERPOOL_H
