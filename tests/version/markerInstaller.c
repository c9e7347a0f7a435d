/* Plays a downloaded update installer in the tests: it records where and how it was started
 * (working directory, arguments, its own file mode, environment) in the file named by
 * TAVLO_TEST_INSTALLER_MARKER, one "key=value" per line, written whole or not at all. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

/* A megabyte of data in the file, so that a download of it reports progress more than once. */
static const char kPadding[1 << 20] = {1};

int main(int argc, char** argv) {
  const char* marker = getenv("TAVLO_TEST_INSTALLER_MARKER");
  if (marker == NULL || marker[0] == '\0') return 2 + kPadding[0] - 1;
  char partial[PATH_MAX];
  snprintf(partial, sizeof partial, "%s.partial", marker);
  FILE* out = fopen(partial, "w");
  if (out == NULL) return 3;

  char cwd[PATH_MAX];
  fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[length > 0 ? length : 0] = '\0';
  fprintf(out, "exe=%s\n", exe);
  struct stat status;
  fprintf(out, "mode=%o\n", stat("/proc/self/exe", &status) == 0 ? status.st_mode & 07777 : 0);
  fprintf(out, "argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
  for (char** entry = environ; *entry != NULL; ++entry) fprintf(out, "env=%s\n", *entry);
  if (fclose(out) != 0) return 4;
  return rename(partial, marker) == 0 ? 0 : 5;
}
