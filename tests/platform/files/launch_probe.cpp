// Started by the launch tests, with no arguments or as a script's
// interpreter: writes what it finds about its own start (the name it was
// started by and its arguments included) to probe.out next to its
// executable, whole, and exits.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  out += "argv0=" + std::string(argv[0]) + "\n";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  out += "args=" + args + "\n";
  out += "session_leader=" + std::to_string(getsid(0) == getpid()) + "\n";
  out += "ppid=" + std::to_string(getppid()) + "\n";
  out += "stdin=" + Link("/proc/self/fd/0") + "\n";
  out += "stdout=" + Link("/proc/self/fd/1") + "\n";
  out += "stderr=" + Link("/proc/self/fd/2") + "\n";
  out += "cwd=" + Link("/proc/self/cwd") + "\n";
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == dirfd(d)) continue;
      fds += (fds.empty() ? "" : ",") + name;
    }
    closedir(d);
  }
  out += "fds=" + fds + "\n";
  out += "SigBlk=" + StatusField("SigBlk") + "\n";
  out += "SigIgn=" + StatusField("SigIgn") + "\n";

  std::string self = Link("/proc/self/exe");
  std::string dir = self.substr(0, self.rfind('/'));
  std::string tmp = dir + "/probe.out.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out;
  }
  rename(tmp.c_str(), (dir + "/probe.out").c_str());
  return 0;
}
