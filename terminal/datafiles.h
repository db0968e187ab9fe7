// The files installed beside the programs for editors and client authors: the JSON Schemas of
// scenario files and of the control link. They are
// in share/tavrik-terminal-emulator/ of the installation (/usr/share/... in the Debian
// package), and in the same place of the build tree, both found from the running program.
#ifndef DATAFILES_H
#define DATAFILES_H

#include <QString>

inline constexpr char ScenarioSchemaFile[] = "scenario.schema.json";
inline constexpr char ControlSchemaFile[] = "control.schema.json";

// The absolute path of one of them, for the program that runs (an application object must
// exist); whether the file is there is not checked.
QString dataFilePath(const QString &name);
// The same as a YAML language server's modeline (# yaml-language-server: $schema=...) names
// it: the path, or its file URL where the path has a blank, which would end the modeline.
QString dataFileReference(const QString &name);

#endif // DATAFILES_H
