// Runs the benchmark programs in turns and prints, per workload and
// implementation, the median wall time and the peak resident memory, with
// the ratio of the library's figures to each peer's. Writes the same table
// as tab-separated values (workload, implementation, median seconds, peak
// KiB) to a file and prints its path last.
//   bench_runner <programs dir> <rounds> <tsv path> [workload filter]
// A program may print lines "note: ..." on standard output; they are shown
// under its row (collection counts, pauses, ...).
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Run {
  double seconds;
  long peakKiB;
  std::string notes;
};

struct Impl {
  std::string path;
  std::vector<Run> runs;
  double median() const {
    std::vector<double> t;
    for (auto& r : runs) t.push_back(r.seconds);
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
  long peak() const {
    long p = 0;
    for (auto& r : runs) p = std::max(p, r.peakKiB);
    return p;
  }
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

Run RunOnce(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {0, 0, "cannot make a pipe"};
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r{Now() - start, ru.ru_maxrss, ""};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.notes = "FAILED (status " + std::to_string(status) + ")\n";
  size_t pos = 0;
  while ((pos = text.find("note: ", pos)) != std::string::npos) {
    size_t end = text.find('\n', pos);
    r.notes += "    " + text.substr(pos + 6, end - pos - 6) + "\n";
    pos = end;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <programs dir> <rounds> <tsv> [filter]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int rounds = std::atoi(argv[2]);
  std::string filter = argc > 4 ? argv[4] : "";
  std::map<std::string, std::map<std::string, Impl>> workloads;
  DIR* d = opendir(dir.c_str());
  if (!d) return 2;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("bench_", 0) != 0) continue;
    std::string rest = name.substr(6);
    size_t cut = rest.rfind('_');
    std::string workload = rest.substr(0, cut), impl = rest.substr(cut + 1);
    if (!filter.empty() && workload.find(filter) == std::string::npos) continue;
    workloads[workload][impl].path = dir + "/" + name;
  }
  closedir(d);
  for (int round = 0; round < rounds; ++round)
    for (auto& [w, impls] : workloads)
      for (auto& [i, impl] : impls) impl.runs.push_back(RunOnce(impl.path));

  FILE* tsv = std::fopen(argv[3], "w");
  if (!tsv) return 2;
  std::fprintf(tsv, "workload\timplementation\tmedian_seconds\tpeak_kib\n");
  std::printf("%-24s %-10s %12s %10s  %s\n", "workload", "impl", "median s", "peak KiB",
              "qub230m time / memory ratio to this peer");
  for (auto& [w, impls] : workloads) {
    const Impl* ours = impls.count("qub230m") ? &impls.at("qub230m") : nullptr;
    for (auto& [i, impl] : impls) {
      std::printf("%-24s %-10s %12.4f %10ld", w.c_str(), i.c_str(), impl.median(), impl.peak());
      if (ours && &impl != ours && impl.median() > 0 && impl.peak() > 0)
        std::printf("  time %.2f  memory %.2f", ours->median() / impl.median(),
                    double(ours->peak()) / double(impl.peak()));
      std::printf("\n%s", impl.runs.empty() ? "" : impl.runs.back().notes.c_str());
      std::fprintf(tsv, "%s\t%s\t%.6f\t%ld\n", w.c_str(), i.c_str(), impl.median(), impl.peak());
    }
  }
  std::fclose(tsv);
  std::printf("%s\n", argv[3]);
  return 0;
}
