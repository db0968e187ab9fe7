// The --version text of a program linked to the terminal library: its own version and the
// library's texts. Header only, so that code without the library never asks for it.
#ifndef LIBRARYVERSION_H
#define LIBRARYVERSION_H

#include "codepage.h"
#include "options.h"
#include "tavrik/em_dll.h"

inline QString programVersionText(const QString &program)
{
    char version[EMUL_VERSION_SIZE] = {};
    char info[EMUL_INFO_SIZE] = {};
    GetEmulVersion(version, info);
    return versionText(program, boundedText(version, sizeof version),
                       boundedText(info, sizeof info));
}

#endif // LIBRARYVERSION_H
