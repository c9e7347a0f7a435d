/*
 * Answers nmcli-style commands from memory, so that code which reads and changes DNS settings can
 * run against it from start to finish. A command enters through the executor, is recorded, is
 * matched by its arguments against a few known shapes and gets its reply from the connection
 * table. A modify writes the stored settings, but the device goes on using its old servers until a
 * reapply. Tests fill the table first, then may set raw replies, failure counts or a hook that
 * alters the table between two commands.
 */
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

#include "dns/systemDns.h"

// An in-process stand-in for nmcli: a small table of connections and their devices that answers
// the listing, query, device, modify and reapply commands like NetworkManager would, and records
// every command line. Nothing on the machine is ever run or changed.
class FakeNetworkManager {
 public:
  struct Connection {
    QString uuid;
    QString device;
    QString type = QStringLiteral("802-3-ethernet");
    QString defaultRoute = QStringLiteral("yes");
    QString defaultRoute6 = QStringLiteral("no");
    QString ipv4Method = QStringLiteral("auto");
    QString ipv6Method = QStringLiteral("auto");
    QStringList ipv4Dns;
    QStringList ipv6Dns;
    QString ipv4Ignore = QStringLiteral("no");
    QString ipv6Ignore = QStringLiteral("no");
    // What DHCP/RA hands out; used by the device when ignore-auto-dns is "no".
    QStringList autoIpv4;
    QStringList autoIpv6;
    // What the device uses now; set by reapply.
    QStringList effectiveIpv4;
    QStringList effectiveIpv6;
  };

  QList<Connection> connections;
  QStringList commands;  // every argument list, joined by blanks
  bool available = true;
  QHash<QString, QByteArray> rawQuery;   // uuid -> query output in place of the table's
  QHash<QString, QByteArray> rawDevice;  // "IP4.DNS eth0" -> device output
  QHash<QString, int> failReapply;       // device -> number of reapplies still to fail
  QHash<QString, int> failModify;        // uuid -> number of modifies still to fail
  QSet<QString> failQuery;               // uuids whose query fails
  // Called after each command with its argument list; may change the table (outside changes).
  std::function<void(const QStringList&)> afterCommand;
  QString lastProgram;
  QMap<QString, QString> lastEnvironment;
  int lastTimeoutMs = 0;

  Connection& add(const QString& uuid, const QString& device) {
    Connection connection;
    connection.uuid = uuid;
    connection.device = device;
    connection.autoIpv4 = {QStringLiteral("192.0.2.53")};
    connection.autoIpv6 = {QStringLiteral("2001:db8::53")};
    connections.append(connection);
    settle(connections.last());
    return connections.last();
  }

  static void settle(Connection& connection) {
    connection.effectiveIpv4 = connection.ipv4Dns;
    if (connection.ipv4Ignore != QLatin1String("yes")) {
      connection.effectiveIpv4 += connection.autoIpv4;
    }
    connection.effectiveIpv6 = connection.ipv6Dns;
    if (connection.ipv6Ignore != QLatin1String("yes")) {
      connection.effectiveIpv6 += connection.autoIpv6;
    }
  }

  // Returns the first match, or null if there is none. The pointer goes stale like the reference
  // from add.
  Connection* byUuid(const QString& uuid) {
    for (Connection& connection : connections) {
      if (connection.uuid == uuid) return &connection;
    }
    return nullptr;
  }
  Connection* byDevice(const QString& device) {
    for (Connection& connection : connections) {
      if (connection.device == device) return &connection;
    }
    return nullptr;
  }

  QStringList commandsContaining(const QString& text) const {
    QStringList matching;
    for (const QString& command : commands) {
      if (command.contains(text)) matching.append(command);
    }
    return matching;
  }

  // The returned function holds a pointer to this object, so the fake must outlive it and stay at
  // the same address.
  SystemDns::CommandExecutor executor() {
    return [this](const SystemDns::Command& command) { return run(command); };
  }

  SystemDns::CommandResult run(const SystemDns::Command& command) {
    lastProgram = command.program;
    lastEnvironment = command.environment;
    lastTimeoutMs = command.timeoutMs;
    commands.append(command.arguments.join(u' '));
    // Cuts off the four leading global arguments, "--escape no --wait 15", so that answer and the
    // hook see the command word at index 0. The recorded line keeps them.
    SystemDns::CommandResult result = answer(command.arguments.mid(4));
    // Runs once the reply is made, so a change to the table shows from the next command on.
    if (afterCommand) afterCommand(command.arguments.mid(4));
    return result;
  }

 private:
  static SystemDns::CommandResult ok(const QByteArray& output = {}) {
    SystemDns::CommandResult result;
    result.exitCode = 0;
    result.standardOutput = output;
    return result;
  }
  static SystemDns::CommandResult failed() {
    SystemDns::CommandResult result;
    result.exitCode = 10;
    return result;
  }

  SystemDns::CommandResult answer(const QStringList& a) {
    // A default-built result stands for an nmcli that could not be run, as opposed to failed(),
    // where it ran and refused.
    if (!available) return {};
    if (a == QStringList{"-t", "-f", "UUID", "connection", "show", "--active"}) {
      QByteArray out;
      for (const Connection& connection : connections) out += connection.uuid.toUtf8() + '\n';
      return ok(out);
    }
    // The field list in a[2] is not looked at: the same ten keys are printed whatever was asked
    // for. An entry in failQuery wins over a raw reply, and a raw reply wins over the table.
    if (a.size() == 7 && a[0] == "-t" && a[3] == "connection" && a[4] == "show") {
      const QString uuid = a[6];
      if (failQuery.contains(uuid)) return failed();
      if (rawQuery.contains(uuid)) return ok(rawQuery.value(uuid));
      const Connection* c = byUuid(uuid);
      if (c == nullptr) return failed();
      QByteArray out;
      const auto line = [&out](const char* key, const QString& value) {
        out += QByteArray(key) + ':' + value.toUtf8() + '\n';
      };
      line("connection.type", c->type);
      line("GENERAL.DEVICES", c->device);
      line("GENERAL.DEFAULT", c->defaultRoute);
      line("GENERAL.DEFAULT6", c->defaultRoute6);
      line("ipv4.method", c->ipv4Method);
      line("ipv4.dns", c->ipv4Dns.join(u','));
      line("ipv4.ignore-auto-dns", c->ipv4Ignore);
      line("ipv6.method", c->ipv6Method);
      line("ipv6.dns", c->ipv6Dns.join(u','));
      line("ipv6.ignore-auto-dns", c->ipv6Ignore);
      return ok(out);
    }
    if (a.size() == 5 && a[0] == "-g" && a[2] == "device" && a[3] == "show") {
      const QString key = a[1] + u' ' + a[4];
      if (rawDevice.contains(key)) return ok(rawDevice.value(key));
      const Connection* c = byDevice(a[4]);
      if (c == nullptr) return failed();
      const QStringList list = a[1] == "IP4.DNS" ? c->effectiveIpv4 : c->effectiveIpv6;
      return ok(list.join(QStringLiteral(" | ")).toUtf8() + '\n');
    }
    if (a.size() >= 4 && a[0] == "connection" && a[1] == "modify" && a[2] == "uuid") {
      Connection* c = byUuid(a[3]);
      // Key and value pairs follow the four fixed words, so 12 arguments hold (12 - 4) / 2 = 4
      // pairs and an odd remainder is refused.
      if (c == nullptr || (a.size() - 4) % 2 != 0) return failed();
      // Refuses before anything is written, so the stored settings stay as they were. A uuid
      // without an entry counts as 0 and goes through.
      if (failModify.value(a[3]) > 0) {
        failModify[a[3]] -= 1;
        return failed();
      }
      for (int i = 4; i + 1 < a.size(); i += 2) {
        const QString value = a[i + 1];
        // An empty value becomes an empty list, which is how a restore clears the servers.
        const QStringList list = value.split(u',', Qt::SkipEmptyParts);
        if (a[i] == "ipv4.dns")
          c->ipv4Dns = list;
        else if (a[i] == "ipv6.dns")
          c->ipv6Dns = list;
        else if (a[i] == "ipv4.ignore-auto-dns")
          c->ipv4Ignore = value;
        else if (a[i] == "ipv6.ignore-auto-dns")
          c->ipv6Ignore = value;
        else
          return failed();
      }
      return ok();
    }
    if (a.size() == 3 && a[0] == "device" && a[1] == "reapply") {
      Connection* c = byDevice(a[2]);
      if (c == nullptr) return failed();
      if (failReapply.value(a[2]) > 0) {
        failReapply[a[2]] -= 1;
        return failed();
      }
      settle(*c);
      return ok();
    }
    // A command of any other shape fails, so a changed command line shows up in the tests.
    return failed();
  }
};
