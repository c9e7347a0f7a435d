// Started as a child of the program under test (under several names): records whether it began
// with descriptors 1 and 2 open, into "$TAVLO_TEST_PROBE_DIR/<name it was started as>.record".
#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static std::string describe(int fd) {
  // Looked at before anything is opened: a closed descriptor would be taken by that file.
  if (::fcntl(fd, F_GETFD) < 0) return "closed";
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, size_t(length)) : "open";
}

int main(int, char** argv) {
  const std::string out = describe(1);
  const std::string err = describe(2);
  const char* dir = std::getenv("TAVLO_TEST_PROBE_DIR");
  if (!dir) return 2;
  const std::string path = std::string(dir) + "/" + ::basename(argv[0]) + ".record";
  FILE* record = std::fopen(path.c_str(), "w");
  if (!record) return 3;
  std::fprintf(record, "1=%s 2=%s\n", out.c_str(), err.c_str());
  std::fclose(record);
  return 0;
}
