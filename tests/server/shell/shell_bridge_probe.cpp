// A stand-in for ornixshell in the shell bridge's tests. It takes the same
// command line; the first line on its input names what it does:
//   report    writes "report" in its current folder (its arguments, identity,
//             folder, environment, the descriptors it holds, its session and
//             terminal), answers the next input line with "got <line>" and
//             ends with status 3;
//   stubborn  ignores SIGTERM and SIGHUP, writes "started", and waits for ever;
//   anything else ends it with status 0.
// It is a program rather than a script: the bridge starts it through a
// descriptor, from a folder the probe's user may not be able to enter.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The descriptors the probe holds besides 0, 1, 2 and the two it was given.
std::string otherDescriptors(int readFd, int writeFd) {
  std::string list;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return "unknown";
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != readFd && fd != writeFd && fd != own) list += " " + std::to_string(fd);
  }
  closedir(folder);
  return list;
}

// "own" when the probe leads a session of its own, else "shared".
const char* session() { return getsid(0) == getpid() ? "own" : "shared"; }

// "none" when the probe has no controlling terminal, else "yes".
const char* terminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "none";
  close(fd);
  return "yes";
}

void report(int argc, char** argv, int readFd, int writeFd) {
  std::string text = "args:";
  for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  std::string groupList;
  for (gid_t g : groups) groupList += " " + std::to_string(g);
  char folder[4096] = {};
  if (!getcwd(folder, sizeof folder)) folder[0] = 0;
  text += "\nuid:" + std::to_string(getuid()) + "\ngid:" + std::to_string(getgid()) + "\ngroups:" + groupList +
          "\npwd:" + folder + "\nhome:" + variable("HOME") + "\nuser:" + variable("USER") +
          "\nshell:" + variable("SHELL") + "\nterm:" + variable("TERM") + "\npath:" + variable("PATH") +
          "\ninherited:" + variable("ORNIX_PROBE_INHERITED") + "\nfds:" + otherDescriptors(readFd, writeFd) + "\nsession:" + session() +
          "\nterminal:" + terminal() + "\n";
  if (FILE* out = std::fopen("report", "w")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }
  const std::string answer = "got " + readLine(readFd) + "\n";
  if (write(writeFd, answer.data(), answer.size()) < 0) std::exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) return 2;
  const int readFd = static_cast<int>(std::strtol(argv[2], nullptr, 16));
  const int writeFd = static_cast<int>(std::strtol(argv[4], nullptr, 16));
  const std::string mode = readLine(readFd);
  if (mode == "report") {
    report(argc, argv, readFd, writeFd);
    return 3;
  }
  if (mode == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (FILE* out = std::fopen("started", "w")) std::fclose(out);
    for (;;) pause();
  }
  return 0;
}
