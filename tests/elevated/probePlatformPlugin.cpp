// A platform plugin that proves it was loaded: when Qt loads it (only on request of the platform
// "probe"), it leaves the file "probe-loaded" beside itself and ends the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QtPlugin>
#include <string>

namespace {

struct LoadMarker {
  LoadMarker() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&markLoaded), &info) == 0 || !info.dli_fname) {
      ::_exit(3);
    }
    std::string path(info.dli_fname);
    path = path.substr(0, path.rfind('/') + 1) + "probe-loaded";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::_exit(fd >= 0 ? 0 : 4);
  }
  static void markLoaded() {}
};

const LoadMarker marker;

}  // namespace

class ProbePlatformPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                        "probePlatformPlugin.json")
};

#include "probePlatformPlugin.moc"
