#pragma once

#include <QElapsedTimer>
#include <QHostInfo>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>

#include "dns/appDnsResolver.h"
#include "dns/dnsQuery.h"

// Internal to the app resolver: the resolution of one host name across the configured servers.
namespace AppDns {

// One caller of AppDnsResolver::resolve waiting for a lookup.
struct Waiter {
  QPointer<QObject> receiver;
  bool hasReceiver = false;
  AppDnsResolver::Callback callback;
};

class Lookup;
using LookupCompletion =
    std::function<void(Lookup*, const AppDnsResolver::Result&, quint32 ttlSeconds)>;

// Asks the servers for A and AAAA at the same time, each family walking the list two servers at a
// time, settles once both families are done (or shortly after the first has addresses), and asks
// the system resolver last when allowed.
class Lookup : public QObject {
  Q_OBJECT

 public:
  Lookup(const QString& host, const AppDnsResolver::Options& options, LookupCompletion completion,
         QObject* parent);
  ~Lookup() override;

  void start();
  void finish(const AppDnsResolver::Result& result, quint32 ttlSeconds);
  // Marks the lookup finished and releases its work without reporting anything.
  void abandon();
  // Drops the waiters whose receiver is gone; ends the lookup when none is left.
  void onReceiverDestroyed(QObject* gone);

  QString host;
  QList<Waiter> waiters;
  bool finished = false;

 private:
  struct FamilyState {
    QList<DnsQuery*> queries;
    QList<QHostAddress> addresses;
    quint32 ttl = 4294967295u;
    int start = 0;
    int launched = 0;
    bool done = false;
  };

  void startWindow(int family);
  void launch(int family);
  void onAnswer(int family, int serverIndex, const ParsedAnswer& answer);
  void settle();
  void onSystemTimeout();
  void releaseWork();
  void writeDiagnostic(const AppDnsResolver::Result& result) const;

 private slots:
  void onSystemAnswer(const QHostInfo& info);

 private:
  AppDnsResolver::Options options;
  LookupCompletion completion;
  FamilyState families[2];
  QTimer settleTimer;
  QTimer systemTimer;
  QElapsedTimer clock;
  QString lastError;
  QSet<QString> resolvers;
  int systemLookupId = -1;
  bool systemFallbackStarted = false;
};

}  // namespace AppDns
