#pragma once

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The proxy-core configuration document: one JSON object handed to the core per connection
// attempt. An empty object means it could not be built (the reason is logged).
QJsonObject buildConfig(const QJsonArray& outbounds, const QStringList& tags,
                        const QString& controller, const QString& secret,
                        const QString& selectorTag, bool tun, const QString& defaultTag, int port);
// The same from nodes already in the document's form (see DocumentNodes).
struct DocumentNodes;
QJsonObject buildConfig(const DocumentNodes& nodes, const QString& controller,
                        const QString& secret, const QString& selectorTag, bool tun,
                        const QString& defaultTag, int port);
// The checks of buildConfig(DocumentNodes…), its log records and the secrets it notes, without
// building the document: whether it would be built (the nodes' objects are not read).
bool checkConfigBuildable(const DocumentNodes& nodes, const QString& selectorTag,
                          const QString& defaultTag);
// The same checks off the GUI thread: the route's part is `routeAvailable`, which
// routeBuildable() gave on the GUI thread (it reads the preferences and writes the rule files).
bool checkOutboundsBuildable(const DocumentNodes& nodes, const QString& defaultTag,
                             bool routeAvailable);
bool routeBuildable();

// The TUN inbound; IPv6 only when the system has it enabled.
QJsonObject createTun();

// A TCP port that could be bound on the address, searched from start (100 candidates, then one
// the system picks); start itself when nothing could be bound.
int chooseListenPort(const QString& address, int start, const char* purpose);
// Binds a throw-away listener; the bound port, or 0.
quint16 isTcpPortFree(const QHostAddress& address, quint16 port);

// Test hook: the file that says whether IPv6 is disabled (default
// "/proc/sys/net/ipv6/conf/default/disable_ipv6"); an empty path restores the default.
void setIpv6DisableFileForTesting(const QString& path);
