// A function of the emulator library this program runs on, found by its exported name: how
// a program looks up an optional extension beside the six functions.
#ifndef LIBRARYFUNCTION_H
#define LIBRARYFUNCTION_H

// The function's address; null when the library does not export it.
void *libraryFunction(const char *name);

#endif // LIBRARYFUNCTION_H
