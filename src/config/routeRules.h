#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The tag of the local mixed (HTTP and SOCKS5) inbound.
inline constexpr char kMixedInboundTag[] = "mixed-in";

// The route object: with the LAN proxy on, first the mixed inbound's clients from other hosts have
// their destination resolved and are refused one on this machine (loopback, the unspecified
// address, the addresses its interfaces hold at the call, and `tunnelPrefixes`, the tunnel
// inbound's "address" list), and the core's own connections back into the mixed inbound are
// refused; then sniffing, the program's own traffic (its
// executable's file name in the process path) and private addresses direct, DNS to the core,
// IPv6/DoT/QUIC/STUN refused, mainland-China lists direct when routing rules are on, the rest
// through the selector. Empty when the rule files cannot be published.
QJsonObject buildRoute(const QString& selectorTag, const QJsonArray& tunnelPrefixes = {});

// The names of the built-in rule sets, in document order.
QStringList ruleSetNames();

// Copies the bundled rule sets to "<app data>/rules" (owner-only, replaced atomically and only
// when different) and returns that folder, or an empty text on failure.
QString extractRuleSets(const QStringList& names);
