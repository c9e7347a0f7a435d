// The presentation document: refused as a whole or taken with every name pointing at a group.
#include "fuzzSupport.h"
#include "subscription/presentationDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PresentationDocument document = parsePresentationDocument(fuzzBytes(data, size));
  if (!document.ok) {
    FUZZ_CHECK(document.groups.isEmpty());
    return 0;
  }
  FUZZ_CHECK(!document.groups.isEmpty());
  for (const QHash<QString, QString>* table :
       {&document.nameOwners, &document.planNameGroups, &document.planIdGroups}) {
    for (const QString& group : *table) FUZZ_CHECK(document.groups.contains(group));
  }
  for (auto it = document.planNameTexts.cbegin(); it != document.planNameTexts.cend(); ++it) {
    FUZZ_CHECK(document.planNameGroups.contains(it.key()));
  }
  return 0;
}
