// Deep-decode cost per PHP file: runs every file named on standard input
// (one path a line) through the deep-decode client with N workers and N
// callers, the way a deep scan with KX_PHPDEEP_BATCH=N keeps N files in
// decoding, and prints the median and 95th percentile of the time per file
// and the files per second.
//
//   find tree -name '*.php' | kx_deep_bench [workers [folder...]]
//
// The children's scripts may read beneath the folders named (the targets of
// a scan), and nowhere else.
//
// This program is also its own decoding child (started with -stdin), so the
// children pass the same-executable check as those of kx do.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "deep/child_entry.h"
#include "deep/phpdeep_client.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "-stdin") {
    kx::RunDeepDecodeChild({.targets = std::vector<std::string>(argv + 2, argv + argc)});
    return 0;
  }
  const int workers = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<std::string> files;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) files.push_back(line);
  }
  if (files.empty()) {
    std::fprintf(stderr, "no files on standard input\n");
    return 2;
  }

  using Clock = std::chrono::steady_clock;
  kx::PhpDeepClient client;
  std::vector<std::string> child_args{"-stdin"};
  for (int i = 2; i < argc; ++i) child_args.push_back(argv[i]);
  client.Start(workers, child_args);
  std::vector<double> ms(files.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < workers; ++i) {
    callers.emplace_back([&] {
      for (size_t at; (at = next.fetch_add(1)) < files.size();) {
        std::string out;
        auto t0 = Clock::now();
        auto ctx = kx::Context::WithTimeout(std::chrono::seconds(3));
        if (client.DecodeFromFile(ctx, files[at], &out)) ++failed;
        ms[at] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : callers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client.Stop();

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("workers %2d: %zu files, per file median %.1f ms, p95 %.1f ms, %.0f files/s, %zu failed or timed out\n",
              workers, files.size(), pct(0.5), pct(0.95), files.size() / seconds, failed.load());
  return 0;
}
