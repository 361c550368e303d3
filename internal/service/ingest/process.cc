#include "internal/service/ingest/process.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace ingest {

std::atomic<int> stop_signal{0};

namespace {

// The stop signal's pipe: the handler writes one octet to it, so that a
// reader waiting in poll wakes even when the signal came just before the
// wait began, where an interrupted read alone would miss it.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  stop_signal.store(signal, std::memory_order_relaxed);
  if (stop_pipe[1] >= 0) {
    const char octet = 0;
    [[maybe_unused]] const ssize_t w = ::write(stop_pipe[1], &octet, 1);
  }
  errno = saved;
}

}  // namespace

int stop_signal_fd() { return stop_pipe[0]; }

void catch_stop_signals() {
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;  // the interrupted read still stops most waits
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

namespace {

sigset_t stop_signal_set() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  return stop_signals;
}

}  // namespace

void block_stop_signals(bool block) {
  const sigset_t stop_signals = stop_signal_set();
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &stop_signals, nullptr);
}

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t stop_signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

std::string signal_text(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(signal);
}

namespace {

// Under an address-space cap a thread's malloc arena, its stack and the
// work in its hands are held to this much of the cap.
constexpr rlim_t kPerThreadShare = rlim_t{512} << 20;

// address_space_cap is the process's cap on its address space, or 0.
rlim_t address_space_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace

unsigned decoders_that_fit(unsigned wanted) {
  const rlim_t cap = address_space_cap();
  if (cap == 0) return wanted;
  return static_cast<unsigned>(std::clamp<rlim_t>(cap / kPerThreadShare, 1, std::max(wanted, 1u)));
}

unsigned jobs_that_fit(unsigned wanted, size_t reserved) {
  constexpr rlim_t kPerJob = rlim_t{24} << 20;
  const rlim_t cap = address_space_cap();
  if (cap == 0) return wanted;
  const rlim_t room = cap > reserved ? cap - reserved : 0;
  return static_cast<unsigned>(std::clamp<rlim_t>(room / kPerJob, 1, std::max(wanted, 1u)));
}

size_t cost_that_fits(size_t wanted, unsigned share) {
  const rlim_t cap = address_space_cap();
  if (cap == 0 || share == 0) return wanted;
  return static_cast<size_t>(std::min<rlim_t>(wanted, cap / share));
}

void limit_arenas(unsigned jobs) {
  const rlim_t cap = address_space_cap();
  if (cap == 0) {
    // 4 MiB took a re-load of 20,000 keys on 15 threads from 32 ms to 25,
    // and left the peak memory of a first load as it was. Under a cap the
    // address space that larger steps claim is kept for the work. Setting
    // the pad stops glibc from raising its mmap threshold as it goes, so
    // the threshold is set as well: at the first 128 KiB every chunk of
    // text read and every batch of keys checked was mapped afresh, faulted
    // in page by page and unmapped, which cost a re-load another 4 ms.
    constexpr int kTopPad = 4 << 20;
    constexpr int kMmapThreshold = 4 << 20;
    mallopt(M_TOP_PAD, kTopPad);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    return;
  }
  const rlim_t arenas = std::clamp<rlim_t>(cap / kPerThreadShare, 1, jobs);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

}  // namespace ingest
