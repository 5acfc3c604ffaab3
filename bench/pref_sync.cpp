// pref_sync_bench DOMAIN: one synchronise of the agent's kind with $HOME's
// preference file for DOMAIN (read it, set the key BenchFlag, synchronise),
// as the agent does at its start. Prints the CPU seconds it took (user +
// system, getrusage), the peak resident memory of the process in KiB, and
// then the CPU seconds of one load of the file written (a fresh store
// reading one key), for comparison with the reads a synchronise makes.
// Built and run by bench/prefwrite.
#include <sys/resource.h>

#include <cstdio>

#include "platform/prefstore/cfpreferences.h"

namespace {

double CpuSeconds() {
  struct rusage u = {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DOMAIN\n", argv[0]);
    return 2;
  }
  using namespace platform;
  double start = CpuSeconds();
  bool ok = false;
  {
    CFPreferencesMBS p;
    auto domain = NewCFStringMBS(argv[1]);
    auto key = NewCFStringMBS("BenchFlag");
    p.CopyAppValue(key, domain);
    p.SetAppValue(key, NewCFBooleanMBS(true), domain);
    ok = p.Synchronize(domain, p.kCFPreferencesCurrentUser(), p.kCFPreferencesAnyHost());
  }
  double cpu = CpuSeconds() - start;
  struct rusage u = {};
  getrusage(RUSAGE_SELF, &u);
  double read_start = CpuSeconds();
  {
    CFPreferencesMBS p;
    p.CopyAppValue(NewCFStringMBS("BenchFlag"), NewCFStringMBS(argv[1]));
  }
  double read = CpuSeconds() - read_start;
  std::printf("%.3f %ld %.3f %s\n", cpu, u.ru_maxrss, read, ok ? "written" : "NOT-WRITTEN");
  return ok ? 0 : 1;
}
