#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// The program's own DNS client: asks a fixed list of resolvers for A and AAAA records, caches the
// answers and falls back to the operating system's resolver. Lives on the thread that creates it.
class AppDnsResolver : public QObject {
 public:
  struct Server {
    QHostAddress address;
    quint16 port = 53;
  };

  struct Options {
    QList<Server> servers;
    int queryTimeoutMs = 1200;
    int staggerMs = 250;
    int settleDelayMs = 250;
    int systemTimeoutMs = 1500;
    bool systemFallback = true;
    bool diagnostics = true;
    int maxCacheEntries = 256;
    int maxTtlSeconds = 300;
  };

  enum class Source : quint8 { Configured = 0, System = 1 };

  struct Result {
    QList<QHostAddress> addresses;
    QString error;
    Source source = Source::Configured;
  };

  using Callback = std::function<void(const Result&)>;

  // Servers come from the build configuration; all other fields are the defaults above.
  static Options defaultOptions();
  // Parses "address:port" items separated by ","; IPv6 addresses in brackets. Bad items are
  // skipped.
  static QList<Server> parseServerList(const QString& text);

  explicit AppDnsResolver(const Options& options, QObject* parent = nullptr);
  ~AppDnsResolver() override;

  // Starts or joins the resolution of `host`. The callback always runs later, on this thread, and
  // not at all once `receiver` (when given) or the resolver is gone.
  void resolve(const QString& host, QObject* receiver, Callback callback);

  // Raises the cache generation and forgets the cache and the pending table; running lookups finish
  // for their callers but are not cached.
  void flush();

  // The effective options after bounding.
  const Options& options() const;
  int cacheSize() const;
  int activeLookupCount() const;

  struct Private;

 private:
  std::unique_ptr<Private> d;
};

// Lower-case ASCII-compatible form of a host name, or a null string when the name is not a valid
// DNS host name (one trailing dot allowed).
QString normalizeDnsHostname(const QString& name);
