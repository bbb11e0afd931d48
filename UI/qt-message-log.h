// Qt's own messages (qDebug, qInfo, qWarning, qCritical and qFatal, from the program and from Qt)
// go through the program's log: its levels decide where each goes (the file keeps debug, the
// terminal shows it only when XO_LOG_STDERR_LEVEL asks for it), and each is one whole line.
//
// Before the bridge library is up and after it is released there is no log: a warning or worse
// then goes to standard error as one line, and debug and information are dropped.
//
// Threads: installed once on the main thread before other threads start; Qt calls the handler on
// whichever thread logged.
#pragma once

void RouteQtMessagesToLog();
