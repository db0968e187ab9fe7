// Child processes that must not outlive this one, such as the -j workers: a CI job that is
// cancelled or killed for its memory must leave nothing running. On Linux the child gets
// SIGKILL when this process ends, however it ends (the kernel's parent-death signal, asked for
// between fork and exec), even inside a library call that never returns. Elsewhere this does
// nothing, and the child watches for the end of its standard input instead.
#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

class QProcess;

// Call before child.start().
void killWithThisProcess(QProcess &child);

#endif // CHILDPROCESS_H
