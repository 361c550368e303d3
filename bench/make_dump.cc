// make_dump: a dump of N distinct keys of the built-in key's shape, one
// armored block per key as key servers' dumps hold them, for the store's
// load benchmarks (bench/store.sh). GnuPG makes keys too slowly for a dump
// of tens of thousands of distinct ones; the test suite's key builder makes
// them in memory (5 signatures each, fresh key pairs every time).
//
//   make_dump N OUT [THREADS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/inputs.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_dump N OUT [THREADS]\n");
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const unsigned threads =
      argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::thread::hardware_concurrency();
  std::vector<std::string> texts(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) {
        test_support::Block block;
        const std::string uid =
            "Dump User " + std::to_string(i) + " (store) <user" + std::to_string(i) + "@dump.example>";
        bench::append_builtin_shape_key(block, uid);
        texts[t] += block.armored();
        texts[t] += '\n';
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  for (const std::string& text : texts) std::fwrite(text.data(), 1, text.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
