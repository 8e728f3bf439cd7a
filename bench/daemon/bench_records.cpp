// Record codec speed: frames of 1, 10 and 100 ClientMessage records decoded,
// validated and re-encoded, against RapidJSON's SAX reader with a do-nothing handler
// over the same bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "codec/records.h"
#include "sample_record.h"

namespace {

using namespace tally;

// The sample record with more fields set (about 700 bytes); every seventh one fails
// validation.
ClientMessage sample_message(std::uint64_t i) {
  // Starts from the record bench::sample_message builds for the same i and sets more fields on
  // this local copy.
  ClientMessage message = bench::sample_message(i);
  ClientPayload& p = message.payload;
  p.DI4 = "Ünïcode ✓ テスト";
  p.LI2 = 123456;
  p.LI3 = 7;
  p.LI8 = 2.5e-7;
  p.SI2 = 200;
  p.TI2 = 2147483647;
  p.RI1 = 1;
  // Indexes 0, 7, 14 and so on get 4, the rest 40; a 10-record frame has two such records, 0 and
  // 7.
  p.RI6 = (i % 7 == 0) ? 4 : 40;
  p.RI7 = 3000;
  p.RI8 = true;
  p.RI11 = -7;
  // The second triple holds the largest uint32 value; the third follows i, so i = 3 gives {3, 4,
  // 5} and records differ from one another.
  p.RI15 = field::U32Triples{{1, 2, 3},
                             {310, 260, 4294967295u},
                             {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1),
                              static_cast<std::uint32_t>(i + 2)}};
  p.NI1 = false;
  p.NI4 = "neighbour list";
  p.VI1 = "vendor";
  p.HI1 = 1709622489120ull + i;
  p.NE1 = "n1";
  p.NE7 = "√2 ≈ 1.414";
  p.NE26 = "end";
  p.NC1 = 1;
  p.NC9 = 99;
  return message;
}

// Records 0 to records-1 are encoded as one array, so the same argument gives the null-handler and
// typed benchmarks the same bytes.
std::string frame_payload(std::size_t records) {
  ClientMessages messages;
  for (std::size_t i = 0; i < records; ++i) messages.push_back(sample_message(i));
  return write_json(messages);
}

// Every SAX event falls through BaseReaderHandler to Default, which returns true, so the parse
// never stops early.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
};

// Checks UTF-8 while reading, parses without recursion, stops after the first complete value and
// reads doubles at full precision.
constexpr unsigned kReaderFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;

// Totals over all iterations, which the library turns into rates: 1,000 iterations of a 10-record,
// 7,000-byte payload report 7,000,000 bytes and 10,000 records.
void set_rates(benchmark::State& state, std::size_t bytes, std::size_t records) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
}

// RapidJSON alone, same flags and the same kind of input stream.
void BM_RapidJsonNullHandler(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const std::string payload = frame_payload(records);
  for (auto _ : state) {
    // Handler, stream and reader are made anew each iteration, so every parse starts from fresh
    // reader state and their setup is timed too.
    NullHandler handler;
    rapidjson::MemoryStream stream(payload.data(), payload.size());
    rapidjson::Reader reader;
    auto result = reader.Parse<kReaderFlags>(stream, handler);
    // Keeps the result observable so the parse cannot be dropped as unused.
    benchmark::DoNotOptimize(result);
  }
  set_rates(state, payload.size(), records);
}

// The typed decode that a connection thread does for one frame.
void BM_TypedDecode(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const Frame frame = Frame::from_text(frame_payload(records));
  for (auto _ : state) {
    auto messages = deserialize<ClientMessages>(frame);
    // A failed decode or a wrong record count marks the run as an error instead of timing a short
    // path.
    if (!messages || messages->size() != records) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(messages);
  }
  set_rates(state, frame.payload.size(), records);
}

// The whole codec path of one frame: decode, validate, fill DT, encode the payload
// for the collector and the acknowledgement for the client.
void BM_DecodeValidateEncode(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const Frame frame = Frame::from_text(frame_payload(records));
  std::string collector;
  for (auto _ : state) {
    collector.clear();
    auto messages = deserialize<ClientMessages>(frame);
    if (!messages) state.SkipWithError("decode failed");
    for (ClientMessage& message : *messages) {
      auto invalid = validate(message.payload);
      // seq_number is read here, before the payload may be moved out below; validate returns empty
      // for a valid payload.
      MessageAck ack{!invalid, message.seq_number, std::nullopt};
      // An invalid payload gets name(*invalid) as the acknowledgement's error and goes no further;
      // a valid one is moved into complete_dt and appended to the collector string.
      if (invalid) {
        ack.error = std::string(name(*invalid));
      } else {
        append_json(collector, complete_dt(std::move(message.payload)));
        collector += "\n ";
      }
      Frame answer = Frame::from_json(ack);
      benchmark::DoNotOptimize(answer);
    }
    benchmark::DoNotOptimize(collector);
  }
  // Bytes counted are the input payload, as in BM_TypedDecode, not what was written.
  set_rates(state, frame.payload.size(), records);
}

// The writer alone: records to compact JSON.
void BM_Write(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  ClientMessages messages;
  for (std::size_t i = 0; i < records; ++i) messages.push_back(sample_message(i));
  std::string out;
  // Size of the last output, the same every pass since the records never change.
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    append_json(out, messages);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_rates(state, bytes, records);
}

BENCHMARK(BM_RapidJsonNullHandler)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_TypedDecode)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_DecodeValidateEncode)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Write)->Arg(1)->Arg(10)->Arg(100);

// Collects bytes per second per run so that the summary can set them side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual lines first, then keeps the bytes_per_second value of each plain iteration
  // run by full name; aggregate rows are skipped, and a later run of the same name replaces an
  // earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  // Meant for after the runs; a case without a rate reads 0 MB/s, and a zero null SAX rate prints
  // a 0% ratio instead of dividing by zero.
  void Summary() const {
    std::printf("\nsummary (MB/s = 10^6 bytes per second)\n");
    std::printf("%-8s %14s %14s %8s %16s %12s\n", "records", "null SAX MB/s", "typed MB/s", "ratio",
                "decode+enc MB/s", "write MB/s");
    for (int n : {1, 10, 100}) {
      std::string arg = "/" + std::to_string(n);
      double null_rate = rate("BM_RapidJsonNullHandler" + arg);
      double typed = rate("BM_TypedDecode" + arg);
      double full = rate("BM_DecodeValidateEncode" + arg);
      double write = rate("BM_Write" + arg);
      // Typed over null SAX: 140 MB/s against 200 MB/s prints 70%.
      std::printf("%-8d %14.1f %14.1f %7.0f%% %16.1f %12.1f\n", n, null_rate / 1e6, typed / 1e6,
                  null_rate > 0 ? 100.0 * typed / null_rate : 0.0, full / 1e6, write / 1e6);
    }
    std::printf("targets: typed decode >= 70%% of the null SAX parse; writer >= 500 MB/s\n");
  }

 private:
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // Builds each payload once more, only to print its size before the runs.
  std::printf("frame payload bytes: 1 record %zu, 10 records %zu, 100 records %zu\n",
              frame_payload(1).size(), frame_payload(10).size(), frame_payload(100).size());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
