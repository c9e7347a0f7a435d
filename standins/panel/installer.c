/* The development update installer: a real ELF program so the updater's checks pass, which
 * installs nothing and only reports that it ran. */
#include <stdio.h>

int main(void) {
  puts("tavlo development installer: nothing to install");
  return 0;
}
