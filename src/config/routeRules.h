#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The tag of the local mixed (HTTP and SOCKS5) inbound.
inline constexpr char kMixedInboundTag[] = "mixed-in";

// The route object: with the LAN proxy on, first a refusal of the mixed inbound's clients from
// other hosts that ask for this machine's loopback; then sniffing, the program's own traffic (its
// executable's file name in the process path) and private addresses direct, DNS to the core,
// IPv6/DoT/QUIC/STUN refused, mainland-China lists direct when routing rules are on, the rest
// through the selector. Empty when the rule files cannot be published.
QJsonObject buildRoute(const QString& selectorTag);

// The names of the built-in rule sets, in document order.
QStringList ruleSetNames();

// Copies the bundled rule sets to "<app data>/rules" (owner-only, replaced atomically and only
// when different) and returns that folder, or an empty text on failure.
QString extractRuleSets(const QStringList& names);
