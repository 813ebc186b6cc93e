// The process-wide "TrendFile" thread: the trend engine never writes its
// files while it samples; it queues jobs {directory, file, offset, bytes}
// and this thread writes them in the order queued, holding the marker
// ".TrendLock" at the root of the data tree open while it writes.
//
// The thread starts with the first job queued (once the process lets apps
// start threads). A stop (the sampler ends)
// drops what is still pending and refuses new jobs until the next start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kTrendLockMarker = "\\.TrendLock";

// False when the job was dropped (the writer is stopped).
bool QueueTrendFileJob(const std::string& dir, const std::string& name, uint64_t offset,
                       std::vector<uint8_t> bytes);
// Drops the pending jobs of dir\name and waits for one being written, so
// that the caller may delete the file afterwards.
void DropTrendFileJobs(const std::string& dir, const std::string& name);
// Until every job queued so far is written: waits for the thread, or,
// when it does not run, writes them on the calling thread.
void FlushTrendFileJobs();
// Clears the stop flag (the sampler starts).
void AllowTrendFileJobs();
// Sets the stop flag, drops what is pending and ends the thread.
void StopTrendFileWriter();
uint32_t PendingTrendFileJobs();
