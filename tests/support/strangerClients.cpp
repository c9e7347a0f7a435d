/*
 * Runs the helper as a child process and follows it through its printed lines. flood() and hold()
 * build the arguments, start() launches the child and waits for its "open" line, and read()
 * collects output into whole lines that ended() and stop() then search. Lines are kept once read,
 * so ended() gives the full list on each call.
 */
#include "strangerClients.h"

#include <QTest>

StrangerClients::~StrangerClients() { stop(); }

bool StrangerClients::flood(quint16 port, int clients, int timeoutMs) {
  return start({QStringLiteral("flood"), QString::number(port), QString::number(clients)}, clients,
               timeoutMs);
}

bool StrangerClients::hold(quint16 port, int count, const QByteArray& bytes, int timeoutMs) {
  // No bytes travel as "-", which the helper reads back as an empty string; the bytes 05 02 travel
  // as "0502".
  return start({QStringLiteral("hold"), QString::number(port), QString::number(count),
                bytes.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(bytes.toHex())},
               count, timeoutMs);
}

bool StrangerClients::start(const QStringList& arguments, int count, int timeoutMs) {
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.start(QStringLiteral(TAVLO_STRANGERS_BINARY), arguments);
  if (!m_process.waitForStarted(10000)) {
    m_error = QStringLiteral("tavlo-strangers did not start: ") + m_process.errorString();
    return false;
  }
  const QByteArray open = "open " + QByteArray::number(count);
  const bool connected = QTest::qWaitFor(
      [&] {
        read();
        // A helper that has exited ends the wait early, so the line itself is checked again below.
        return m_lines.contains(open) || m_process.state() == QProcess::NotRunning;
      },
      timeoutMs);
  if (connected && m_lines.contains(open)) return true;
  m_error = QStringLiteral("tavlo-strangers did not connect its %1 clients").arg(count);
  return false;
}

void StrangerClients::read() {
  m_pending += m_process.readAllStandardOutput();
  // Output can arrive cut anywhere: of "open 3\nclo" the first line is taken and "clo" stays
  // pending until its end comes.
  for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
    m_lines.append(m_pending.left(end));
    m_pending.remove(0, end + 1);
  }
}

QList<StrangerClients::Ended> StrangerClients::ended() {
  read();
  QList<Ended> result;
  for (const QByteArray& line : std::as_const(m_lines)) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 4 || fields[0] != "closed") continue;
    result.append({fields[1].toInt(), fields[2].toInt(),
                   fields[3] == "-" ? QByteArray() : QByteArray::fromHex(fields[3])});
  }
  return result;
}

qint64 StrangerClients::stop() {
  if (m_process.state() == QProcess::NotRunning) return -1;
  // The helper takes the end of its input as the order to finish, and a flood prints its total
  // only then, so the output is read after the exit.
  m_process.closeWriteChannel();
  if (!m_process.waitForFinished(10000)) {
    m_process.kill();
    m_process.waitForFinished(5000);
    return -1;
  }
  read();
  for (const QByteArray& line : std::as_const(m_lines)) {
    if (line.startsWith("opened ")) return line.mid(7).toLongLong();
  }
  return -1;
}
