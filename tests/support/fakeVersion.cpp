/*
 * Puts both fakes back to their starting values through setProperty, so change signals fire.
 */
#include "fakeVersion.h"

void FakeVersionChecker::resetFake() {
  const FakeVersionChecker fresh;
  for (const char* name :
       {"isChecking", "checked", "updateRequired", "canUseApp", "minimumVersion", "updateUrl",
        "errorMessage", "latestVersion", "downloadUrl", "updateAvailable", "latestCheckSucceeded",
        "metadataFetchSucceeded", "checkCooldownRemaining"}) {
    // currentVersion is not in the list and keeps its value.
    setProperty(name, fresh.property(name));
  }
  clearCalls();
}

void FakeAppUpdater::resetFake() {
  // These values repeat the member initialisers and must match them.
  setProperty("state", QStringLiteral("idle"));
  setProperty("progress", -1.0);
  setProperty("errorKey", QString());
  clearCalls();
}
