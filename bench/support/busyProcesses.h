#pragma once

// Processes that keep a processor busy each, as a loaded machine runs beside the program:
// children that spin until they are ended with the object.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        // Only what is safe after a fork of a threaded process: a loop, then the kill.
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
      }
      if (child > 0) m_children.push_back(child);
    }
  }
  ~BusyProcesses() {
    for (const pid_t child : m_children) ::kill(child, SIGKILL);
    for (const pid_t child : m_children) ::waitpid(child, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

  int count() const { return int(m_children.size()); }

 private:
  std::vector<pid_t> m_children;
};
