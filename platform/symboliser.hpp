#pragma once
// Turns code addresses into text: "function\n\tfile:line" per address, as
// Boost.Stacktrace names the frame.
//
// The first address a thread symbolises makes libbacktrace read the binary's
// debug information: about half a second, and some 50 MiB that stay with
// that thread for the life of the process. An event loop must pay neither.
// So the proxy calls start() while it is still single-threaded: that forks a
// helper process that does the reading, and starts one worker thread that
// hands addresses to the helper and runs whatever must wait for the answer
// (writing an error event, say). The proxy's own memory stays as it was, and
// only the worker ever waits for the helper. The helper in turn reads in a
// short-lived child of its own, so that the memory the reading takes is given
// back a few seconds after the last new stack.
//
// A process that never calls start() (the tests, the tools) symbolises on the
// calling thread, as Boost.Stacktrace would. Either way, texts are kept per
// address, so the frames of one code path are symbolised once.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace platform::symboliser {

// Forks the helper and starts the worker. Call once, early in main, while the
// process still has a single thread: the helper is a copy of the process at
// that moment, so the addresses captured later mean the same in it. When the
// helper cannot be made, or dies later, the worker symbolises itself. The
// helper writes nothing, holds none of the proxy's descriptors (standard
// output and error included), ends when the proxy ends, and is reaped when it
// ends first.
void start();

// Whether start() was called: stacks are then never symbolised on the threads
// that captured them.
bool started();

// Appends the text of each address, with a line feed between two of them and,
// when `leadingNewline`, before the first as well. After start() the work is
// done through the worker and this call waits for it; keep it off event loops.
void appendTexts(std::string& out, std::span<const void* const> addresses, bool leadingNewline);

// The same, only when every text is already known; false (and `out` as it
// was) otherwise. Never reads debug information and never waits for the
// worker.
bool appendKnownTexts(std::string& out, std::span<const void* const> addresses,
                      bool leadingNewline);

// Runs `job` on the worker thread after every job posted before it; returns
// its number in that order (the first is 1). Starts the worker when no one has
// yet, without a helper.
std::uint64_t post(std::function<void()> job);

// The number of the last job that has finished; jobs finish in order. 0 while
// there is no worker.
std::uint64_t finished();

// The number of the last job posted; 0 while there is no worker.
std::uint64_t posted();

// Waits until job `n` has finished or the deadline passes; true when it has.
bool waitFinished(std::uint64_t n, std::chrono::steady_clock::time_point deadline);

// Frames this thread has symbolised from debug information itself; texts
// already known and the helper's answers do not count.
std::uint64_t symbolisedOnThisThread();

// Frames symbolised from debug information inside this process, on any thread.
std::uint64_t symbolisedInProcess();

// The helper's process id; 0 when there is none (never made, or gone).
pid_t helperPid();

}  // namespace platform::symboliser
