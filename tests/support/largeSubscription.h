#pragma once

#include <QByteArray>

// Subscription content (base64 of share links, one per line) of valid links in turn vless
// (REALITY), ss and hy2, on TEST-NET addresses, tagged "HK-VIP-<n>", "JP-<n>" and "US-FREE-<n>":
// `links` of them, or as many as fill a body of `bytes` when that is given.
QByteArray largeSubscriptionContent(int links, qint64 bytes = 0);
