#pragma once

class QNetworkAccessManager;

// The dispatcher's links to the program's own resolver and local proxy.
namespace TransportHooks {

// Routes the manager's traffic through the app resolver's local proxy when it runs.
void configureManager(QNetworkAccessManager* manager);
// Forgets cached DNS answers of the app resolver, when it exists.
void flushDnsCache();

}  // namespace TransportHooks
