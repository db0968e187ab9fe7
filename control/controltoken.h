// The secret a TCP control link asks for before any command: any user of the machine can
// reach a TCP port, and only the user who started the program can read the file it is in
// (mode 0600, in the private instance folder). Made at random for each start, compared in
// time that does not depend on where a guess goes wrong, and removed with the link.
#ifndef CONTROLTOKEN_H
#define CONTROLTOKEN_H

#include <QByteArray>
#include <QString>

class ControlToken
{
public:
    // The file's name in the instance folder.
    static constexpr const char *FileName = "control-token";
    // Random bytes in a token (written as twice as many hexadecimal digits).
    static constexpr int Bytes = 32;

    ControlToken() = default;
    ~ControlToken();
    ControlToken(const ControlToken &) = delete;
    ControlToken &operator=(const ControlToken &) = delete;

    // Makes a new token and writes it, with a line end, to folder/fileName: a file left
    // there by an instance that died is replaced, anything else there is an error. False
    // with *error set when it cannot be written.
    bool create(const QString &folder, QString *error, const char *fileName = FileName);
    bool exists() const { return !m_token.isEmpty(); }
    // The file it is in; empty for none.
    QString file() const { return m_file; }
    bool matches(const QByteArray &given) const;

private:
    QByteArray m_token;
    QString m_file;
};

#endif // CONTROLTOKEN_H
