/*
 * Reads the DNS settings of the active NetworkManager connections through nmcli, moves those
 * holding a default route to the target servers, and rolls back when a step fails.
 * evaluateAdapters() drives this: one inspection yields the saved adapters, the unconfigured ones
 * are modified one at a time, and each is inspected again before the next. The first failure stops
 * the loop, and the adapters touched so far are restored from their saved copies. Commands go
 * through the injected executor, and no machine state is kept between calls, so that first
 * inspection is the only record a rollback has.
 */
#include "dns/systemDnsNetworkManager.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

namespace SystemDns {

namespace {

// This detail also steers the status: evaluateAdapters() compares against it to report
// "unsupported", while the other two inspection details lead to "failed".
const QString kDetailUnavailable = QStringLiteral("networkmanager_unavailable");
const QString kDetailInvalid = QStringLiteral("networkmanager_inspection_invalid");
const QString kDetailFailed = QStringLiteral("networkmanager_inspection_failed");

const QString kKeyType = QStringLiteral("connection.type");
const QString kKeyDevices = QStringLiteral("GENERAL.DEVICES");
const QString kKeyDefault = QStringLiteral("GENERAL.DEFAULT");
const QString kKeyDefault6 = QStringLiteral("GENERAL.DEFAULT6");
const QString kKeyIpv4Method = QStringLiteral("ipv4.method");
const QString kKeyIpv4Dns = QStringLiteral("ipv4.dns");
const QString kKeyIpv4Ignore = QStringLiteral("ipv4.ignore-auto-dns");
const QString kKeyIpv6Method = QStringLiteral("ipv6.method");
const QString kKeyIpv6Dns = QStringLiteral("ipv6.dns");
const QString kKeyIpv6Ignore = QStringLiteral("ipv6.ignore-auto-dns");

// One list serves as both the field argument of the query and the completeness check on its reply,
// so a key added here is at once requested and required.
const QStringList& queriedKeys() {
  static const QStringList keys{kKeyType,       kKeyDevices,   kKeyDefault,    kKeyDefault6,
                                kKeyIpv4Method, kKeyIpv4Dns,   kKeyIpv4Ignore, kKeyIpv6Method,
                                kKeyIpv6Dns,    kKeyIpv6Ignore};
  return keys;
}

// Anchored at both ends because the matched text is passed back to nmcli as an argument; a listing
// line with anything more than a UUID fails the inspection.
const QRegularExpression& uuidPattern() {
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9a-fA-F]{8}-(?:[0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}$"));
  return pattern;
}

const QRegularExpression& listSeparator() {
  static const QRegularExpression pattern(QStringLiteral("[,;|\\s]+"));
  return pattern;
}

// methodEnabled() treats every word but "disabled" and "ignore" as enabled, so an unfamiliar
// method has to be rejected here before that answer is relied on.
bool knownMethod(const QString& method) {
  static const QSet<QString> methods{QStringLiteral("auto"),       QStringLiteral("manual"),
                                     QStringLiteral("link-local"), QStringLiteral("shared"),
                                     QStringLiteral("disabled"),   QStringLiteral("ignore"),
                                     QStringLiteral("dhcp")};
  return methods.contains(method);
}

bool methodEnabled(const QString& method) {
  return method != QLatin1String("disabled") && method != QLatin1String("ignore");
}

bool yesNo(const QString& value) {
  return value == QLatin1String("yes") || value == QLatin1String("no");
}

// A device name is handed to nmcli as an argument: it must be one interface name, and one that
// nmcli cannot read as an option.
bool validDevice(const QString& device) {
  return !device.isEmpty() && device != QLatin1String("--") && !device.contains(u',') &&
         !device.startsWith(u'-');
}

QStringList queryArguments(const QString& uuid) {
  return {QStringLiteral("-t"),
          QStringLiteral("-f"),
          queriedKeys().join(u','),
          QStringLiteral("connection"),
          QStringLiteral("show"),
          QStringLiteral("uuid"),
          uuid};
}

// The device is part of the identity: a connection that has moved to another interface since the
// first inspection no longer matches, and its verification or rollback then fails instead of
// acting on the wrong device.
bool sameAdapter(const Adapter& left, const Adapter& right) {
  return left.id == right.id && left.index == right.index && left.device == right.device;
}

// The DNS state of one family: either what we write or what the first inspection saw.
bool familyInTargetOrSavedState(const QStringList& servers, bool ignoreAutoDns,
                                const QStringList& target, const QStringList& savedServers,
                                bool savedIgnoreAutoDns, Platform platform) {
  const bool linux = platform == Platform::Linux;
  // On Linux the list and the flag must match as a pair. Target servers with ignore-auto-dns off
  // are a foreign change, unless the saved state was exactly that.
  const bool inTarget = sameAddresses(servers, target) && (!linux || ignoreAutoDns);
  const bool inSaved =
      sameAddresses(servers, savedServers) && (!linux || ignoreAutoDns == savedIgnoreAutoDns);
  return inTarget || inSaved;
}

bool inspect(Platform platform, const CommandExecutor& executor, QList<Adapter>& adapters,
             QString& detail) {
  Q_UNUSED(platform);
  return inspectNetworkManager(executor, adapters, detail);
}

// Repeats the whole inspection instead of querying one connection, so a malformed reply about
// another connection makes this fail too. `current` is written only on success.
bool reinspectAndFind(Platform platform, const CommandExecutor& executor, const Adapter& adapter,
                      Adapter& current) {
  QList<Adapter> adapters;
  QString ignoredDetail;
  if (!inspect(platform, executor, adapters, ignoredDetail)) {
    return false;
  }
  const std::optional<Adapter> found = findAdapter(adapters, adapter);
  if (!found) {
    return false;
  }
  current = *found;
  return true;
}

// Works in three steps: check that the present state is still either ours or the saved one, write
// the saved values, then inspect again to prove that they took hold. Accepting the saved state
// lets an adapter whose modification never took effect pass the first step. A false return makes
// the whole outcome a "partial_failure".
bool restoreAdapter(Platform platform, const CommandExecutor& executor, const Adapter& saved) {
  const bool linux = platform == Platform::Linux;
  Adapter current;
  if (!reinspectAndFind(platform, executor, saved, current)) {
    return false;
  }
  // Someone else may have changed the connection since: never overwrite that.
  if (saved.ipv4Enabled && (!current.ipv4Enabled ||
                            !familyInTargetOrSavedState(
                                current.ipv4Servers, current.ipv4IgnoreAutoDns, targetIpv4Servers(),
                                saved.ipv4Servers, saved.ipv4IgnoreAutoDns, platform))) {
    return false;
  }
  if (saved.ipv6Enabled && (!current.ipv6Enabled ||
                            !familyInTargetOrSavedState(
                                current.ipv6Servers, current.ipv6IgnoreAutoDns, targetIpv6Servers(),
                                saved.ipv6Servers, saved.ipv6IgnoreAutoDns, platform))) {
    return false;
  }
  // Both families have passed their check by now, so a foreign change to one of them keeps the
  // other from being written as well.
  if (!applyAdapterDns(platform, executor, saved, true)) {
    return false;
  }
  if (!reinspectAndFind(platform, executor, saved, current)) {
    return false;
  }
  if (saved.ipv4Enabled) {
    if (!sameAddresses(current.ipv4Servers, saved.ipv4Servers) ||
        (linux && current.ipv4IgnoreAutoDns != saved.ipv4IgnoreAutoDns)) {
      return false;
    }
    // With automatic DNS ignored, the servers in use follow from the saved settings and must come
    // back unchanged. With it accepted, the network can supply different ones at any time, so a
    // difference would not show a failed restore.
    const bool effectiveKnown = linux ? saved.ipv4IgnoreAutoDns : !saved.ipv4Servers.isEmpty();
    if (saved.ipv4Default && effectiveKnown &&
        !sameAddresses(current.ipv4Effective, saved.ipv4Effective)) {
      return false;
    }
  }
  if (saved.ipv6Enabled) {
    if (!sameAddresses(current.ipv6Servers, saved.ipv6Servers) ||
        (linux && current.ipv6IgnoreAutoDns != saved.ipv6IgnoreAutoDns)) {
      return false;
    }
    const bool effectiveKnown = linux ? saved.ipv6IgnoreAutoDns : !saved.ipv6Servers.isEmpty();
    if (saved.ipv6Default && effectiveKnown &&
        !sameAddresses(current.ipv6Effective, saved.ipv6Effective)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const QStringList& targetIpv4Servers() {
  static const QStringList servers{QStringLiteral("223.5.5.5"), QStringLiteral("223.6.6.6")};
  return servers;
}

const QStringList& targetIpv6Servers() {
  static const QStringList servers{QStringLiteral("2400:3200::1"),
                                   QStringLiteral("2400:3200:baba::1")};
  return servers;
}

// Escaping is off so that the colons of IPv6 addresses arrive without backslashes, as the parser
// expects. nmcli takes its wait in seconds and the process deadline is in milliseconds, so both
// are 15 seconds.
Command nmcliCommand(const QStringList& arguments) {
  Command command;
  command.program = QStringLiteral("nmcli");
  command.arguments = QStringList{QStringLiteral("--escape"), QStringLiteral("no"),
                                  QStringLiteral("--wait"), QStringLiteral("15")} +
                      arguments;
  // The parser relies on untranslated output.
  command.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  command.timeoutMs = 15000;
  return command;
}

// One element that is not a string, not an address or of the other family fails the whole list,
// while an empty array succeeds. Addresses appended before the bad element stay in `addresses`, so
// a caller must not use the list after false.
bool appendAddresses(const QJsonValue& value, Family family, QStringList& addresses) {
  if (!value.isArray()) {
    return false;
  }
  const QAbstractSocket::NetworkLayerProtocol protocol =
      family == Family::IPv4 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
  for (const QJsonValue& element : value.toArray()) {
    if (!element.isString()) {
      return false;
    }
    const QHostAddress address(element.toString());
    if (address.isNull() || address.protocol() != protocol) {
      return false;
    }
    // Storing the parsed form gives each address one spelling, whatever nmcli printed.
    addresses.append(address.toString());
  }
  return true;
}

// nmcli prints "--" for an unset value, so that marker is dropped: both "" and "--" succeed and
// add nothing. The parts are wrapped in a JSON array only to share the checks of
// appendAddresses().
bool parseDnsList(const QString& text, Family family, QStringList& addresses) {
  QJsonArray parts;
  for (const QString& part : text.split(listSeparator(), Qt::SkipEmptyParts)) {
    if (part != QLatin1String("--")) {
      parts.append(part);
    }
  }
  return appendAddresses(parts, family, addresses);
}

// Compares parsed addresses, so spelling does not matter: "2400:3200:0::1" equals "2400:3200::1".
// Two empty lists are equal, which lets a restore to no servers be verified.
bool sameAddresses(const QStringList& left, const QStringList& right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (qsizetype i = 0; i < left.size(); ++i) {
    if (QHostAddress(left.at(i)) != QHostAddress(right.at(i))) {
      return false;
    }
  }
  return true;
}

std::optional<Adapter> findAdapter(const QList<Adapter>& adapters, const Adapter& adapter) {
  for (const Adapter& candidate : adapters) {
    if (sameAdapter(candidate, adapter)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// A disabled family is passed over, as applyAdapterDns() does not write it either. The servers in
// use are compared only for a family that holds the default route; for the other one the stored
// list and flag decide.
bool isConfigured(const Adapter& adapter, Platform platform) {
  const bool linux = platform == Platform::Linux;
  if (adapter.ipv4Enabled) {
    if (!sameAddresses(adapter.ipv4Servers, targetIpv4Servers()) ||
        (adapter.ipv4Default && !sameAddresses(adapter.ipv4Effective, targetIpv4Servers())) ||
        (linux && !adapter.ipv4IgnoreAutoDns)) {
      return false;
    }
  }
  if (adapter.ipv6Enabled) {
    if (!sameAddresses(adapter.ipv6Servers, targetIpv6Servers()) ||
        (adapter.ipv6Default && !sameAddresses(adapter.ipv6Effective, targetIpv6Servers())) ||
        (linux && !adapter.ipv6IgnoreAutoDns)) {
      return false;
    }
  }
  return true;
}

// Asks the device rather than the connection, which gives the servers in use now; the ipv4.dns and
// ipv6.dns fields hold only what the connection has stored. The two can differ until the device is
// reapplied.
bool readDeviceDns(const CommandExecutor& executor, const QString& device, Family family,
                   QStringList& addresses) {
  const QString field =
      family == Family::IPv4 ? QStringLiteral("IP4.DNS") : QStringLiteral("IP6.DNS");
  const CommandResult result = executor(nmcliCommand(
      {QStringLiteral("-g"), field, QStringLiteral("device"), QStringLiteral("show"), device}));
  if (!result.succeeded()) {
    return false;
  }
  return parseDnsList(QString::fromUtf8(result.standardOutput), family, addresses);
}

// All or nothing: a failed query or malformed reply for one connection ends the inspection, since
// a partial picture could hide an adapter that needs a change or a rollback. `adapters` may
// already hold earlier entries on false, so callers discard it.
bool inspectNetworkManager(const CommandExecutor& executor, QList<Adapter>& adapters,
                           QString& detail) {
  const CommandResult listing = executor(nmcliCommand(
      {QStringLiteral("-t"), QStringLiteral("-f"), QStringLiteral("UUID"),
       QStringLiteral("connection"), QStringLiteral("show"), QStringLiteral("--active")}));
  if (!listing.succeeded()) {
    detail = kDetailUnavailable;
    return false;
  }
  QStringList uuids;
  for (const QString& part :
       QString::fromUtf8(listing.standardOutput).split(u'\n', Qt::SkipEmptyParts)) {
    const QString uuid = part.trimmed();
    if (!uuidPattern().match(uuid).hasMatch()) {
      detail = kDetailInvalid;
      return false;
    }
    uuids.append(uuid);
  }

  for (const QString& uuid : uuids) {
    const CommandResult query = executor(nmcliCommand(queryArguments(uuid)));
    if (!query.succeeded()) {
      detail = kDetailFailed;
      return false;
    }
    QString text = QString::fromUtf8(query.standardOutput);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(u'\n')) {
      text.chop(1);
    }
    QHash<QString, QString> fields;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
      // Only the first colon separates, because values may contain more: "ipv6.dns:2400:3200::1"
      // gives the key "ipv6.dns" and the value "2400:3200::1". A line without a colon, or starting
      // with one, has no key and is refused.
      const qsizetype colon = line.indexOf(u':');
      if (colon <= 0) {
        detail = kDetailInvalid;
        return false;
      }
      const QString key = line.left(colon);
      // A repeated key would leave it open which value holds, so the reply is refused rather than
      // letting the last one win.
      if (fields.contains(key)) {
        detail = kDetailInvalid;
        return false;
      }
      fields.insert(key, line.mid(colon + 1));
    }

    const QString type = fields.value(kKeyType);
    if (type.isEmpty()) {
      detail = kDetailInvalid;
      return false;
    }
    // Tested before the completeness check, so a connection of another type that lacks some of the
    // fields is skipped instead of failing the inspection.
    if (type != QLatin1String("802-3-ethernet") && type != QLatin1String("802-11-wireless")) {
      continue;
    }
    for (const QString& key : queriedKeys()) {
      if (!fields.contains(key)) {
        detail = kDetailInvalid;
        return false;
      }
    }
    const bool ipv4Default = fields.value(kKeyDefault) == QLatin1String("yes");
    const bool ipv6Default = fields.value(kKeyDefault6) == QLatin1String("yes");
    // An adapter that loses both default routes between two inspections also drops out here, so
    // reinspectAndFind() no longer finds it.
    if (!ipv4Default && !ipv6Default) {
      continue;
    }

    Adapter adapter;
    adapter.id = uuid;
    adapter.device = fields.value(kKeyDevices);
    const QString ipv4Method = fields.value(kKeyIpv4Method);
    const QString ipv6Method = fields.value(kKeyIpv6Method);
    const QString ipv4Ignore = fields.value(kKeyIpv4Ignore);
    const QString ipv6Ignore = fields.value(kKeyIpv6Ignore);
    adapter.ipv4Enabled = methodEnabled(ipv4Method);
    adapter.ipv6Enabled = methodEnabled(ipv6Method);
    adapter.ipv4Default = ipv4Default;
    adapter.ipv6Default = ipv6Default;
    adapter.ipv4IgnoreAutoDns = ipv4Ignore == QLatin1String("yes");
    adapter.ipv6IgnoreAutoDns = ipv6Ignore == QLatin1String("yes");

    // Both families are validated even when one is disabled, so a bad value there still fails the
    // inspection. The device name has to pass before it is used in the device queries below.
    if (!validDevice(adapter.device) || !knownMethod(ipv4Method) || !knownMethod(ipv6Method) ||
        !yesNo(ipv4Ignore) || !yesNo(ipv6Ignore) ||
        !parseDnsList(fields.value(kKeyIpv4Dns), Family::IPv4, adapter.ipv4Servers) ||
        !parseDnsList(fields.value(kKeyIpv6Dns), Family::IPv6, adapter.ipv6Servers)) {
      detail = kDetailInvalid;
      return false;
    }
    if (adapter.ipv4Enabled &&
        !readDeviceDns(executor, adapter.device, Family::IPv4, adapter.ipv4Effective)) {
      detail = kDetailInvalid;
      return false;
    }
    if (adapter.ipv6Enabled &&
        !readDeviceDns(executor, adapter.device, Family::IPv6, adapter.ipv6Effective)) {
      detail = kDetailInvalid;
      return false;
    }
    // With both families disabled there is nothing to compare or write, so the adapter is left out
    // and does not count as inspected.
    if (adapter.ipv4Enabled || adapter.ipv6Enabled) {
      adapters.append(adapter);
    }
  }
  return true;
}

bool applyAdapterDns(Platform platform, const CommandExecutor& executor, const Adapter& adapter,
                     bool restore) {
  if (platform != Platform::Linux) {
    return false;
  }
  const auto yes = [](bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); };
  QStringList arguments{QStringLiteral("connection"), QStringLiteral("modify"),
                        QStringLiteral("uuid"), adapter.id};
  if (adapter.ipv4Enabled) {
    // An empty saved list is written as an empty argument, which clears the list.
    arguments << QStringLiteral("ipv4.dns")
              << (restore ? adapter.ipv4Servers : targetIpv4Servers()).join(u',')
              << QStringLiteral("ipv4.ignore-auto-dns")
              << yes(restore ? adapter.ipv4IgnoreAutoDns : true);
  }
  // `restore` picks the source of both values together, so a saved list is never written with the
  // target's flag.
  if (adapter.ipv6Enabled) {
    arguments << QStringLiteral("ipv6.dns")
              << (restore ? adapter.ipv6Servers : targetIpv6Servers()).join(u',')
              << QStringLiteral("ipv6.ignore-auto-dns")
              << yes(restore ? adapter.ipv6IgnoreAutoDns : true);
  }
  if (!executor(nmcliCommand(arguments)).succeeded()) {
    return false;
  }
  return executor(
             nmcliCommand({QStringLiteral("device"), QStringLiteral("reapply"), adapter.device}))
      .succeeded();
}

Result evaluateAdapters(Platform platform, const CommandExecutor& executor, bool apply) {
  Result result;
  // Only the NetworkManager variant is built; nothing on this platform selects another.
  if (platform != Platform::Linux) {
    result.status = QStringLiteral("unsupported");
    return result;
  }

  QList<Adapter> saved;
  if (!inspect(platform, executor, saved, result.detail)) {
    result.status = result.detail == kDetailUnavailable ? QStringLiteral("unsupported")
                                                        : QStringLiteral("failed");
    return result;
  }
  result.inspected = int(saved.size());
  if (saved.isEmpty()) {
    result.status = QStringLiteral("no_active_adapter");
    return result;
  }

  QList<Adapter> pending;
  for (const Adapter& adapter : saved) {
    if (!isConfigured(adapter, platform)) {
      pending.append(adapter);
    }
  }
  result.changeNeeded = !pending.isEmpty();
  if (pending.isEmpty()) {
    result.status = QStringLiteral("already_configured");
    return result;
  }
  // Everything up to this point only reads, so a call with `apply` false reports the need for a
  // change and leaves the machine as it was.
  if (!apply) {
    result.status = QStringLiteral("needs_configuration");
    return result;
  }

  QList<Adapter> touched;  // most recently touched first
  bool allChanged = true;
  for (const Adapter& adapter : pending) {
    // Recorded before the write, because even a rejected one may have changed the connection and
    // must be part of the rollback.
    touched.prepend(adapter);
    const bool accepted = applyAdapterDns(platform, executor, adapter, false);
    Adapter current;
    const bool found = reinspectAndFind(platform, executor, adapter, current);
    // Success reported by nmcli is not enough: the new inspection must also show the target state
    // before the next adapter is touched.
    if (!accepted || !found || !isConfigured(current, platform)) {
      allChanged = false;
      break;
    }
    ++result.changed;
  }
  if (allChanged) {
    result.status = QStringLiteral("configured");
    result.changeNeeded = false;
    return result;
  }

  bool restored = true;
  // Goes on after a failed restore so that the remaining adapters still get theirs. If the second
  // of three pending adapters fails, the second is restored, then the first; the third was never
  // written.
  for (const Adapter& adapter : touched) {
    if (!restoreAdapter(platform, executor, adapter)) {
      restored = false;
    }
  }
  if (restored) {
    result.status = QStringLiteral("failed");
    result.detail = QStringLiteral("apply_failed_previous_settings_restored");
    result.changed = 0;
  } else {
    // `changed` keeps the number of adapters verified before the failure, even though some of them
    // may have been restored since.
    result.status = QStringLiteral("partial_failure");
    result.detail = QStringLiteral("apply_failed_rollback_incomplete_or_external_change");
  }
  return result;
}

}  // namespace SystemDns
