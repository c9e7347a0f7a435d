// Writes records of about 200 characters through the full store path (redaction, JSON, seal,
// append under the file lock) and, in the same run, seals the same plain text with
// crypto_box_seal alone. Prints records per second for both and their ratio.
//
// Then the redaction of one 200-character record with 40 and with 40,000 node values
// registered (as the outbounds of a subscription), in microseconds per record: the cost must not
// grow with the number of values.
//
//   bench_logstore [records]        (default 5000; writes into a temporary folder)
#include <sodium.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "benchGoals.h"
#include "logger/encryptedLogStorage.h"
#include "logger/logRedaction.h"
#include "logger/logging.h"

static qint64 threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static QString sampleRecord(int i) {
  // Shaped like a real diagnostic record: prefix, call site, a little JSON, an address or two.
  return QStringLiteral(
             "%1 [src/network/networkHandler.cpp:412] [void NetworkHandler::dispatch()]: "
             "[Network][RequestDiagnostic]: {\"event\":\"reply_finished\",\"host\":\"127.0.0.1\","
             "\"requestId\":\"%2\",\"status\":200}")
      .arg(logLinePrefix())
      .arg(i);
}

// Outbounds with `count` distinct registered values in all: uuids, server names and passwords, one
// in ten passwords only three characters long (the whole-word case).
static QJsonArray nodeOutbounds(int count) {
  QJsonArray outbounds;
  QRandomGenerator random(7);
  auto password = [&random](int node) {
    QString text;
    if (node % 10 == 0) {  // three distinct letters per node number
      for (int n = node / 10, i = 0; i < 3; ++i, n /= 26) text += QChar(u'a' + n % 26);
      return text;
    }
    for (int i = 0; i < 24; ++i) text += QChar(u'a' + random.bounded(26));
    return text;
  };
  QJsonArray values;
  for (int node = 0; values.size() < count; ++node) {
    values.append(
        QJsonObject{{QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)}});
    values.append(QJsonObject{
        {QStringLiteral("server"), QStringLiteral("edge%1.example.invalid").arg(node)}});
    values.append(QJsonObject{{QStringLiteral("password"), password(node)}});
  }
  while (values.size() > count) values.removeLast();
  for (const QJsonValue& value : values) {
    QJsonObject outbound = value.toObject();
    outbound.insert(QStringLiteral("tag"), QStringLiteral("HK-VIP-%1").arg(outbounds.size()));
    outbounds.append(outbound);
  }
  return outbounds;
}

// Median microseconds of redacting the record, over rounds of `perRound` records.
static double redactionMicros(const QString& record, int perRound) {
  std::vector<double> rounds;
  QElapsedTimer timer;
  for (int round = 0; round < 15; ++round) {
    timer.start();
    for (int i = 0; i < perRound; ++i) redactLogText(record);
    rounds.push_back(double(timer.nsecsElapsed()) / 1000.0 / perRound);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

static void benchRegisteredValues() {
  const QString record = QStringLiteral(
      "[2026-03-01T08:15:30.042Z pid=4242] [src/service/serviceConnection.cpp:231] "
      "[void service::startCore()]: [Service][ConnectionDiagnostic]: {\"event\":\"native_start\","
      "\"route\":\"HK-VIP-07\",\"tun\":false,\"durationMs\":12}");
  std::printf("\nregistered values, record of %lld characters:\n", (long long)record.size());
  double small = 0;
  double large = 0;
  for (int count : {40, 4000, 40000}) {
    replaceSensitiveValues(QStringLiteral("bench"), nodeOutbounds(count));
    QElapsedTimer build;
    build.start();
    redactLogText(record);  // the first record after a change builds the matcher
    const double buildMs = double(build.nsecsElapsed()) / 1e6;
    const double micros = redactionMicros(record, 2000);
    if (count == 40) small = micros;
    if (count == 40000) large = micros;
    std::printf("  %6lld values: %7.2f us/record (x%.2f of 40 values; matcher built in %.1f ms)\n",
                (long long)registeredSensitiveValueCount(), micros, micros / small, buildMs);
  }
  BenchGoals::judge("logstore.redaction", large, small);

  // A hostile line: one captured line of the largest size, made of a value that overlaps itself
  // at every position, with a short value and a long one registered.
  replaceSensitiveValues(
      QStringLiteral("bench"),
      QJsonArray{QJsonObject{{QStringLiteral("password"), QStringLiteral("aaa")}},
                 QJsonObject{{QStringLiteral("uuid"), QString(1000, u'a')}}});
  const QString hostile = QStringLiteral("[x pid=1] [stdout]: ") + QString(65536, u'a');
  redactLogText(hostile);
  std::printf("  hostile 64 KiB line: %.0f us/record\n", redactionMicros(hostile, 3));
  replaceSensitiveValues(QStringLiteral("bench"), QJsonValue());
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int records = argc > 1 ? QByteArray(argv[1]).toInt() : 5000;
  QTemporaryDir folder;
  if (!folder.isValid() || sodium_init() < 0) return 1;
  EncryptedLogStorageTesting::reset(folder.path());

  const QString sample = sampleRecord(1);
  std::printf("record text: %lld characters\n", (long long)sample.size());

  // Sealing alone: the same inner JSON the store seals, to the same key.
  const QByteArray key = logRecipientPublicKey();
  QJsonObject inner{{QStringLiteral("key_id"), QString::fromLatin1(logKeyIdOf(key))},
                    {QStringLiteral("message"), sample},
                    {QStringLiteral("source"), QStringLiteral("app")},
                    {QStringLiteral("version"), 1}};
  const QByteArray plain = QJsonDocument(inner).toJson(QJsonDocument::Compact);
  QByteArray sealed(plain.size() + crypto_box_SEALBYTES, Qt::Uninitialized);

  // Both measured in alternating rounds, so a change in machine load affects both alike; the
  // processor time of this thread (system calls included) too, which a machine shared with
  // other work disturbs far less than the time on the clock.
  const int rounds = 20;
  const int perRound = qMax(1, records / rounds);
  qint64 fullNs = 0;
  qint64 sealNs = 0;
  qint64 fullCpuNs = 0;
  qint64 sealCpuNs = 0;
  QElapsedTimer timer;
  for (int round = 0; round < rounds; ++round) {
    timer.start();
    qint64 cpu = threadCpuNs();
    for (int i = 0; i < perRound; ++i) appendEncryptedLogRecord("app", sampleRecord(i));
    fullCpuNs += threadCpuNs() - cpu;
    fullNs += timer.nsecsElapsed();
    timer.start();
    cpu = threadCpuNs();
    for (int i = 0; i < perRound; ++i) {
      crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(plain.constData()),
                      (unsigned long long)plain.size(),
                      reinterpret_cast<const unsigned char*>(key.constData()));
    }
    sealCpuNs += threadCpuNs() - cpu;
    sealNs += timer.nsecsElapsed();
  }
  const int measured = rounds * perRound;
  const double fullSeconds = double(fullNs) / 1e9;
  const double sealSeconds = double(sealNs) / 1e9;

  // Where the time goes: making the record's text (the full path's loop does it), redaction
  // alone, and a sealed line without the file work.
  qint64 cpu = threadCpuNs();
  for (int i = 0; i < records; ++i) sampleRecord(i);
  const double textMicros = double(threadCpuNs() - cpu) / records / 1000.0;
  timer.restart();
  for (int i = 0; i < records; ++i) redactLogText(sample);
  const double redactSeconds = double(timer.nsecsElapsed()) / 1e9;
  timer.restart();
  for (int i = 0; i < records; ++i) buildSealedLogRecord("app", sample);
  const double buildSeconds = double(timer.nsecsElapsed()) / 1e9;

  const double fullRate = measured / fullSeconds;
  const double sealRate = measured / sealSeconds;
  std::printf("full path:          %10.0f records/s (%d records, %.3f s)\n", fullRate, measured,
              fullSeconds);
  std::printf("crypto_box_seal:    %10.0f records/s\n", sealRate);
  std::printf("  record text made: %10.1f us a record (processor time)\n", textMicros);
  std::printf("  redaction alone:  %10.0f records/s\n", records / redactSeconds);
  std::printf("  sealed line only: %10.0f records/s\n", records / buildSeconds);
  BenchGoals::judge("logstore.path", fullRate, sealRate);
  std::printf("ratio full/seal in processor time: %.2f (%.1f us a record, %.1f us sealing alone)\n",
              double(sealCpuNs) / double(fullCpuNs), double(fullCpuNs) / measured / 1000.0,
              double(sealCpuNs) / measured / 1000.0);

  benchRegisteredValues();
  return 0;
}
