// The trace of a profile in the Chrome trace-event JSON format, which
// chrome://tracing and the Perfetto UI open.
//
// One object {"displayTimeUnit": "ns", "traceEvents": [...]}: the title's
// process (pid 1) holds the barrier lanes as threads and the counter of
// compute-active tiles ("C" events, the mean in each bin of the window);
// each tile group is a process (pid 2, 3, ...) whose threads are its tiles'
// tracks, named and ordered by "M" metadata events. Every sample is one "X"
// (complete) event named by its kernel (else its operation), category its
// kind, with kind, operation, kernel, epoch/phase and metadata as args.
// Times are microseconds with three decimals: whole nanoseconds, as in the
// protobuf form.
//
// Viewers of this format slow down past about a million events; the
// protobuf form (perfetto_trace.h) is the one for large profiles.
#pragma once

#include <cstddef>
#include <ostream>

#include "export/trace_content.h"

namespace zerin_export {

// About the most events the JSON viewers handle comfortably.
inline constexpr std::size_t kJsonEventLimit = 1'000'000;

// Writes the trace of the profile to `out` as JSON and returns what it
// holds, or the error of trace_content (nothing is written then). Stops early
// when the stream fails; the caller checks the stream. Texts that are not
// UTF-8 have their bad bytes replaced by U+FFFD. The bytes are the same for
// any number of threads.
Result<TraceSummary> write_chrome_trace(std::ostream& out, const CompactProfile& profile,
                                        const TraceOptions& options, Threads threads = {});

}  // namespace zerin_export
