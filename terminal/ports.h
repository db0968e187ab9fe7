// The terminal's three ports as both programs name them.
#ifndef PORTS_H
#define PORTS_H

#include <QString>

// The terminal's ports, numbered as DataSendToPort numbers them.
inline constexpr int LinkPortCount = 3;
// Each port's short name: "com1", "com2", "int" (options, link paths, recording files).
QString portKey(int port);
// Each port's name as the panel shows it: "Com1", "Com2", "Int. port".
QString portTitle(int port);

#endif // PORTS_H
