#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "dns/systemDns.h"

class QJsonValue;

// Inspection and configuration of the active NetworkManager connections through nmcli, one
// command at a time through an executor. Only the helper run applies changes.
namespace SystemDns {

enum class Family { IPv4, IPv6 };

// One active connection on one interface.
struct Adapter {
  QString id;      // connection UUID
  QString device;  // interface name
  int index = 0;
  bool ipv4Enabled = false;
  bool ipv6Enabled = false;
  bool ipv4Default = false;
  bool ipv6Default = false;
  QStringList ipv4Servers;  // configured (ipv4.dns)
  QStringList ipv6Servers;
  QStringList ipv4Effective;  // in use on the device (IP4.DNS)
  QStringList ipv6Effective;
  bool ipv4IgnoreAutoDns = false;
  bool ipv6IgnoreAutoDns = false;
};

// The resolvers every connection is pointed at, in the order written and compared.
const QStringList& targetIpv4Servers();
const QStringList& targetIpv6Servers();

// Inspects and, with `apply`, changes, verifies and on failure rolls back. Only Linux is built:
// any other platform answers "unsupported" without running anything.
Result evaluateAdapters(Platform platform, const CommandExecutor& executor, bool apply);

// Appends the qualifying adapters; on false `detail` holds the reason word.
bool inspectNetworkManager(const CommandExecutor& executor, QList<Adapter>& adapters,
                           QString& detail);
bool readDeviceDns(const CommandExecutor& executor, const QString& device, Family family,
                   QStringList& addresses);
bool parseDnsList(const QString& text, Family family, QStringList& addresses);
bool appendAddresses(const QJsonValue& value, Family family, QStringList& addresses);
bool isConfigured(const Adapter& adapter, Platform platform);
bool sameAddresses(const QStringList& left, const QStringList& right);
std::optional<Adapter> findAdapter(const QList<Adapter>& adapters, const Adapter& adapter);
bool applyAdapterDns(Platform platform, const CommandExecutor& executor, const Adapter& adapter,
                     bool restore);
Command nmcliCommand(const QStringList& arguments);

}  // namespace SystemDns
