// What a piece of code prints on stderr (its notices), caught through a temporary file.
#ifndef CAPTUREDSTDERR_H
#define CAPTUREDSTDERR_H

#include <QByteArray>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

class CapturedStderr
{
public:
    CapturedStderr()
    {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    ~CapturedStderr() { restore(); }

    // Everything printed since the start; stderr is the real one again afterwards.
    QByteArray text()
    {
        restore();
        file_.seek(0);
        return file_.readAll();
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

#endif // CAPTUREDSTDERR_H
