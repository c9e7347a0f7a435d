// tavlo-devpanel: the development stand-in for the panel backend and its document hosts.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <optional>

#include "devPanelServer.h"

// Returns 2 for a bad option value, 1 when the server cannot start, and otherwise the exit code of
// the event loop.
int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavlo-devpanel");

  // The build's defaults are handed to the parser as option defaults, so each value read back
  // below is either the user's or the default, with no separate check for options left out.
  DevPanelServer::Options options = DevPanelServer::defaultOptions();
  QCommandLineParser parser;
  parser.setApplicationDescription("Development panel server for Tavlo VPN (loopback only).");
  parser.addHelpOption();
  const QCommandLineOption portOption("port", "Port on 127.0.0.1; 0 picks a free one.", "N",
                                      QString::number(options.port));
  // The default comes from the constant, not from options.dnsPort, whose initial value of 0 means
  // no name server.
  const QCommandLineOption dnsPortOption(
      "dns-port", "Port of the name server for the tavlo.test zone on 127.0.0.1; 0 for none.", "N",
      QString::number(DevPanelServer::kDefaultDnsPort));
  const QCommandLineOption certOption("cert", "Server certificate (PEM).", "file",
                                      options.certificateFile);
  const QCommandLineOption keyOption("key", "Server private key (PEM).", "file", options.keyFile);
  const QCommandLineOption fixtureOption("fixture", "State fixture (JSON).", "file",
                                         options.fixtureFile);
  const QCommandLineOption installerOption("installer", "File served as the update installer.",
                                           "file", options.installerFile);
  const QCommandLineOption seedOption("signing-seed",
                                      "Base64 Ed25519 seed that signs the installer.", "file",
                                      options.signingSeedFile);
  const QCommandLineOption latestOption(
      "latest-version",
      "Release offered by /version.json, its installer signed for it (default: the fixture's, "
      "which offers no update).",
      "version");
  const QCommandLineOption tokenOption("control-token",
                                       "Token of the control API (default: random).", "token");
  const QCommandLineOption subscriptionBytesOption(
      "subscription-bytes",
      "Fill every subscription's content to about N bytes with numbered copies of its links "
      "(0: as the fixture has them).",
      "N", QStringLiteral("0"));
  const QCommandLineOption longNamesOption(
      "long-names",
      "Add N emoji to every plan name and node tag, after a tag's country and after its route "
      "words (0: the fixture's names).",
      "N", QStringLiteral("0"));
  parser.addOptions({portOption, dnsPortOption, certOption, keyOption, fixtureOption,
                     installerOption, seedOption, latestOption, tokenOption,
                     subscriptionBytesOption, longNamesOption});
  // process() ends the program itself on --help or an unknown option, so the code below sees only
  // a command line that parsed.
  parser.process(app);

  // A port number from 0 to 65535, or nothing after a message.
  auto portOf = [&parser](const QCommandLineOption& option) -> std::optional<quint16> {
    // Text such as "abc" or "-1" fails the conversion, while 65536 converts and is stopped by the
    // range check. The -1 that Options::dnsPort accepts therefore cannot be given on the command
    // line.
    bool ok = false;
    const uint port = parser.value(option).toUInt(&ok);
    if (ok && port <= 65535) return static_cast<quint16>(port);
    std::fprintf(stderr, "tavlo-devpanel: invalid --%s %s\n", qPrintable(option.names().first()),
                 qPrintable(parser.value(option)));
    return std::nullopt;
  };
  const std::optional<quint16> port = portOf(portOption);
  const std::optional<quint16> dnsPort = portOf(dnsPortOption);
  // Both ports are parsed before this test, so two bad values give two messages in one run.
  if (!port || !dnsPort) return 2;
  options.port = *port;
  options.dnsPort = *dnsPort;
  options.certificateFile = parser.value(certOption);
  options.keyFile = parser.value(keyOption);
  options.fixtureFile = parser.value(fixtureOption);
  options.installerFile = parser.value(installerOption);
  options.signingSeedFile = parser.value(seedOption);
  options.latestVersion = parser.value(latestOption);
  options.controlToken = parser.value(tokenOption);
  // toLongLong() returns 0 on failure, which is also a valid setting; only the flag tells them
  // apart. The upper limit is 1 << 30, or 1073741824 bytes.
  bool bytesOk = false;
  options.subscriptionBytes = parser.value(subscriptionBytesOption).toLongLong(&bytesOk);
  if (!bytesOk || options.subscriptionBytes < 0 || options.subscriptionBytes > (qint64(1) << 30)) {
    std::fprintf(stderr, "tavlo-devpanel: invalid --subscription-bytes %s\n",
                 qPrintable(parser.value(subscriptionBytesOption)));
    return 2;
  }

  bool longNamesOk = false;
  // As above, a failed conversion looks like 0, so the flag is needed. Values from 0 to 65536 are
  // accepted.
  options.longNames = parser.value(longNamesOption).toInt(&longNamesOk);
  if (!longNamesOk || options.longNames < 0 || options.longNames > 65536) {
    std::fprintf(stderr, "tavlo-devpanel: invalid --long-names %s\n",
                 qPrintable(parser.value(longNamesOption)));
    return 2;
  }

  // Declared after the application object, so it is destroyed before it.
  DevPanelServer server;
  QString error;
  if (!server.start(options, &error)) {
    std::fprintf(stderr, "tavlo-devpanel: %s\n", qPrintable(error));
    return 1;
  }
  // The first line tells a parent process the port; the second the control token.
  std::fprintf(stdout, "listening 127.0.0.1:%u\n", server.port());
  std::fprintf(stdout, "control-token %s\n", qPrintable(server.controlToken()));
  // Port 0 means that no name server runs, so the line is left out.
  if (server.dnsPort() != 0) {
    std::fprintf(stdout, "[devpanel] name server: 127.0.0.1:%u (UDP and TCP) for %s, %s:%u\n",
                 server.dnsPort(), DevPanelDns::kZone, DevPanelServer::kHostName, server.port());
  }
  std::fprintf(stdout, "[devpanel] development codes: e-mail %s, SMS %s\n",
               qPrintable(server.state().emailCode()), qPrintable(server.state().smsCode()));
  std::fprintf(stdout, "[devpanel] remote configuration: %s/tavlo.json, naming %s\n",
               qPrintable(server.baseUrl()), qPrintable(server.namedBaseUrl()));
  // Output to a pipe is held back in a buffer, and exec() does not return while the server runs.
  // Without the flush a parent process could wait for the port line forever.
  std::fflush(stdout);
  return app.exec();
}
