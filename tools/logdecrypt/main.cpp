// logdecrypt: prints the decrypted JSON of every record of encrypted log files, one per line.
//
//   logdecrypt --key <secret key, base64> FILE...
//   logdecrypt --key-file <file holding the base64 secret key> FILE...
#include <QByteArray>
#include <QString>
#include <cstdio>

#include "logDecryption.h"

// Returns the exit code for main to pass on: 2 stands for bad arguments or a bad key, 1 for
// trouble with a log file.
static int usage() {
  std::fprintf(stderr,
               "usage: logdecrypt (--key BASE64 | --key-file PATH) FILE...\n"
               "Prints the decrypted JSON of each record, one per line.\n");
  return 2;
}

int main(int argc, char** argv) {
  QByteArray secretKey;
  int first = 1;
  if (argc >= 3 && QByteArray(argv[1]) == "--key") {
    secretKey = LogDecryption::decodeSecretKey(QByteArray(argv[2]));
    first = 3;
  } else if (argc >= 3 && QByteArray(argv[1]) == "--key-file") {
    secretKey = LogDecryption::readSecretKeyFile(QString::fromLocal8Bit(argv[2]));
    first = 3;
  } else {
    return usage();
  }
  // Both ways of reading the key give an empty one on failure, so an unreadable key file ends here
  // too.
  if (secretKey.isEmpty()) {
    std::fprintf(stderr, "logdecrypt: the secret key is not 32 bytes of base64\n");
    return 2;
  }
  // A key without files (argc 3, first 3) is a usage error.
  if (first >= argc) return usage();

  int status = 0;
  for (int i = first; i < argc; ++i) {
    const QString path = QString::fromLocal8Bit(argv[i]);
    const LogDecryption::File file = LogDecryption::readLogFile(path, secretKey);
    if (!file.exists) {
      std::fprintf(stderr, "logdecrypt: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    // A bad header alone leaves the status as it was; an empty file gets just this message.
    if (!file.headerValid) std::fprintf(stderr, "logdecrypt: %s: unexpected header\n", argv[i]);
    for (const auto& record : file.records) {
      // Written by length, so a NUL byte inside does not cut the record short.
      std::fwrite(record.plain.constData(), 1, size_t(record.plain.size()), stdout);
      std::fputc('\n', stdout);
    }
    // The records that did open are already printed; the status stays 1 even if later files open
    // fully.
    if (file.undecryptableLines > 0) {
      std::fprintf(stderr, "logdecrypt: %s: %d lines could not be opened\n", argv[i],
                   file.undecryptableLines);
      status = 1;
    }
  }
  return status;
}
