// A shared object planted where an attack would have the capability-marked program load it: as
// soon as anything loads it (the loader, or Qt's plugin loader, which needs the metadata below to
// load it at all), it leaves "<its own path>.loaded" beside itself, with the effective
// capabilities and the secure-execution flag of the process that loaded it. Nothing else.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <QObject>
#include <QtPlugin>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((constructor)) void markLoaded() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&markLoaded), &info) == 0 || !info.dli_fname) return;
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s.loaded", info.dli_fname) >= int(sizeof path)) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char status[16384] = {};
  const int source = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (source >= 0) {
    if (::read(source, status, sizeof status - 1) < 0) status[0] = '\0';
    ::close(source);
  }
  const char* capabilities = std::strstr(status, "CapEff:");
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%.24s AT_SECURE=%lu\n",
                                   capabilities ? capabilities : "CapEff: ?",
                                   ::getauxval(AT_SECURE));
  if (length > 0 && ::write(fd, line, size_t(length)) < 0) line[0] = '\0';
  ::close(fd);
}

}  // namespace

// Any interface will do: Qt reads the metadata before it loads the file, and checks the
// interface only after.
class MarkerPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QQmlEngineExtensionInterface")
};

#include "marker.moc"
