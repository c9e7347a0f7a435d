#include "subscription/tagListMemo.h"

#include <QList>
#include <QMutex>

namespace TagListMemo {
namespace {

// Enough for the lists of a few subscriptions and what their filters give.
constexpr qsizetype kListLimit = 32;
constexpr qsizetype kArrayLimit = 8;

struct ListResult {
  QStringList tags;  // kept, so its identity stays its own
  Kind kind;
  QStringList result;
};

struct ArrayResult {
  QStringList tags;
  QJsonArray array;
};

struct Kept {
  QMutex mutex;
  QList<ListResult> lists;
  QList<ArrayResult> arrays;
};

Kept& kept() {
  static auto* memo = new Kept;  // lives until exit, as the threads that may ask
  return *memo;
}

}  // namespace

QStringList list(const QStringList& tags, Kind kind,
                 const std::function<QStringList(const QStringList&)>& work) {
  if (tags.isEmpty()) return work(tags);  // empty lists all share one identity
  Kept& memo = kept();
  {
    QMutexLocker locker(&memo.mutex);
    for (const ListResult& held : std::as_const(memo.lists)) {
      if (held.kind == kind && held.tags.isSharedWith(tags)) return held.result;
    }
  }
  // Worked out outside the lock: other lists need not wait; two threads at once cost twice.
  QStringList result = work(tags);
  QMutexLocker locker(&memo.mutex);
  memo.lists.append({tags, kind, result});
  while (memo.lists.size() > kListLimit) memo.lists.removeFirst();
  return result;
}

QJsonArray array(const QStringList& tags) {
  if (tags.isEmpty()) return QJsonArray();
  Kept& memo = kept();
  {
    QMutexLocker locker(&memo.mutex);
    for (const ArrayResult& held : std::as_const(memo.arrays)) {
      if (held.tags.isSharedWith(tags)) return held.array;
    }
  }
  QJsonArray result = QJsonArray::fromStringList(tags);
  QMutexLocker locker(&memo.mutex);
  memo.arrays.append({tags, result});
  while (memo.arrays.size() > kArrayLimit) memo.arrays.removeFirst();
  return result;
}

void clear() {
  Kept& memo = kept();
  QMutexLocker locker(&memo.mutex);
  memo.lists.clear();
  memo.arrays.clear();
}

}  // namespace TagListMemo
