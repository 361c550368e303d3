// What a command over files of keys sets up in its process: SIGINT and
// SIGTERM as a request to stop, and malloc arenas under an address-space cap.
#ifndef INGEST_PROCESS_H_
#define INGEST_PROCESS_H_

#include <signal.h>

#include <atomic>
#include <string>

namespace ingest {

// stop_signal is the signal that asked the run to stop, or 0.
extern std::atomic<int> stop_signal;

// catch_stop_signals makes SIGINT and SIGTERM ask the run to stop. A second
// one ends the process at once (SA_RESETHAND). Reads are not restarted, so
// that a read waiting for input returns.
void catch_stop_signals();

// stop_signal_fd is a descriptor that turns readable once a stop signal came
// (after catch_stop_signals; -1 before, or if it could not be made): a wait
// for input polls it beside the input, and so cannot miss a signal that
// came between its last look at stop_signal and the wait.
int stop_signal_fd();

// block_stop_signals blocks (or unblocks) SIGINT and SIGTERM in the calling
// thread: threads started meanwhile leave them to the reading thread, whose
// reads they interrupt.
void block_stop_signals(bool block);

// StopSignalsBlocked blocks SIGINT and SIGTERM in the calling thread while
// it lives, so that the threads started meanwhile leave them to this one,
// and then gives the thread back the signal mask it had.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// signal_text names a signal as reports do: "SIGTERM".
std::string signal_text(int signal);

// limit_arenas keeps glibc from giving every thread a malloc arena of its
// own when the address space is capped: each one reserves 64 MiB of it on
// 64-bit systems, so that under `ulimit -v` a run of many jobs fails for
// want of address space it never uses. Without a cap it has arenas grow a
// few MiB at a time rather than glibc's 128 KiB: each step takes the lock
// of the process's memory map, and threads that cut keys side by side
// queued on it for a third of their time.
void limit_arenas(unsigned jobs);

// decoders_that_fit is how many of `wanted` threads may decode armored text
// side by side: all of them without an address-space cap; under one, a
// thread per 512 MiB of it, at least one, as for the arenas. A decoder
// holds segments of text and the keys cut from them beside the workers'
// keys, and under a cap of 200 MB eight of them beside 15 workers ran a
// load of 5000 keys out of memory that one decoder reads whole.
unsigned decoders_that_fit(unsigned wanted);

// jobs_that_fit is how many of `wanted` worker threads a command runs under
// an address-space cap: all of them without one; under one, a thread per 24
// MiB of what the cap leaves beyond `reserved` octets, at least one. A
// load's job is two threads (a reader and a merger, each with its stack
// reserved whole) besides the keys in its hands; keystore reserves its
// store's caches. Under a cap of 200 MB, a load of 20,000 keys on SQLite
// completed on four jobs and ran out of memory on six.
unsigned jobs_that_fit(unsigned wanted, size_t reserved);

// cost_that_fits is `wanted` octets, or under an address-space cap at most
// the cap divided by `share`: for the bounds of what is held at once (keys
// in flight, a batch), so that they shrink with the room there is.
size_t cost_that_fits(size_t wanted, unsigned share);

}  // namespace ingest

#endif  // INGEST_PROCESS_H_
