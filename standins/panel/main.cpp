// tavlo-devpanel: the development stand-in for the panel backend and its document hosts.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "devPanelServer.h"

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavlo-devpanel");

  DevPanelServer::Options options = DevPanelServer::defaultOptions();
  QCommandLineParser parser;
  parser.setApplicationDescription("Development panel server for Tavlo VPN (loopback only).");
  parser.addHelpOption();
  const QCommandLineOption portOption("port", "Port on 127.0.0.1; 0 picks a free one.", "N",
                                      QString::number(options.port));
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
  const QCommandLineOption tokenOption("control-token",
                                       "Token of the control API (default: random).", "token");
  parser.addOptions(
      {portOption, certOption, keyOption, fixtureOption, installerOption, seedOption, tokenOption});
  parser.process(app);

  bool portOk = false;
  const uint port = parser.value(portOption).toUInt(&portOk);
  if (!portOk || port > 65535) {
    std::fprintf(stderr, "tavlo-devpanel: invalid --port %s\n",
                 qPrintable(parser.value(portOption)));
    return 2;
  }
  options.port = static_cast<quint16>(port);
  options.certificateFile = parser.value(certOption);
  options.keyFile = parser.value(keyOption);
  options.fixtureFile = parser.value(fixtureOption);
  options.installerFile = parser.value(installerOption);
  options.signingSeedFile = parser.value(seedOption);
  options.controlToken = parser.value(tokenOption);

  DevPanelServer server;
  QString error;
  if (!server.start(options, &error)) {
    std::fprintf(stderr, "tavlo-devpanel: %s\n", qPrintable(error));
    return 1;
  }
  // The first line tells a parent process the port; the second the control token.
  std::fprintf(stdout, "listening 127.0.0.1:%u\n", server.port());
  std::fprintf(stdout, "control-token %s\n", qPrintable(server.controlToken()));
  std::fprintf(stdout, "[devpanel] development codes: e-mail %s, SMS %s\n",
               qPrintable(server.state().emailCode()), qPrintable(server.state().smsCode()));
  std::fprintf(stdout, "[devpanel] remote configuration: %s/tavlo.json\n",
               qPrintable(server.baseUrl()));
  std::fflush(stdout);
  return app.exec();
}
