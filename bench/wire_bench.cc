// The wire codec on the console's task list: Pack and Unpack of the 1,000 scheduled tasks of a
// CrontabTask.All reply, next to the same work done through a JSON document and the JSON
// library's MessagePack writer (proto::reference) as the reference, in the same run.
//
//   build/release/bin/wire_bench [tasks, default 1000] [rounds, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model/records.h"
#include "proto/wire.h"
#include "proto/wire_json_reference.h"

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

// Tasks shaped like those of a busy node: a schedule, times, mail settings, and on every fourth
// a dependency step and a pipeline stage.
std::vector<model::CrontabTask> makeTasks(int count) {
  std::vector<model::CrontabTask> tasks;
  // A fixed base time with a nonzero nanosecond part, so every run builds the same records and the
  // time fields carry fractions of a second through the codec.
  const model::Time base{std::chrono::seconds{1765800000} + std::chrono::nanoseconds{123456789}};
  for (int i = 1; i <= count; ++i) {
    model::CrontabTask t;
    t.ID = static_cast<uint64_t>(i);
    t.CreatedAt = base + std::chrono::seconds{i};
    t.UpdatedAt = base + std::chrono::seconds{2 * i};
    t.Name = "bench-task-" + std::to_string(i);
    t.Command =
        "/usr/local/bin/report --region eu-west --out /var/lib/reports/" + std::to_string(i);
    t.State = 1;
    t.Args = "--verbose --retries 3";
    t.Create = 1765800000 + i;
    t.LastCostTime = 1234567890L + i;
    t.LastExecTime = 1765900000 + i;
    // Every seventh task carries a failure status, so the strings vary in length across the list.
    t.LastExitStatus = i % 7 == 0 ? "exit status 1" : "success";
    t.Timeout = 3600;
    t.NumberProcess = 1;
    t.TimerCounter = i % 100;
    t.UnexpectedExitMail = i % 2 == 0;
    t.MailTo = "ops@example.org,oncall@example.org";
    t.ApiTo = "http://hooks.example.org/halyard";
    t.MaxConcurrent = 1;
    t.C = {.Weekday = "*",
           .Month = "*",
           .Day = "*",
           .Hour = std::to_string(i % 24),
           .Minute = std::to_string(i % 60)};
    // Every fourth task gets a dependency step and a pipeline stage: with 1,000 tasks that is 250
    // of them, which exercises the nested arrays.
    if (i % 4 == 0) {
      t.Depends = {model::DependsTask{.Name = "fetch",
                                      .Dest = "10.0.0.2:20001",
                                      .From = "10.0.0.1:20001",
                                      .TaskId = static_cast<uint64_t>(i),
                                      .Command = "/usr/local/bin/fetch",
                                      .Args = "--all",
                                      .Timeout = 600}};
      t.PipeCommands = {{"gzip", "-9"}};
    }
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// The median of `rounds` timed calls of `work`, in milliseconds.
template <class Work>
double medianMillis(int rounds, Work work) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Only the element at index rounds / 2 is put in place, with no full sort; with 200 rounds that
  // is the 101st smallest sample. `rounds` must be at least 1, which main ensures.
  std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
  return samples[static_cast<size_t>(rounds / 2)];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Clamped to 1, so a zero, negative or unreadable argument still leaves medianMillis one sample
  // to index.
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 200);
  const std::vector<model::CrontabTask> tasks = makeTasks(count);

  // The codec's output must match the reference's byte for byte, and it must unpack back into
  // equal records, before anything is timed. A mismatch exits with 1, so the figures always
  // compare the same work.
  const std::string bytes = proto::Pack(tasks);
  const std::string reference_bytes = proto::reference::ToMsgpack(proto::reference::ToJson(tasks));
  std::vector<model::CrontabTask> back;
  if (bytes != reference_bytes || !proto::Unpack(bytes, &back).ok() || back != tasks) {
    std::fprintf(stderr, "Pack/Unpack disagree with the reference\n");
    return 1;
  }

  std::printf("wire codec, %d CrontabTask records (%zu bytes), median of %d rounds; load %s\n",
              count, bytes.size(), rounds, loadAverage().c_str());
  // Sizes from every timed call add into `sink`, which is printed at the end, so the results of
  // the timed work are used.
  size_t sink = 0;
  const double pack = medianMillis(rounds, [&] { sink += proto::Pack(tasks).size(); });
  const double pack_ref = medianMillis(
      rounds, [&] { sink += proto::reference::ToMsgpack(proto::reference::ToJson(tasks)).size(); });
  const double unpack = medianMillis(rounds, [&] {
    // A fresh vector each round, so the decoder's allocations are part of each sample.
    std::vector<model::CrontabTask> out;
    if (proto::Unpack(bytes, &out).ok()) sink += out.size();
  });
  const double unpack_ref = medianMillis(rounds, [&] {
    std::vector<model::CrontabTask> out;
    // The reference decoder reads the same bytes Pack produced, so both decoders take the same
    // input.
    if (proto::reference::FromMsgpack(bytes, out)) sink += out.size();
  });
  std::printf("%-8s %10s %20s %8s\n", "", "Pack/Unpack", "via JSON document", "speed-up");
  // Speed-up is the reference time over the codec time: 3.0 ms against 0.5 ms prints 6.0x.
  std::printf("%-8s %8.3f ms %17.3f ms %7.1fx\n", "Pack", pack, pack_ref, pack_ref / pack);
  std::printf("%-8s %8.3f ms %17.3f ms %7.1fx\n", "Unpack", unpack, unpack_ref,
              unpack_ref / unpack);
  // The load is printed again after the rounds, so a change during the run shows.
  std::printf("load %s (checksum %zu)\n", loadAverage().c_str(), sink);
  return 0;
}
